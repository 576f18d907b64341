// What one connection has to send. A handler's bytes are staged in a buffer of its
// thread and leave in one non-blocking send when the handler ends; only what the
// socket does not take is copied into the connection's own backlog, written when the
// socket is writable again. A connection that keeps up holds no output buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/clock.hpp"

namespace brimwick {

enum class SendOutcome : uint8_t {
    Done,     // everything is written
    Blocked,  // a backlog waits for the socket to become writable
    Failed,   // the connection is broken
};

class Outbox {
public:
    // Where bytes go now: the thread's staging buffer, or the end of the backlog while
    // one waits (so order is kept). Valid until the next send or discard.
    std::vector<uint8_t>& bytes();

    // Writes the backlog, or else what is staged, to `fd` without blocking. The staging
    // buffer is empty afterwards whatever the outcome.
    SendOutcome send(int fd, Instant now);

    std::size_t backlog_bytes() const { return backlog_.size() - backlog_sent_; }
    // When the socket last took a byte of the backlog (or when the backlog began).
    Instant last_progress() const { return last_progress_; }

    // Forgets everything waiting: the connection is gone.
    void discard();

private:
    SendOutcome send_backlog(int fd, Instant now);
    void release_backlog();

    std::vector<uint8_t> backlog_;
    std::size_t backlog_sent_ = 0;
    Instant last_progress_{};
};

}  // namespace brimwick

/*
 * Sends a connection's output without blocking. A handler fills the thread's staging buffer
 * through bytes(), and send writes it out; only an unsent remainder is copied into the
 * connection's backlog. While that backlog waits, it takes all new bytes, and later sends write it
 * until it is empty.
 */
#include "session/outbox.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace brimwick {

namespace {

// A thread's staging buffer larger than this is given back after a send.
constexpr std::size_t kRetainedStagingBytes = 4 * 1024 * 1024;

std::vector<uint8_t>& thread_staging() {
    thread_local std::vector<uint8_t> staging;
    return staging;
}

// Bytes written, or -1 with errno set; 0 when the socket takes nothing now.
ssize_t send_some(int fd, const uint8_t* data, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer show up as an error from send rather than as SIGPIPE.
        const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

}  // namespace

std::vector<uint8_t>& Outbox::bytes() { return backlog_.empty() ? thread_staging() : backlog_; }

SendOutcome Outbox::send(int fd, Instant now) {
    if (!backlog_.empty()) return send_backlog(fd, now);
    auto& staging = thread_staging();
    std::size_t sent = 0;
    SendOutcome outcome = SendOutcome::Done;
    while (sent < staging.size()) {
        const ssize_t n = send_some(fd, staging.data() + sent, staging.size() - sent);
        if (n < 0) {
            outcome = SendOutcome::Failed;
            break;
        }
        if (n == 0) {
            // Only the bytes from `sent` on are kept, and last_progress_ starts here, so a stalled
            // backlog is timed from its start.
            backlog_.assign(staging.begin() + static_cast<std::ptrdiff_t>(sent), staging.end());
            backlog_sent_ = 0;
            last_progress_ = now;
            outcome = SendOutcome::Blocked;
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    staging.clear();
    // A buffer grown past 4 MiB by one large send is freed rather than kept by the thread.
    if (staging.capacity() > kRetainedStagingBytes) std::vector<uint8_t>().swap(staging);
    return outcome;
}

SendOutcome Outbox::send_backlog(int fd, Instant now) {
    while (backlog_sent_ < backlog_.size()) {
        const ssize_t n = send_some(fd, backlog_.data() + backlog_sent_, backlog_.size() - backlog_sent_);
        if (n < 0) return SendOutcome::Failed;
        if (n == 0) return SendOutcome::Blocked;
        backlog_sent_ += static_cast<std::size_t>(n);
        last_progress_ = now;
    }
    release_backlog();
    return SendOutcome::Done;
}

void Outbox::release_backlog() {
    // Swapping with an empty vector frees the memory, which clear would keep.
    std::vector<uint8_t>().swap(backlog_);
    backlog_sent_ = 0;
}

void Outbox::discard() {
    release_backlog();
    thread_staging().clear();
}

}  // namespace brimwick

// The HTTP connections that have not upgraded (or never will): how many each peer
// address holds, how many the process holds, and in what order they were accepted, so
// that the oldest idle ones can be shed when descriptors run short. Bookkeeping only;
// closing a shed connection is its owner's business (the table hands back the closer).
// One table per process, one mutex, held for a count or a walk and never across I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "admission/connection_limits.hpp"
#include "common/clock.hpp"

namespace brimwick {

class HttpConnectionTable;

// A client that means to talk sends its request at once; one that has been silent for
// this long may be closed to make room when descriptors run short. A connection
// younger than this is never shed, so a new client is not closed before its request
// has had time to arrive.
inline constexpr std::chrono::seconds kShedAfterWaiting{1};

// Closes one counted connection from any thread; safe to call after the connection
// has ended (it then does nothing).
using ShedConnection = std::function<void()>;

// One connection's place in the table. Lives inside its connection, so it neither
// moves nor is copied; uncounts itself when released or destroyed.
class HttpConnectionSlot {
public:
    HttpConnectionSlot() = default;
    HttpConnectionSlot(const HttpConnectionSlot&) = delete;
    HttpConnectionSlot& operator=(const HttpConnectionSlot&) = delete;
    ~HttpConnectionSlot() { release(); }

    // Stops counting the connection (at the hand-off to a relay session, whose own
    // admission counters apply from then on). Idempotent.
    void release();

    // While a connection writes an answer it has sent a whole request: it is not shed.
    void mark_answering() { waiting_since_.store(kAnswering, std::memory_order_relaxed); }
    // From `now` it waits for its next request (a head, or a body) or lingers: once it
    // has waited kShedAfterWaiting it may be shed.
    void mark_waiting(Clock::time_point now) {
        waiting_since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }

private:
    friend class HttpConnectionTable;

    HttpConnectionTable* table_ = nullptr;  // set once, at admission
    bool counted_ = false;                   // under the table's lock
    IpAddress address_;
    ShedConnection shed_;
    static constexpr Clock::rep kAnswering = std::numeric_limits<Clock::rep>::max();
    std::atomic<Clock::rep> waiting_since_{kAnswering};
    HttpConnectionSlot* older_ = nullptr;
    HttpConnectionSlot* newer_ = nullptr;
};

enum class HttpAdmission : uint8_t {
    Admitted,
    OverAddressLimit,  // the address already holds its share
    OverProcessLimit,  // descriptors are short and no idle connection could be shed
};

struct HttpAdmissionOutcome {
    HttpAdmission admission = HttpAdmission::Admitted;
    // Set when an older idle connection was shed to make room: call it (outside any
    // lock) to close that connection.
    ShedConnection shed;
};

class HttpConnectionTable {
public:
    // `per_address`: the most connections one address may hold (0 means 1).
    // `descriptor_budget`: the most descriptors that HTTP connections and the
    // connections counted elsewhere (upgraded ones) may hold together.
    HttpConnectionTable(uint64_t per_address, uint64_t descriptor_budget);
    HttpConnectionTable(const HttpConnectionTable&) = delete;
    HttpConnectionTable& operator=(const HttpConnectionTable&) = delete;

    // Counts a connection accepted at `now` in `slot` (waiting from then on), or says
    // why it is refused. When the budget is reached (`others_open` descriptors held by
    // upgraded connections plus the HTTP connections counted here), the oldest
    // connection that has waited at least kShedAfterWaiting is uncounted and handed back
    // to be closed, and the new one admitted; with none to shed the new one is refused.
    // The address limit is checked first, so a refused address never costs another
    // client its connection.
    HttpAdmissionOutcome admit(HttpConnectionSlot& slot, const IpAddress& address, uint64_t others_open,
                               Clock::time_point now, ShedConnection shed);

    // Uncounts the oldest connection that has waited at least kShedAfterWaiting at
    // `now` and returns its closer; empty when there is none. For when the process runs
    // out of descriptors all the same.
    ShedConnection shed_oldest(Clock::time_point now);

    uint64_t open() const;
    uint64_t open_from(const IpAddress& address) const;
    uint64_t descriptor_budget() const { return descriptor_budget_; }

private:
    friend class HttpConnectionSlot;
    void unlink(HttpConnectionSlot& slot);  // lock held
    ShedConnection shed_oldest_locked(Clock::time_point now);

    const uint64_t per_address_;
    const uint64_t descriptor_budget_;
    mutable std::mutex lock_;
    std::unordered_map<IpAddress, uint64_t> per_address_counts_;  // entries > 0 only
    uint64_t open_ = 0;
    HttpConnectionSlot* oldest_ = nullptr;
    HttpConnectionSlot* newest_ = nullptr;
};

// How many descriptors HTTP and relay connections may hold together, given the
// process's soft limit on open files: the limit less a reserve of max(64, limit / 8)
// for the listener, the runtime's own descriptors, the log and sockets still closing,
// the reserve never taking more than half. An unlimited soft limit counts as 1 << 20.
uint64_t connection_descriptor_budget(uint64_t open_files_limit);

// The process's soft limit on open files (RLIMIT_NOFILE).
uint64_t open_files_soft_limit();

}  // namespace brimwick

// The heartbeat of every joined session of the process, driven by one timer: a session
// is enlisted in one slot of the ring, the ring comes round to a slot every period, so
// each session is visited once per period at the phase it joined with. An idle
// connection then carries a list hook instead of a timer of its own and the wait
// pending on it, which was about a tenth of its memory.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace brimwick {

using namespace std::chrono_literals;

inline constexpr auto kHeartbeatPeriod = 10s;

// A member's place in the ring. Touched only under the ring's lock.
class RingHook {
public:
    RingHook() = default;
    RingHook(const RingHook&) = delete;
    RingHook& operator=(const RingHook&) = delete;

private:
    friend class HeartbeatRing;
    RingHook* prev_ = nullptr;
    RingHook* next_ = nullptr;
    // Enlisted since the ring last came round to its slot: the first visit would come
    // less than a period after the heartbeat the session sent as it joined.
    bool fresh_ = false;
};

class HeartbeatRing {
public:
    // The ring advances a slot per tick; the finer the tick, the closer every
    // session's first period is to exactly one period.
    static constexpr auto kTick = 100ms;
    static constexpr std::size_t kSlots = kHeartbeatPeriod / kTick;

    HeartbeatRing();
    HeartbeatRing(const HeartbeatRing&) = delete;
    HeartbeatRing& operator=(const HeartbeatRing&) = delete;

    // First visited a whole period after the next tick, then every period. A member
    // already enlisted is left where it is.
    void enlist(RingHook& member);
    // Nothing happens for a member that is not enlisted.
    void remove(RingHook& member);

    // One tick: `visit(member)` for each member of the slot now due, under the ring's
    // lock, so a visit must neither enlist nor remove. A member may be removed (and
    // destroyed) on another thread at any time outside a visit.
    template <typename Visit>
    void advance(Visit&& visit) {
        std::lock_guard lock(mutex_);
        RingHook& head = heads_[due_];
        due_ = (due_ + 1) % kSlots;
        for (RingHook* member = head.next_; member != &head; member = member->next_) {
            if (member->fresh_) {
                member->fresh_ = false;
                continue;
            }
            visit(*member);
        }
    }

private:
    std::mutex mutex_;
    std::array<RingHook, kSlots> heads_;  // each the sentinel of a circular list
    std::size_t due_ = 0;                  // the slot the next tick visits
};

}  // namespace brimwick

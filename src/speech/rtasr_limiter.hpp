// Rate limits of the speech-URL endpoint: one token bucket for the whole server and
// one per room. The global bucket's mutex and a shard lock are never held together,
// and neither is held across anything but bucket arithmetic. Every operation takes
// the instant as a parameter, so the arithmetic is tested without sleeping.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/clock.hpp"
#include "common/sharded_string_map.hpp"
#include "common/token_bucket.hpp"

namespace brimwick {

// A bucket with a refill clock of its own: the server's, and one per room.
struct RtasrBucket {
    TokenBucket allowance;
    Instant last_refill{};
};

RtasrBucket full_rtasr_bucket(double capacity, double rate, Instant now);

// Tokens the bucket would hold at `now`, capped at capacity, without storing it.
double level_at(const RtasrBucket& bucket, Instant now);

// Brings the tokens up to date at `now`, then takes one if at least one is there.
// A refused take still stores the refill. A `now` earlier than the last refill adds
// nothing and leaves last_refill where it was.
bool refill_and_take(RtasrBucket& bucket, Instant now);

// Fixed figures; deliberately not configurable.
inline constexpr double kRtasrGlobalCapacity = 600;
inline constexpr double kRtasrGlobalRate = 10;  // per second
inline constexpr double kRtasrRoomCapacity = 12;
inline constexpr double kRtasrRoomRate = 0.2;  // per second: one request per 5 s after a burst

class RtasrRateLimiter {
public:
    static constexpr size_t kShardCount = 32;

    RtasrRateLimiter();  // the global bucket full as of now
    explicit RtasrRateLimiter(Instant created);
    RtasrRateLimiter(const RtasrRateLimiter&) = delete;
    RtasrRateLimiter& operator=(const RtasrRateLimiter&) = delete;

    // One request's whole admission: a token from the global bucket, then one from
    // the room's bucket (created full on first use). If the room refuses, the global
    // token is given back, so a room that is out of tokens costs the server nothing.
    bool try_acquire(std::string_view room_id, Instant now);

    // The two steps of try_acquire, each under its own lock.
    bool take_global(Instant now);
    void give_back_global();
    bool take_room(std::string_view room_id, Instant now);

    // Removes the room buckets that have refilled to capacity by `now`; returns how many.
    size_t prune(Instant now);

    // Copies, for tests.
    RtasrBucket global_bucket() const;
    std::optional<RtasrBucket> room_bucket(std::string_view room_id) const;
    size_t room_bucket_count() const;

private:
    using RoomBuckets = ShardedStringMap<RtasrBucket, kShardCount>;

    mutable std::mutex global_mutex_;
    RtasrBucket global_;
    RoomBuckets rooms_;
};

// Drops the per-room buckets that have refilled completely. Called by the periodic
// housekeeping; a dropped bucket comes back full on the room's next request, which
// is what it would have held anyway.
size_t prune_rtasr_buckets(RtasrRateLimiter& limiter);
size_t prune_rtasr_buckets(RtasrRateLimiter& limiter, Instant now);

}  // namespace brimwick

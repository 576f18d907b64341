#include "speech/rtasr_limiter.hpp"

#include <algorithm>
#include <mutex>
#include <string>

namespace brimwick {
namespace {

// Seconds from `from` to `to` with the clock's full resolution; 0 if `to` is earlier.
double elapsed_seconds(Instant from, Instant to) {
    if (to <= from) return 0.0;
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

RtasrBucket full_rtasr_bucket(double capacity, double rate, Instant now) {
    return RtasrBucket{.allowance = full_bucket(capacity, rate), .last_refill = now};
}

double level_at(const RtasrBucket& bucket, Instant now) {
    return level_after(bucket.allowance, elapsed_seconds(bucket.last_refill, now));
}

bool refill_and_take(RtasrBucket& bucket, Instant now) {
    refill(bucket.allowance, elapsed_seconds(bucket.last_refill, now));
    // Callers read the clock before taking the bucket's lock, so a slightly older
    // instant can arrive after a newer one. Moving last_refill back would credit the
    // interval between them a second time; keep the later of the two instead.
    bucket.last_refill = std::max(bucket.last_refill, now);
    return try_take(bucket.allowance, 1.0);
}

RtasrRateLimiter::RtasrRateLimiter() : RtasrRateLimiter(Clock::now()) {}

RtasrRateLimiter::RtasrRateLimiter(Instant created)
    : global_(full_rtasr_bucket(kRtasrGlobalCapacity, kRtasrGlobalRate, created)) {}

bool RtasrRateLimiter::take_global(Instant now) {
    std::lock_guard lock(global_mutex_);
    return refill_and_take(global_, now);
}

void RtasrRateLimiter::give_back_global() {
    std::lock_guard lock(global_mutex_);
    give_back(global_.allowance, 1.0);
}

bool RtasrRateLimiter::take_room(std::string_view room_id, Instant now) {
    const HashedKey key = hashed_key(room_id);
    auto& shard = rooms_.shard_for(key);
    std::unique_lock lock(shard.lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) {
        it = shard.entries
                 .emplace(std::string(room_id),
                          full_rtasr_bucket(kRtasrRoomCapacity, kRtasrRoomRate, now))
                 .first;
    }
    return refill_and_take(it->second, now);
}

bool RtasrRateLimiter::try_acquire(std::string_view room_id, Instant now) {
    if (!take_global(now)) return false;
    // take_room has released the shard lock by the time the global mutex is taken
    // again for the give-back: the two are never held together.
    if (take_room(room_id, now)) return true;
    give_back_global();
    return false;
}

size_t RtasrRateLimiter::prune(Instant now) {
    size_t removed = 0;
    for (auto& shard : rooms_.shards()) {
        std::unique_lock lock(shard.lock);
        removed += std::erase_if(shard.entries, [now](const auto& entry) {
            return level_at(entry.second, now) >= entry.second.allowance.capacity;
        });
    }
    return removed;
}

RtasrBucket RtasrRateLimiter::global_bucket() const {
    std::lock_guard lock(global_mutex_);
    return global_;
}

std::optional<RtasrBucket> RtasrRateLimiter::room_bucket(std::string_view room_id) const {
    const HashedKey key = hashed_key(room_id);
    const auto& shard = rooms_.shard_for(key);
    std::lock_guard lock(shard.lock);
    const auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    return it->second;
}

size_t RtasrRateLimiter::room_bucket_count() const {
    size_t n = 0;
    for (const auto& shard : rooms_.shards()) {
        std::lock_guard lock(shard.lock);
        n += shard.entries.size();
    }
    return n;
}

size_t prune_rtasr_buckets(RtasrRateLimiter& limiter) {
    return prune_rtasr_buckets(limiter, Clock::now());
}

size_t prune_rtasr_buckets(RtasrRateLimiter& limiter, Instant now) {
    return limiter.prune(now);
}

}  // namespace brimwick

#include "speech/rtasr_limiter.hpp"

#include <algorithm>

namespace brimwick {
namespace {

// Seconds from `from` to `to` with the clock's full resolution; 0 if `to` is earlier.
double elapsed_seconds(SteadyInstant from, SteadyInstant to) {
    if (to <= from) return 0.0;
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

TokenBucket TokenBucket::full(double capacity, double rate, SteadyInstant now) {
    return TokenBucket{.tokens = capacity, .capacity = capacity, .rate = rate, .last_refill = now};
}

double TokenBucket::level_at(SteadyInstant now) const {
    return std::min(tokens + elapsed_seconds(last_refill, now) * rate, capacity);
}

bool TokenBucket::refill_and_take(SteadyInstant now) {
    tokens = level_at(now);
    // Callers read the clock before taking the bucket's lock, so a slightly older
    // instant can arrive after a newer one. Moving last_refill back would credit the
    // interval between them a second time; keep the later of the two instead.
    last_refill = std::max(last_refill, now);
    if (tokens >= 1.0) {
        tokens -= 1.0;
        return true;
    }
    return false;
}

void TokenBucket::give_back() { tokens = std::min(tokens + 1.0, capacity); }

RtasrRateLimiter::RtasrRateLimiter() : RtasrRateLimiter(std::chrono::steady_clock::now()) {}

RtasrRateLimiter::RtasrRateLimiter(SteadyInstant created)
    : global_(TokenBucket::full(kRtasrGlobalCapacity, kRtasrGlobalRate, created)) {}

RtasrRateLimiter::Shard& RtasrRateLimiter::shard_for(std::string_view room_id) {
    return shards_[StringHash{}(room_id) % kShardCount];
}

const RtasrRateLimiter::Shard& RtasrRateLimiter::shard_for(std::string_view room_id) const {
    return shards_[StringHash{}(room_id) % kShardCount];
}

bool RtasrRateLimiter::take_global(SteadyInstant now) {
    std::lock_guard lock(global_mutex_);
    return global_.refill_and_take(now);
}

void RtasrRateLimiter::give_back_global() {
    std::lock_guard lock(global_mutex_);
    global_.give_back();
}

bool RtasrRateLimiter::take_room(std::string_view room_id, SteadyInstant now) {
    Shard& shard = shard_for(room_id);
    std::unique_lock lock(shard.lock);
    auto it = shard.buckets.find(room_id);
    if (it == shard.buckets.end()) {
        it = shard.buckets
                 .emplace(std::string(room_id),
                          TokenBucket::full(kRtasrRoomCapacity, kRtasrRoomRate, now))
                 .first;
    }
    return it->second.refill_and_take(now);
}

bool RtasrRateLimiter::try_acquire(std::string_view room_id, SteadyInstant now) {
    if (!take_global(now)) return false;
    // take_room has released the shard lock by the time the global mutex is taken
    // again for the give-back: the two are never held together.
    if (take_room(room_id, now)) return true;
    give_back_global();
    return false;
}

size_t RtasrRateLimiter::prune(SteadyInstant now) {
    size_t removed = 0;
    for (Shard& shard : shards_) {
        std::unique_lock lock(shard.lock);
        removed += std::erase_if(shard.buckets, [now](const auto& entry) {
            return entry.second.level_at(now) >= entry.second.capacity;
        });
    }
    return removed;
}

TokenBucket RtasrRateLimiter::global_bucket() const {
    std::lock_guard lock(global_mutex_);
    return global_;
}

std::optional<TokenBucket> RtasrRateLimiter::room_bucket(std::string_view room_id) const {
    const Shard& shard = shard_for(room_id);
    std::shared_lock lock(shard.lock);
    const auto it = shard.buckets.find(room_id);
    if (it == shard.buckets.end()) return std::nullopt;
    return it->second;
}

size_t RtasrRateLimiter::room_bucket_count() const {
    size_t n = 0;
    for (const Shard& shard : shards_) {
        std::shared_lock lock(shard.lock);
        n += shard.buckets.size();
    }
    return n;
}

size_t prune_rtasr_buckets(RtasrRateLimiter& limiter) {
    return prune_rtasr_buckets(limiter, std::chrono::steady_clock::now());
}

size_t prune_rtasr_buckets(RtasrRateLimiter& limiter, SteadyInstant now) {
    return limiter.prune(now);
}

}  // namespace brimwick

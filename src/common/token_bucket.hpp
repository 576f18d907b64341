// A token bucket's arithmetic: an allowance that refills at `rate` tokens per second
// up to `capacity`. It holds no clock and no lock: its owner measures the time that
// passed (two buckets may share one refill clock) and guards it as its use requires.
// Inline, allocation-free and branch-light: the inbound limiter runs it on every frame.
#pragma once

#include <algorithm>

namespace brimwick {

struct TokenBucket {
    double tokens = 0;
    double capacity = 0;
    double rate = 0;  // tokens per second
};

inline TokenBucket full_bucket(double capacity, double rate) {
    return TokenBucket{.tokens = capacity, .capacity = capacity, .rate = rate};
}

// The tokens the bucket would hold after `seconds` more of refilling, without storing it.
inline double level_after(const TokenBucket& bucket, double seconds) {
    return std::min(bucket.tokens + seconds * bucket.rate, bucket.capacity);
}

inline void refill(TokenBucket& bucket, double seconds) { bucket.tokens = level_after(bucket, seconds); }

// Whether `amount` can be taken. Separate from take() so that an owner of several
// buckets can ask all of them before taking from any: a refusal takes nothing.
inline bool holds(const TokenBucket& bucket, double amount) { return bucket.tokens >= amount; }

inline void take(TokenBucket& bucket, double amount) { bucket.tokens -= amount; }

inline bool try_take(TokenBucket& bucket, double amount) {
    if (!holds(bucket, amount)) return false;
    take(bucket, amount);
    return true;
}

// Returns tokens taken by a request that was refused further on.
inline void give_back(TokenBucket& bucket, double amount) {
    bucket.tokens = std::min(bucket.tokens + amount, bucket.capacity);
}

}  // namespace brimwick

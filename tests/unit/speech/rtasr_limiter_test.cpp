/*
 * Tests the token-bucket step refill_and_take on its own and the two-level RTASR limiter built on
 * it. The limiter has a global bucket (600 tokens, 10 per second) and per-room buckets (12 tokens,
 * 0.2 per second) keyed by the room text. A refusal by the global bucket creates no room bucket,
 * and a refusal by a room bucket gives its global token back. prune_rtasr_buckets drops room
 * buckets that have refilled to capacity, so the room starts full again. Every instant is
 * injected, and the last test runs try_acquire and prune from several threads at once.
 */
#include "speech/rtasr_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace brimwick {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// An arbitrary base instant; all arithmetic is relative to it.
const Instant kT0 = Instant{} + std::chrono::hours(1000);

// Each case sets up a bucket of {tokens, capacity, rate per second} with a last refill time, then
// makes one call. Worked cases: 0.5 tokens + 50 ms × 10/s = 1.0, so one token is taken, leaving 0.
// A 4 s wait at 0.2/s stores 0.8 even though the call is refused. Three tokens plus five hours cap
// at 12, less the one taken, leaving 11.
TEST(RtasrBucket, RefillAndTakeTable) {
    struct Case {
        const char* why;
        RtasrBucket before;
        Instant now;
        bool taken;
        double tokens_after;
    } cases[] = {
        {"full bucket gives one", full_rtasr_bucket(12, 0.2, kT0), kT0, true, 11},
        {"empty bucket, no time passed", {{0, 12, 0.2}, kT0}, kT0, false, 0},
        {"empty bucket, 5 s at 0.2/s", {{0, 12, 0.2}, kT0}, kT0 + seconds(5), true, 0},
        {"refill below one is kept on refusal", {{0, 12, 0.2}, kT0}, kT0 + seconds(4), false, 0.8},
        {"nanosecond fraction counts", {{0.5, 600, 10}, kT0}, kT0 + milliseconds(50), true, 0},
        {"refill capped at capacity", {{3, 12, 0.2}, kT0}, kT0 + std::chrono::hours(5), true, 11},
        {"earlier instant adds nothing", {{0.5, 12, 0.2}, kT0}, kT0 - seconds(100), false, 0.5},
    };
    for (auto tc : cases) {
        SCOPED_TRACE(tc.why);
        RtasrBucket b = tc.before;
        EXPECT_EQ(refill_and_take(b, tc.now), tc.taken);
        EXPECT_NEAR(b.allowance.tokens, tc.tokens_after, 1e-9);
        // last_refill never moves backwards: it becomes the later of its old value and now.
        EXPECT_EQ(b.last_refill, std::max(tc.before.last_refill, tc.now));
    }
}

// The bucket was last refilled at +10 s. The call at kT0 adds nothing and leaves last_refill at
// +10 s, so the call at +10 s sees zero elapsed time instead of crediting ten seconds.
TEST(RtasrBucket, OutOfOrderInstantDoesNotCreditTwice) {
    RtasrBucket b{{0, 12, 0.2}, kT0 + seconds(10)};
    EXPECT_FALSE(refill_and_take(b, kT0));  // a request that read the clock earlier
    EXPECT_FALSE(refill_and_take(b, kT0 + seconds(10)));
    EXPECT_EQ(b.allowance.tokens, 0);
}

// 600 requests spread over 50 rooms give 12 per room, so no room bucket refuses and exactly the
// global capacity is accepted. At +100 ms one global token has returned. From +100 ms to +1100 ms
// is 1 s × 10/s = 10 tokens, shared among 20 fresh rooms.
TEST(RtasrRateLimiter, FreshServerBurstsSixHundredThenTenPerSecond) {
    RtasrRateLimiter limiter(kT0);
    int accepted = 0;
    for (int i = 0; i < 600; ++i) {
        accepted += limiter.try_acquire("room-" + std::to_string(i % 50), kT0);
    }
    EXPECT_EQ(accepted, 600);
    EXPECT_FALSE(limiter.try_acquire("room-new", kT0));
    // A refusal by the global bucket never creates a room bucket.
    EXPECT_FALSE(limiter.room_bucket("room-new").has_value());

    EXPECT_TRUE(limiter.try_acquire("room-new", kT0 + milliseconds(100)));
    EXPECT_FALSE(limiter.try_acquire("room-new2", kT0 + milliseconds(100)));
    int after_one_second = 0;
    for (int i = 0; i < 20; ++i) {
        after_one_second += limiter.try_acquire("later-" + std::to_string(i), kT0 + milliseconds(1100));
    }
    EXPECT_EQ(after_one_second, 10);
}

TEST(RtasrRateLimiter, RoomBurstOfTwelveThenRefusalGivesGlobalTokenBack) {
    RtasrRateLimiter limiter(kT0);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(limiter.try_acquire("r", kT0)) << i;
    EXPECT_EQ(limiter.global_bucket().allowance.tokens, 600 - 12);

    EXPECT_FALSE(limiter.try_acquire("r", kT0));
    EXPECT_EQ(limiter.global_bucket().allowance.tokens, 600 - 12);  // the 13th cost nothing globally
    EXPECT_EQ(limiter.room_bucket("r")->allowance.tokens, 0);

    // Other rooms are unaffected; this room gets one more after 5 s.
    EXPECT_TRUE(limiter.try_acquire("other", kT0));
    // 4999 ms × 0.2/s = 0.9998 tokens, just short of one. Exactly 5 s gives the full token.
    EXPECT_FALSE(limiter.try_acquire("r", kT0 + milliseconds(4999)));
    EXPECT_TRUE(limiter.try_acquire("r", kT0 + seconds(5)));
    EXPECT_FALSE(limiter.try_acquire("r", kT0 + seconds(5)));
}

// Case and a trailing space each make a separate bucket, giving 3 buckets in total.
TEST(RtasrRateLimiter, RoomBucketsAreKeyedByExactText) {
    RtasrRateLimiter limiter(kT0);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(limiter.try_acquire("Room", kT0));
    EXPECT_FALSE(limiter.try_acquire("Room", kT0));
    EXPECT_TRUE(limiter.try_acquire("room", kT0));
    EXPECT_TRUE(limiter.try_acquire("Room ", kT0));
    EXPECT_EQ(limiter.room_bucket_count(), 3u);
}

// one-spent needs 1 / 0.2 = 5 s to be full again, and all-spent needs 12 / 0.2 = 60 s. One
// nanosecond before each point, nothing is removed.
TEST(RtasrRateLimiter, PruneRemovesBucketsThatRefilledToCapacity) {
    RtasrRateLimiter limiter(kT0);
    ASSERT_TRUE(limiter.try_acquire("one-spent", kT0));  // 11 left: full again after 5 s
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(limiter.try_acquire("all-spent", kT0));
    const double global_before = limiter.global_bucket().allowance.tokens;

    EXPECT_EQ(prune_rtasr_buckets(limiter, kT0 + seconds(5) - nanoseconds(1)), 0u);
    // Pruning stores nothing in the buckets it keeps.
    EXPECT_EQ(limiter.room_bucket("one-spent")->allowance.tokens, 11);
    EXPECT_EQ(limiter.room_bucket("one-spent")->last_refill, kT0);

    // Exactly full is removed.
    EXPECT_EQ(prune_rtasr_buckets(limiter, kT0 + seconds(5)), 1u);
    EXPECT_FALSE(limiter.room_bucket("one-spent").has_value());
    EXPECT_TRUE(limiter.room_bucket("all-spent").has_value());

    EXPECT_EQ(prune_rtasr_buckets(limiter, kT0 + seconds(60) - nanoseconds(1)), 0u);
    EXPECT_EQ(prune_rtasr_buckets(limiter, kT0 + seconds(60)), 1u);
    EXPECT_EQ(limiter.room_bucket_count(), 0u);

    // Pruning never touches the global bucket, and a pruned room starts full again.
    EXPECT_EQ(limiter.global_bucket().allowance.tokens, global_before);
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(limiter.try_acquire("all-spent", kT0 + seconds(60)));
    EXPECT_FALSE(limiter.try_acquire("all-spent", kT0 + seconds(60)));
}

// Eight threads make 400 calls at kT0 for one room, with prunes mixed in. Exactly 12 are accepted
// and the global bucket ends at 588. This shows the room burst holds under contention, refused
// calls return their global tokens, and no prune reset the spent room bucket.
TEST(RtasrRateLimiter, ConcurrentRequestsForOneRoomTakeExactlyTheBurst) {
    RtasrRateLimiter limiter(kT0);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (limiter.try_acquire("shared", kT0)) accepted.fetch_add(1);
                if (i % 10 == 0) prune_rtasr_buckets(limiter, kT0);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(accepted.load(), 12);
    EXPECT_EQ(limiter.global_bucket().allowance.tokens, 600 - 12);
}

}  // namespace
}  // namespace brimwick

/*
 * Tests the free functions over TokenBucket, an aggregate of tokens, capacity and rate per second.
 * level_after computes a refilled level without storing it, refill stores it, and try_take and
 * give_back lower or raise the level within its bounds.
 */
#include "common/token_bucket.hpp"

#include <gtest/gtest.h>

namespace brimwick {
namespace {

// The level after t seconds is tokens plus rate times t, capped at capacity. So 0 + 0.2*4 gives
// 0.8, and 2 + 0.5*20 gives exactly 12.
TEST(TokenBucket, RefillIsCappedAtCapacity) {
    const struct {
        const char* why;
        TokenBucket before;
        double seconds;
        double tokens_after;
    } cases[] = {
        {"no time passed", {3, 12, 0.2}, 0, 3},
        {"a fraction of a token", {0, 12, 0.2}, 4, 0.8},
        {"up to exactly capacity", {2, 12, 0.5}, 20, 12},
        {"a long rest refills no more than capacity", {3, 12, 0.2}, 18000, 12},
        {"a full bucket stays full", {12, 12, 0.2}, 1, 12},
        {"no rate, no refill", {1, 5, 0}, 1000, 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        TokenBucket b = tc.before;
        EXPECT_DOUBLE_EQ(level_after(b, tc.seconds), tc.tokens_after);
        EXPECT_EQ(b.tokens, tc.before.tokens) << "level_after stores nothing";
        refill(b, tc.seconds);
        EXPECT_DOUBLE_EQ(b.tokens, tc.tokens_after);
    }
}

// try_take succeeds only when the level is at least the amount, and a refusal leaves the level
// unchanged. Taking 999.5 from 1000 leaves 0.5, which then refuses 1 but accepts 0.
TEST(TokenBucket, TakesOnlyWhatItHoldsAndARefusalTakesNothing) {
    TokenBucket b = full_bucket(1000, 1000);
    EXPECT_TRUE(holds(b, 1000)) << "an exact fit";
    EXPECT_FALSE(holds(b, 1000.5));
    EXPECT_FALSE(try_take(b, 1001));
    EXPECT_EQ(b.tokens, 1000);
    EXPECT_TRUE(try_take(b, 999.5));
    EXPECT_EQ(b.tokens, 0.5);
    EXPECT_FALSE(try_take(b, 1));
    EXPECT_TRUE(try_take(b, 0)) << "taking nothing always fits";
    EXPECT_EQ(b.tokens, 0.5);
}

// give_back adds to the level but never past capacity, so 11.5 + 1 stops at 12.
TEST(TokenBucket, GiveBackIsCappedAtCapacity) {
    TokenBucket b{11.5, 12, 0.2};
    give_back(b, 1);
    EXPECT_EQ(b.tokens, 12);
    give_back(b, 1);
    EXPECT_EQ(b.tokens, 12);
}

}  // namespace
}  // namespace brimwick

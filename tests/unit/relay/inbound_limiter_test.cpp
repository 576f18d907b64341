/*
 * Tests InboundLimiter, which admits inbound messages against a size bound, a message bucket and a
 * byte bucket refilled over time. Each refusal kind maps to an error code, a message and a log
 * line. The buckets start full at the creation instant.
 */
#include "relay/inbound_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace brimwick {
namespace {

using namespace std::chrono_literals;
using Kind = InboundRefusalKind;

const Instant t0 = Instant{} + 1h;

// The default LimitsConfig gives a bucket of 120 message tokens, as the tests below count out.
InboundLimiter defaults(Instant created = t0) { return InboundLimiter(LimitsConfig{}, created); }

TEST(InboundLimiter, BurstOfTheMessageRateThenRefusalThenRefill) {
    InboundLimiter limiter = defaults();
    // One second later the bucket has refilled all 120 tokens, so the same burst passes again.
    for (const Instant at : {t0, t0 + 1s}) {
        for (int i = 0; i < 120; ++i) ASSERT_FALSE(limiter.check_binary_message(10, at)) << i;
        EXPECT_EQ(limiter.check_binary_message(10, at), inbound_refusal(Kind::RateLimited));
    }
}

TEST(InboundLimiter, RefillsAtTheRateAndCapsAtOneSecond) {
    InboundLimiter limiter = defaults();
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(limiter.admit(0, t0));
    EXPECT_FALSE(limiter.admit(0, t0));
    // At 120 tokens a second, 8 ms refills 0.96 of a token and 9 ms refills 1.08.
    EXPECT_FALSE(limiter.admit(0, t0 + 8ms)) << "0.96 of a token";
    EXPECT_TRUE(limiter.admit(0, t0 + 9ms)) << "1.08 tokens";

    InboundLimiter rested = defaults();
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(rested.admit(0, t0));
    // Ten seconds would refill 1200 tokens, but the bucket caps at one second's worth, so the
    // 121st admit fails.
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(rested.admit(0, t0 + 10s)) << i;
    EXPECT_FALSE(rested.admit(0, t0 + 10s)) << "a long rest still refills only one second";
}

TEST(InboundLimiter, ByteBucketPassesAnExactFitAndRefusalsTakeNothing) {
    InboundLimiter limiter = defaults();
    // Two messages of 1048576 bytes leave the byte bucket at exactly zero, so a single further
    // byte is refused.
    EXPECT_FALSE(limiter.check_binary_message(1048576, t0));
    EXPECT_FALSE(limiter.check_binary_message(1048576, t0));
    EXPECT_EQ(limiter.check_binary_message(1, t0), inbound_refusal(Kind::RateLimited));
    EXPECT_EQ(limiter.byte_tokens(), 0.0);
    EXPECT_EQ(limiter.message_tokens(), 118.0) << "the refused message took no token";
    EXPECT_FALSE(limiter.check_binary_message(0, t0));
}

TEST(InboundLimiter, SizeBoundAppliesToBinaryAndText) {
    // Arguments as the cases use them: message rate, byte rate, size bound, creation instant.
    InboundLimiter limiter(1000, 1'000'000, 100, t0);
    EXPECT_FALSE(limiter.check_binary_message(100, t0));
    EXPECT_EQ(limiter.check_binary_message(101, t0), inbound_refusal(Kind::Oversized));
    EXPECT_EQ(limiter.check_text_message(101, t0), inbound_refusal(Kind::TextFlooding));
    EXPECT_FALSE(limiter.check_control_message(500, t0)) << "no size bound on Ping and Pong";
    // Only the 100-byte binary message and the 500-byte control message took a token from the
    // 1000.
    EXPECT_EQ(limiter.message_tokens(), 998.0) << "oversized messages take no tokens";
}

TEST(InboundLimiter, ZeroRates) {
    InboundLimiter no_messages(0, 1'000'000, 1000, t0);
    // With a message rate of zero every kind is refused, even seconds later. The refusal kind
    // follows the frame type.
    EXPECT_EQ(no_messages.check_binary_message(0, t0), inbound_refusal(Kind::RateLimited));
    EXPECT_EQ(no_messages.check_text_message(0, t0 + 1s), inbound_refusal(Kind::TextFlooding));
    EXPECT_EQ(no_messages.check_control_message(0, t0 + 2s), inbound_refusal(Kind::ControlFlooding));

    InboundLimiter no_bytes(10, 0, 1000, t0);
    // With a byte rate of zero, zero-byte messages still pass, but one byte is refused even after
    // a second.
    EXPECT_FALSE(no_bytes.check_binary_message(0, t0));
    EXPECT_FALSE(no_bytes.check_control_message(0, t0));
    EXPECT_EQ(no_bytes.check_binary_message(1, t0 + 1s), inbound_refusal(Kind::RateLimited));
}

TEST(InboundLimiter, RefusalsCarryCodeMessageAndLine) {
    // Only Oversized maps to FrameTooLarge, and only its log line carries the byte count. The
    // three others share one code and message and differ only in their lines.
    const struct {
        Kind kind;
        ErrorCode code;
        std::string_view message;
        std::string line;
    } cases[] = {
        {Kind::Oversized, ErrorCode::FrameTooLarge, "binary frame exceeds size limit",
         "relay: closing oversized inbound frame role=cli room=r-1 conn=42 bytes=1048577"},
        {Kind::RateLimited, ErrorCode::RateLimited, "inbound rate limit exceeded",
         "relay: closing rate-limited connection role=cli room=r-1 conn=42"},
        {Kind::TextFlooding, ErrorCode::RateLimited, "inbound rate limit exceeded",
         "relay: closing flooding text frames role=cli room=r-1 conn=42"},
        {Kind::ControlFlooding, ErrorCode::RateLimited, "inbound rate limit exceeded",
         "relay: closing flooding control frames role=cli room=r-1 conn=42"},
    };
    for (const auto& c : cases) {
        const InboundRefusal refusal = inbound_refusal(c.kind);
        EXPECT_EQ(refusal.code, c.code);
        EXPECT_EQ(refusal.message, c.message);
        EXPECT_EQ(refusal_log_line(refusal, Role::Cli, "r-1", 42, 1048577), c.line);
    }
}

}  // namespace
}  // namespace brimwick

/*
 * Drives the per-connection inbound limiter with explicit instants, so token refill is exact
 * arithmetic. The limiter keeps a message bucket and a byte bucket that refill at their rates, and
 * the message bucket holds at most one second's worth. The check_ calls return an empty optional
 * on a pass, or a refusal whose kind follows the type of frame; take_tokens returns whether the
 * tokens were there. Small unfinished frames are charged through the same buckets, and before a
 * join a separate counter bounds the join's small frames.
 */
#include "session/inbound_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace brimwick {
namespace {

using namespace std::chrono_literals;
using Kind = InboundRefusalKind;

// A fixed instant from which every test measures time.
const Instant t0 = Instant{} + 1h;

// Under the default LimitsConfig the message bucket starts full at 120 tokens, the burst the tests
// below count on.
InboundLimiter defaults(Instant created = t0) { return InboundLimiter(LimitsConfig{}, created); }

TEST(InboundLimiter, BurstOfTheMessageRateThenRefusalThenRefill) {
    InboundLimiter limiter = defaults();
    // At t0 the bucket is full, so 120 messages pass and the 121st is refused; one second later it
    // has refilled to exactly 120, so the pattern repeats.
    for (const Instant at : {t0, t0 + 1s}) {
        for (int i = 0; i < 120; ++i) ASSERT_FALSE(limiter.check_binary_message(10, at)) << i;
        EXPECT_EQ(limiter.check_binary_message(10, at), inbound_refusal(Kind::RateLimited));
    }
}

TEST(InboundLimiter, RefillsAtTheRateAndCapsAtOneSecond) {
    InboundLimiter limiter = defaults();
    // A length of zero spends one message token and no bytes; true means the tokens were taken.
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(limiter.take_tokens(0, t0));
    EXPECT_FALSE(limiter.take_tokens(0, t0));
    // At 120 per second a token takes about 8.33 ms: 8 ms refills 0.96 of one, too little, and 9
    // ms refills 1.08, enough for one take.
    EXPECT_FALSE(limiter.take_tokens(0, t0 + 8ms)) << "0.96 of a token";
    EXPECT_TRUE(limiter.take_tokens(0, t0 + 9ms)) << "1.08 tokens";

    InboundLimiter rested = defaults();
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(rested.take_tokens(0, t0));
    // Ten seconds of rest would be 1200 tokens, but the bucket stops at one second's worth, so
    // exactly 120 pass again.
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(rested.take_tokens(0, t0 + 10s)) << i;
    EXPECT_FALSE(rested.take_tokens(0, t0 + 10s)) << "a long rest still refills only one second";
}

TEST(InboundLimiter, ByteBucketPassesAnExactFitAndRefusalsTakeNothing) {
    InboundLimiter limiter = defaults();
    // Two 1 MiB messages fit the default byte bucket exactly, leaving it at 0.0 and the message
    // bucket at 118.
    EXPECT_FALSE(limiter.check_binary_message(1048576, t0));
    EXPECT_FALSE(limiter.check_binary_message(1048576, t0));
    // The one-byte message fails on bytes, and the refusal takes no message token either.
    EXPECT_EQ(limiter.check_binary_message(1, t0), inbound_refusal(Kind::RateLimited));
    EXPECT_EQ(limiter.byte_tokens(), 0.0);
    EXPECT_EQ(limiter.message_tokens(), 118.0) << "the refused message took no token";
    // An empty message needs no bytes, so it still passes with the byte bucket at zero.
    EXPECT_FALSE(limiter.check_binary_message(0, t0));
}

TEST(InboundLimiter, SizeBoundAppliesToBinaryAndText) {
    // The arguments are messages per second, bytes per second and the largest message size, here
    // 100 bytes.
    InboundLimiter limiter(1000, 1'000'000, 100, t0);
    EXPECT_FALSE(limiter.check_binary_message(100, t0));
    // One byte over the size bound: binary reports Oversized, text reports TextFlooding, and the
    // control check applies no size bound at all.
    EXPECT_EQ(limiter.check_binary_message(101, t0), inbound_refusal(Kind::Oversized));
    EXPECT_EQ(limiter.check_text_message(101, t0), inbound_refusal(Kind::TextFlooding));
    EXPECT_FALSE(limiter.check_control_message(500, t0)) << "no size bound on Ping and Pong";
    // Only the 100-byte binary message and the 500-byte control message took tokens, 1000 minus 2.
    EXPECT_EQ(limiter.message_tokens(), 998.0) << "oversized messages take no tokens";
}

TEST(InboundLimiter, ZeroRates) {
    InboundLimiter no_messages(0, 1'000'000, 1000, t0);
    // With no message rate nothing ever refills, so each kind is refused even seconds later, and
    // the refusal's kind follows the kind of frame.
    EXPECT_EQ(no_messages.check_binary_message(0, t0), inbound_refusal(Kind::RateLimited));
    EXPECT_EQ(no_messages.check_text_message(0, t0 + 1s), inbound_refusal(Kind::TextFlooding));
    EXPECT_EQ(no_messages.check_control_message(0, t0 + 2s), inbound_refusal(Kind::ControlFlooding));

    InboundLimiter no_bytes(10, 0, 1000, t0);
    // With no byte rate, empty messages still pass on message tokens, but any byte is refused,
    // even a second later.
    EXPECT_FALSE(no_bytes.check_binary_message(0, t0));
    EXPECT_FALSE(no_bytes.check_control_message(0, t0));
    EXPECT_EQ(no_bytes.check_binary_message(1, t0 + 1s), inbound_refusal(Kind::RateLimited));
}

TEST(InboundLimiter, RefusalsCarryCodeMessageAndLine) {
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
        // The three rate kinds share a code and a message and differ only in their log line; only
        // the Oversized line prints the byte count passed in.
        const InboundRefusal refusal = inbound_refusal(c.kind);
        EXPECT_EQ(refusal.code, c.code);
        EXPECT_EQ(refusal.message, c.message);
        EXPECT_EQ(refusal_log_line(refusal, Role::Cli, "r-1", 42, 1048577), c.line);
    }
}

// What a peer sends, all at one instant, and where the limiter first refuses. A message
// that never completes costs nothing at its end, so its small continuation frames are
// charged as they arrive; the frames a client library cuts a large message into are not.
TEST(InboundLimiter, SmallUnfinishedFramesAreChargedAsTheyArrive) {
    enum class What { BinaryMessage, TextMessage, BinaryFragment, TextFragment };
    struct Run {
        What what;
        uint64_t length;
        int count;
    };
    // Each case feeds its runs in order to one limiter at t0 and names the index of the first
    // refused frame, or none if all pass.
    struct Case {
        const char* name;
        uint32_t messages_per_second;
        uint64_t bytes_per_second;
        std::vector<Run> runs;
        std::optional<int> refused_at;  // index of the first refused frame, counting from 0
        Kind kind = Kind::RateLimited;
    };
    const LimitsConfig d{};
    // In the 1 MiB case the message rate is 1: the 254 frames of 4 KiB cost no token, the
    // completed message takes the only one, so the empty message at index 255 is refused. In the
    // shared case 60 messages and 60 one-byte frames spend all 120 tokens, so index 120 is
    // refused.
    const Case cases[] = {
        {"empty binary continuations are cut off at the message rate", d.inbound_messages_per_second,
         d.inbound_bytes_per_second, {{What::BinaryFragment, 0, 10000}}, 120},
        {"empty text continuations are text flooding", d.inbound_messages_per_second, d.inbound_bytes_per_second,
         {{What::TextFragment, 0, 10000}}, 120, Kind::TextFlooding},
        {"frames just under the free size are charged", d.inbound_messages_per_second, d.inbound_bytes_per_second,
         {{What::BinaryFragment, kMinFreeFragmentBytes - 1, 10000}}, 120},
        {"a 1 MiB message cut into 4 KiB frames costs one message",
         1, d.inbound_bytes_per_second,
         {{What::BinaryFragment, 4096, 254}, {What::BinaryMessage, 1048576, 1}, {What::BinaryMessage, 0, 1}}, 255},
        {"charged frames and messages share the bucket", d.inbound_messages_per_second, d.inbound_bytes_per_second,
         {{What::BinaryMessage, 10, 60}, {What::BinaryFragment, 1, 60}, {What::BinaryFragment, 0, 1}}, 120},
        {"unfragmented messages cost what they always did", d.inbound_messages_per_second,
         d.inbound_bytes_per_second, {{What::BinaryMessage, 0, 120}, {What::TextMessage, 0, 1}}, 120,
         Kind::TextFlooding},
        {"without a byte rate, empty frames and messages pass while tokens last", 3, 0,
         {{What::BinaryFragment, 0, 2}, {What::BinaryMessage, 0, 1}, {What::BinaryMessage, 0, 1}}, 3},
        {"without a byte rate, a non-empty message is still refused", 3, 0,
         {{What::BinaryFragment, 1, 1}, {What::BinaryMessage, 1, 1}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the default size bound, so only the two rates differ; in the last case
        // the one-byte frame passes and the one-byte message after it is refused on bytes, at
        // index 1.
        InboundLimiter limiter(c.messages_per_second, c.bytes_per_second, d.max_binary_frame_bytes, t0);
        std::optional<int> refused_at;
        std::optional<InboundRefusal> refusal;
        int index = 0;
        for (const Run& run : c.runs) {
            // The loop stops at the first refusal, so the recorded index is exactly where it
            // happened.
            for (int i = 0; i < run.count && !refusal; ++i, ++index) {
                switch (run.what) {
                    case What::BinaryMessage: refusal = limiter.check_binary_message(run.length, t0); break;
                    case What::TextMessage: refusal = limiter.check_text_message(run.length, t0); break;
                    case What::BinaryFragment: refusal = limiter.check_binary_fragment(run.length, t0); break;
                    case What::TextFragment: refusal = limiter.check_text_fragment(run.length, t0); break;
                }
                if (refusal) refused_at = index;
            }
        }
        EXPECT_EQ(refused_at, c.refused_at);
        if (refusal) {
            // The kind is checked only when a refusal happened; cases expecting none leave it at
            // its default.
            EXPECT_EQ(*refusal, inbound_refusal(c.kind));
        }
    }
}

// Before the join there is no limiter: the join's small frames are counted instead, and
// large ones are left to the bound on a message's size.
TEST(InboundLimiter, TheJoinMayComeInAFewSmallFramesOnly) {
    struct Case {
        const char* name;
        std::vector<uint64_t> lengths;
        std::optional<std::size_t> refused_at;
    };
    // kMaxSmallJoinFragments small frames pass and the next one is refused at that index; frames
    // of kMinFreeFragmentBytes are not counted, so even 1000 of them pass.
    const Case cases[] = {
        {"up to the bound of small frames", std::vector<uint64_t>(kMaxSmallJoinFragments, 0), std::nullopt},
        {"one small frame more", std::vector<uint64_t>(kMaxSmallJoinFragments + 1, 1), kMaxSmallJoinFragments},
        {"frames of kilobytes are not counted", std::vector<uint64_t>(1000, kMinFreeFragmentBytes), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JoinFragments seen;
        std::optional<std::size_t> refused_at;
        for (std::size_t i = 0; i < c.lengths.size() && !refused_at; ++i) {
            // A false result means the bound on small frames is exceeded; seen carries the count
            // from one call to the next.
            if (!count_join_fragment(seen, c.lengths[i])) refused_at = i;
        }
        EXPECT_EQ(refused_at, c.refused_at);
    }
}

// Once the relay has ended a connection it reads on only to see the peer go; a peer
// that floods meanwhile is dropped when its allowance is spent, not read for a second.
TEST(InboundLimiter, AnEndingConnectionIsReadOnlyWithinItsAllowance) {
    InboundLimiter flooded = defaults();
    // 120 empty fragments spend the message bucket, and the 121st is refused.
    for (int i = 0; i < 120; ++i) ASSERT_FALSE(flooded.check_binary_fragment(0, t0));
    ASSERT_TRUE(flooded.check_binary_fragment(0, t0)) << "the flood is refused";
    JoinFragments unused;
    // The result says whether reading may go on: on the spent bucket it is false with the third
    // argument true or false, and 100 ms later the 12 refilled tokens make it true.
    EXPECT_FALSE(charge_while_ending(&flooded, unused, true, 0, t0)) << "and what follows it is not read";
    EXPECT_FALSE(charge_while_ending(&flooded, unused, false, 0, t0));
    EXPECT_TRUE(charge_while_ending(&flooded, unused, false, 0, t0 + 100ms)) << "a peer within its rate still is";

    // A peer displaced in the middle of a large transfer is read on as while relaying:
    // a message in frames of kilobytes costs one message and its bytes.
    InboundLimiter transferring = defaults();
    // The 255 fragments of 4 KiB cost nothing, two 1 MiB messages spend the byte allowance
    // exactly, and a one-byte message past it stops the reading.
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(charge_while_ending(&transferring, unused, true, 4096, t0)) << i;
    EXPECT_TRUE(charge_while_ending(&transferring, unused, false, 1048576, t0));
    EXPECT_TRUE(charge_while_ending(&transferring, unused, false, 1048576, t0));
    EXPECT_FALSE(charge_while_ending(&transferring, unused, false, 1, t0)) << "past the byte allowance";

    // With no limiter the same call counts small frames in before_join and stops after
    // kMaxSmallJoinFragments of them.
    JoinFragments before_join;
    int read = 0;
    while (read < 1000 && charge_while_ending(nullptr, before_join, false, 0, t0)) ++read;
    EXPECT_EQ(read, static_cast<int>(kMaxSmallJoinFragments)) << "before the join, the join's frames count";
}

}  // namespace
}  // namespace brimwick

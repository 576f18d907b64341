// Per-connection inbound limits: the binary size bound and two token buckets (messages
// and bytes) that share one refill clock. One limiter per session, used only by it:
// no lock, no atomic, no allocation on any check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/token_bucket.hpp"
#include "config/config.hpp"
#include "protocol/frame.hpp"

namespace brimwick {

// Which check refused, and so which WARN line the session writes.
enum class InboundRefusalKind : uint8_t { Oversized, RateLimited, TextFlooding, ControlFlooding };

struct InboundRefusal {
    InboundRefusalKind kind;
    ErrorCode code;
    std::string_view message;  // the error frame's message
    bool operator==(const InboundRefusal&) const = default;
};

InboundRefusal inbound_refusal(InboundRefusalKind kind);

// The WARN line's message for a refusal, e.g. "relay: closing rate-limited connection
// role=cli room=r conn=7". `bytes` (the message length) appears only in the oversized line.
std::string refusal_log_line(const InboundRefusal& refusal, Role role, std::string_view room_id,
                             uint64_t conn_id, uint64_t bytes);

// A continuation frame that leaves its message unfinished costs a message token when
// it carries fewer payload bytes than this. Client libraries cut a large message into
// frames of kilobytes, which stay free (their bytes are paid when the message
// completes, and the transport's bound on a message stops one that never does); a
// stream of empty or tiny frames is paid for frame by frame, like any other flood.
inline constexpr uint64_t kMinFreeFragmentBytes = 512;

// Before the join there is no limiter: the join is only measured by its size. Its
// frames are bounded here, the small ones by count, the others by the message bound.
inline constexpr uint32_t kMaxSmallJoinFragments = 16;

struct JoinFragments {
    uint32_t small = 0;  // small continuation frames of the join seen so far
};

// Notes one continuation frame of the join that leaves it unfinished; false once the
// join has come in more small frames than any client sends.
bool count_join_fragment(JoinFragments& seen, uint64_t length);

class InboundLimiter;

// After the relay has ended a connection it reads on only to notice the peer going.
// What arrives meanwhile is charged as while relaying (a message, or a continuation
// frame that leaves its message unfinished: `fragment`), without the size bound; before
// the join it counts against the join's small frames. A peer over its allowance is
// dropped at once instead of being read for the rest of the linger, while one within
// it, such as a peer displaced mid-transfer, still gets its Close. False when over.
bool charge_while_ending(InboundLimiter* limiter, JoinFragments& join, bool fragment, uint64_t length,
                         Instant now);

class InboundLimiter {
public:
    InboundLimiter(uint32_t messages_per_second, uint64_t bytes_per_second,
                   uint64_t max_binary_frame_bytes, Instant now);
    InboundLimiter(const LimitsConfig& limits, Instant now);
    explicit InboundLimiter(const LimitsConfig& limits);

    // Refills both buckets for the time since the last call, then takes one message
    // and `length` bytes if both are there. A refusal takes nothing.
    bool take_tokens(uint64_t length, Instant now);

    // Pass (nullopt) or the refusal, for a Binary, Text, or Ping/Pong message.
    std::optional<InboundRefusal> check_binary_message(uint64_t length, Instant now);
    std::optional<InboundRefusal> check_text_message(uint64_t length, Instant now);
    std::optional<InboundRefusal> check_control_message(uint64_t length, Instant now);
    // Pass or the refusal for a continuation frame of length `length` that leaves a
    // Binary or a Text message unfinished: a small one takes a message token (and no
    // bytes), refused as the message itself would be (rate-limited, text flooding).
    std::optional<InboundRefusal> check_binary_fragment(uint64_t length, Instant now);
    std::optional<InboundRefusal> check_text_fragment(uint64_t length, Instant now);
    std::optional<InboundRefusal> check_binary_message(uint64_t length);
    std::optional<InboundRefusal> check_text_message(uint64_t length);
    std::optional<InboundRefusal> check_control_message(uint64_t length);

    uint64_t max_frame() const { return max_frame_; }
    double message_tokens() const { return messages_.tokens; }
    double byte_tokens() const { return bytes_.tokens; }

private:
    // Each holds at most one second of its rate, so a rested peer's burst is bounded.
    TokenBucket messages_;
    TokenBucket bytes_;
    Instant last_refill_;  // of both buckets: one clock read and one subtraction per check
    uint64_t max_frame_;
};

}  // namespace brimwick

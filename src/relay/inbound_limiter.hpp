// Per-connection inbound limits: the binary size bound and two token buckets (messages
// and bytes) that share one refill clock. One limiter per session, used only by it:
// no lock, no atomic, no allocation on any check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "protocol/frame.hpp"
#include "relay/registry.hpp"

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

class InboundLimiter {
public:
    InboundLimiter(uint32_t messages_per_second, uint64_t bytes_per_second,
                   uint64_t max_binary_frame_bytes, Instant now);
    InboundLimiter(const LimitsConfig& limits, Instant now);
    explicit InboundLimiter(const LimitsConfig& limits);

    // Refills both buckets for the time since the last call, then takes one message
    // and `length` bytes if both are there. A refusal takes nothing.
    bool admit(uint64_t length, Instant now);

    // Pass (nullopt) or the refusal, for a Binary, Text, or Ping/Pong message.
    std::optional<InboundRefusal> check_binary_message(uint64_t length, Instant now);
    std::optional<InboundRefusal> check_text_message(uint64_t length, Instant now);
    std::optional<InboundRefusal> check_control_message(uint64_t length, Instant now);
    std::optional<InboundRefusal> check_binary_message(uint64_t length);
    std::optional<InboundRefusal> check_text_message(uint64_t length);
    std::optional<InboundRefusal> check_control_message(uint64_t length);

    uint64_t max_frame() const { return max_frame_; }
    double message_tokens() const { return message_tokens_; }
    double byte_tokens() const { return byte_tokens_; }

private:
    double message_tokens_;
    double byte_tokens_;
    double message_rate_;
    double byte_rate_;
    Instant last_refill_;
    uint64_t max_frame_;
};

}  // namespace brimwick

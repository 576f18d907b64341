/*
 * Judges each inbound frame of a joined session. Binary and text messages face a size bound first;
 * every check then goes through take_tokens, which refills the message and byte buckets from one
 * clock reading and charges both or neither. Small continuation frames cost a message token.
 * Before the join there is no limiter, and count_join_fragment bounds small frames by count
 * instead. A refusal maps to its error code through inbound_refusal and to a WARN line through
 * refusal_log_line.
 */
#include "session/inbound_limiter.hpp"

#include "protocol/error_messages.hpp"

#include <algorithm>

namespace brimwick {

// Only an oversized frame gets FrameTooLarge; rate limiting, text flooding and control flooding
// all share RateLimited and differ only in their log line.
InboundRefusal inbound_refusal(InboundRefusalKind kind) {
    if (kind == InboundRefusalKind::Oversized) {
        return {kind, ErrorCode::FrameTooLarge, error_message(ErrorCode::FrameTooLarge)};
    }
    return {kind, ErrorCode::RateLimited, error_message(ErrorCode::RateLimited)};
}

std::string refusal_log_line(const InboundRefusal& refusal, Role role, std::string_view room_id,
                             uint64_t conn_id, uint64_t bytes) {
    std::string line;
    switch (refusal.kind) {
        case InboundRefusalKind::Oversized: line = "relay: closing oversized inbound frame"; break;
        case InboundRefusalKind::RateLimited: line = "relay: closing rate-limited connection"; break;
        case InboundRefusalKind::TextFlooding: line = "relay: closing flooding text frames"; break;
        case InboundRefusalKind::ControlFlooding:
            line = "relay: closing flooding control frames";
            break;
    }
    line += " role=";
    line += wire_name(role);
    line += " room=";
    line += room_id;
    line += " conn=";
    line += std::to_string(conn_id);
    if (refusal.kind == InboundRefusalKind::Oversized) {
        line += " bytes=";
        line += std::to_string(bytes);
    }
    return line;
}

// Both buckets start full, each holding one second of its rate, so a new connection may burst that
// much at once.
InboundLimiter::InboundLimiter(uint32_t messages_per_second, uint64_t bytes_per_second,
                               uint64_t max_binary_frame_bytes, Instant now)
    : messages_(full_bucket(static_cast<double>(messages_per_second),
                            static_cast<double>(messages_per_second))),
      bytes_(full_bucket(static_cast<double>(bytes_per_second), static_cast<double>(bytes_per_second))),
      last_refill_(now),
      max_frame_(max_binary_frame_bytes) {}

InboundLimiter::InboundLimiter(const LimitsConfig& limits, Instant now)
    : InboundLimiter(limits.inbound_messages_per_second, limits.inbound_bytes_per_second,
                     limits.max_binary_frame_bytes, now) {}

InboundLimiter::InboundLimiter(const LimitsConfig& limits) : InboundLimiter(limits, Clock::now()) {}

bool InboundLimiter::take_tokens(uint64_t length, Instant now) {
    // Whole seconds plus the nanoseconds over them; an instant before the last refill
    // (possible only with a caller's own instants) refills nothing.
    const auto elapsed_ns = std::max<Clock::duration::rep>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_refill_).count());
    // For example, an elapsed_ns of 2'500'000'000 becomes 2.0 + 0.5 = 2.5 seconds.
    const double elapsed = static_cast<double>(elapsed_ns / 1'000'000'000) +
                           static_cast<double>(elapsed_ns % 1'000'000'000) / 1e9;
    // The clock moves on even when the check is refused, so the same span is never refilled twice.
    last_refill_ = now;

    refill(messages_, elapsed);
    refill(bytes_, elapsed);

    const double bytes = static_cast<double>(length);
    // Both buckets are checked before either is taken from, so a refusal leaves them as refilled.
    // A message costs one message token plus its length in byte tokens.
    if (!holds(messages_, 1.0) || !holds(bytes_, bytes)) return false;
    take(messages_, 1.0);
    take(bytes_, bytes);
    return true;
}

std::optional<InboundRefusal> InboundLimiter::check_binary_message(uint64_t length, Instant now) {
    // The size bound comes first, so an oversized message is refused without spending tokens.
    if (length > max_frame_) return inbound_refusal(InboundRefusalKind::Oversized);
    if (!take_tokens(length, now)) return inbound_refusal(InboundRefusalKind::RateLimited);
    return std::nullopt;
}

// A text message carries nothing the relay uses, so an overlong one is flooding too.
std::optional<InboundRefusal> InboundLimiter::check_text_message(uint64_t length, Instant now) {
    if (length > max_frame_ || !take_tokens(length, now)) {
        return inbound_refusal(InboundRefusalKind::TextFlooding);
    }
    return std::nullopt;
}

std::optional<InboundRefusal> InboundLimiter::check_control_message(uint64_t length, Instant now) {
    if (!take_tokens(length, now)) return inbound_refusal(InboundRefusalKind::ControlFlooding);
    return std::nullopt;
}

bool count_join_fragment(JoinFragments& seen, uint64_t length) {
    // Frames of 512 bytes or more are not counted; of the small ones, 16 pass and the 17th makes
    // this false.
    if (length >= kMinFreeFragmentBytes) return true;
    return ++seen.small <= kMaxSmallJoinFragments;
}

bool charge_while_ending(InboundLimiter* limiter, JoinFragments& join, bool fragment, uint64_t length,
                         Instant now) {
    // Before the join, a whole message is passed as length 0, so it too counts as a small frame.
    if (limiter == nullptr) return count_join_fragment(join, fragment ? length : 0);
    // No size bound here: a fragment of 512 bytes or more is free, a smaller one takes one message
    // token and no bytes, and a whole message pays its full charge.
    if (fragment) return length >= kMinFreeFragmentBytes || limiter->take_tokens(0, now);
    return limiter->take_tokens(length, now);
}

std::optional<InboundRefusal> InboundLimiter::check_binary_fragment(uint64_t length, Instant now) {
    if (length >= kMinFreeFragmentBytes || take_tokens(0, now)) return std::nullopt;
    return inbound_refusal(InboundRefusalKind::RateLimited);
}

std::optional<InboundRefusal> InboundLimiter::check_text_fragment(uint64_t length, Instant now) {
    if (length >= kMinFreeFragmentBytes || take_tokens(0, now)) return std::nullopt;
    return inbound_refusal(InboundRefusalKind::TextFlooding);
}

std::optional<InboundRefusal> InboundLimiter::check_binary_message(uint64_t length) {
    return check_binary_message(length, Clock::now());
}
std::optional<InboundRefusal> InboundLimiter::check_text_message(uint64_t length) {
    return check_text_message(length, Clock::now());
}
std::optional<InboundRefusal> InboundLimiter::check_control_message(uint64_t length) {
    return check_control_message(length, Clock::now());
}

}  // namespace brimwick

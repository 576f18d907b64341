#include "session/session_ending.hpp"

#include "log/log.hpp"
#include "log/log_sanitize.hpp"
#include "common/thread_tallies.hpp"
#include "protocol/error_messages.hpp"
#include "session/session.hpp"

namespace brimwick::session_detail {

namespace {

std::string rejected_line(const SessionIdentity& who, std::string_view room_text, std::string_view reason) {
    std::string line = "relay: rejected role=";
    line.append(wire_name(who.role)).append(" room=").append(room_text);
    line.append(" conn=").append(std::to_string(who.conn_id)).append(" reason=").append(reason);
    return line;
}

std::string describe_close(const SessionEnd& end) {
    if (!end.close_code) return "none";
    std::string text = "code=" + std::to_string(*end.close_code);
    // The reason is the peer's own text: escaped, so it cannot forge lines or reach
    // a terminal raw.
    if (!end.text.empty()) text.append(" reason=").append(sanitize_for_log(end.text));
    return text;
}

Farewell error_frame(ErrorCode code, std::string_view message) {
    return {.kind = Farewell::Kind::ErrorFrame, .error = code, .text = std::string(message)};
}

Farewell error_frame(ErrorCode code) {
    return error_frame(code, error_message(code));
}

// A Close the relay starts waits for the peer's answer; one that answers the peer's
// own, or follows an error frame, only gives the peer time to read it.
EndingPlan linger(std::string_view level, std::string line, Farewell farewell) {
    const bool handshake = farewell.kind == Farewell::Kind::Close;
    return {.level = level,
            .line = std::move(line),
            .farewell = std::move(farewell),
            .departure = Departure::Linger,
            .linger = handshake ? std::chrono::steady_clock::duration(kCloseHandshakeGrace)
                                : std::chrono::steady_clock::duration(kLingerAfterEnd)};
}

EndingPlan drop(std::string_view level = {}, std::string line = {}) {
    return {.level = level, .line = std::move(line), .departure = Departure::Drop};
}

// Before the join the relay names the connection by the room it asked for, and every
// ending is one "rejected" line.
EndingPlan plan_before_join(const SessionEnd& end, const SessionIdentity& who) {
    auto rejected = [&](std::string_view reason) { return rejected_line(who, who.room_id, reason); };
    switch (end.cause) {
        case EndCause::InvalidRoomId:
            // The room id is what failed the check, so it is escaped before it is logged.
            return linger(kLevelWarn,
                          rejected_line(who, sanitize_for_log(who.room_id), error_message(ErrorCode::InvalidRoomId)),
                          error_frame(ErrorCode::InvalidRoomId));
        case EndCause::JoinTimeout:
            return linger(kLevelWarn, rejected(error_message(ErrorCode::JoinTimeout)),
                          error_frame(ErrorCode::JoinTimeout));
        case EndCause::NotAJoin:
            return drop(kLevelWarn, rejected("initial frame was not binary join"));
        case EndCause::JoinTooLarge:
            return linger(kLevelWarn, rejected("initial binary frame exceeds size limit"),
                          error_frame(ErrorCode::FrameTooLarge));
        case EndCause::InvalidJoin:
            return linger(kLevelWarn, rejected(error_message(ErrorCode::InvalidJoin)),
                          error_frame(ErrorCode::InvalidJoin));
        case EndCause::JoinMismatch:
            return linger(kLevelWarn, rejected("join room/role mismatch " + end.text),
                          error_frame(ErrorCode::JoinRoomRoleMismatch));
        case EndCause::JoinRefused:
            return linger(kLevelWarn, rejected("room join failed: " + end.text), error_frame(end.error, end.text));
        case EndCause::JoinAcceptedUnsent: {
            EndingPlan plan = drop(kLevelWarn, rejected("failed to send join_accepted"));
            plan.leave_room_first = true;
            return plan;
        }
        case EndCause::PeerClosed:
            return linger(kLevelWarn, rejected("closed before join"),
                          {.kind = Farewell::Kind::CloseAnswer, .close_code = end.close_code});
        case EndCause::ProtocolViolation:
            return linger(kLevelWarn, rejected("websocket receive failed: " + end.text),
                          {.kind = Farewell::Kind::Close, .close_code = end.close_code});
        case EndCause::PeerGone:
            return drop(kLevelWarn, rejected(end.os_error ? "websocket receive failed: " + end.os_error.message()
                                                          : std::string("closed before join")));
        default:
            // A write that failed (what was staged for the peer cannot reach it), or a
            // relaying cause that cannot arise before the join: nothing more to say.
            return drop();
    }
}

EndingPlan plan_while_relaying(const SessionEnd& end, const SessionIdentity& who) {
    const std::string fields = session_fields(who);
    switch (end.cause) {
        case EndCause::PeerClosed:
            return linger(kLevelInfo, "relay: websocket close received " + fields + " close=" + describe_close(end),
                          {.kind = Farewell::Kind::CloseAnswer, .close_code = end.close_code});
        case EndCause::ProtocolViolation:
            return linger(kLevelWarn, "relay: websocket receive failed " + fields + " error=" + end.text,
                          {.kind = Farewell::Kind::Close, .close_code = end.close_code});
        case EndCause::PeerGone:
            if (!end.os_error) return drop();
            return drop(kLevelWarn, "relay: websocket receive failed " + fields + " error=" + end.os_error.message());
        case EndCause::WriteFailed:
            return drop(kLevelWarn, "relay: websocket send failed " + fields);
        case EndCause::PingUnsent:
            return drop();
        case EndCause::InboundRefused:
            return linger(kLevelWarn, end.text, error_frame(end.error));
        case EndCause::HeartbeatTimeout:
            return linger({}, {}, error_frame(ErrorCode::HeartbeatTimeout));
        case EndCause::OversizedOutbound:
            return linger(kLevelWarn, "relay: websocket send failed " + fields, {});
        case EndCause::Evicted: {
            const std::string_view reason = close_reason(end.evicted);
            return linger(
                kLevelWarn, "relay: closing evicted connection " + fields + " reason=" + std::string(reason),
                {.kind = Farewell::Kind::Close, .text = std::string(reason), .close_code = kCloseTryAgainLater});
        }
        case EndCause::OutboundClosed:
            return linger(kLevelWarn, "relay: outbound channel closed " + fields, {});
        case EndCause::Released:
            return linger({}, {}, {});
        default:
            // The join's causes cannot arise once joined; the lingering ones neither.
            return drop();
    }
}

}  // namespace

namespace {

// Indices into the session totals: the four inbound refusals, then heartbeat timeouts.
constexpr size_t kHeartbeatTimeoutTally = 4;

// A session ends on its connection's worker thread; counting per thread keeps an end
// from writing a cache line that every worker shares.
ThreadTallies<5>& ending_tallies() {
    static ThreadTallies<5> tallies;
    return tallies;
}

}  // namespace

void count_ending(const SessionEnd& end) {
    if (end.cause == EndCause::InboundRefused) ending_tallies().add(static_cast<size_t>(end.refused));
    if (end.cause == EndCause::HeartbeatTimeout) ending_tallies().add(kHeartbeatTimeoutTally);
}

EndingPlan plan_ending(const SessionEnd& end, Phase phase, const SessionIdentity& who) {
    switch (phase) {
        case Phase::Joining:
            return plan_before_join(end, who);
        case Phase::Relaying:
            return plan_while_relaying(end, who);
        case Phase::Ending:
            // Lingering is only reading to notice the peer go: whatever happens now
            // closes the socket without a word. A peer that floods meanwhile still
            // gets what this turn wrote for it.
            return end.cause == EndCause::FloodWhileEnding ? EndingPlan{.departure = Departure::SendThenDrop} : drop();
        case Phase::Closed:
            break;
    }
    return drop();
}

std::string session_fields(const SessionIdentity& who) {
    std::string text = "role=";
    text.append(wire_name(who.role)).append(" room=").append(who.room_id);
    text.append(" conn=").append(std::to_string(who.conn_id));
    return text;
}

std::string disconnected_line(const SessionIdentity& who, uint64_t duration_ms) {
    return "relay: " + std::string(wire_name(who.role)) + " disconnected room=" + std::string(who.room_id) +
           " conn=" + std::to_string(who.conn_id) + " duration_ms=" + std::to_string(duration_ms);
}

}  // namespace brimwick::session_detail

namespace brimwick {

SessionTotals session_totals() {
    using session_detail::ending_tallies;
    const auto sum = ending_tallies().sum();
    return SessionTotals{
        .oversized = sum[static_cast<size_t>(InboundRefusalKind::Oversized)],
        .rate_limited = sum[static_cast<size_t>(InboundRefusalKind::RateLimited)],
        .text_flooding = sum[static_cast<size_t>(InboundRefusalKind::TextFlooding)],
        .control_flooding = sum[static_cast<size_t>(InboundRefusalKind::ControlFlooding)],
        .heartbeat_timeouts = sum[session_detail::kHeartbeatTimeoutTally],
    };
}

}  // namespace brimwick

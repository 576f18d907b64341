/*
 * Checks plan_ending, which takes how a session ended, the phase it was in and who it was, and
 * returns an ending plan: a log level and line, the farewell for the peer, how the connection
 * departs and how long it lingers. The check helper compares one plan with one expected row, so
 * each test is a table of end causes for one phase: before the join, while relaying and while
 * lingering. Other tests look at the code and text the farewell carries, the escaping of a bad
 * room id, the disconnect line and the process-wide ending totals.
 */
#include "session/session_ending.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "session/session.hpp"

namespace brimwick::session_detail {
namespace {

using Kind = Farewell::Kind;
using std::chrono::steady_clock;

// One identity shared by every row, so each expected line carries role=cli room=room-1 conn=7.
const SessionIdentity kWho{Role::Cli, "room-1", 7};

// One expected row. linger defaults to zero and is compared only when the departure is Linger, so
// Drop and SendThenDrop rows can leave it out.
struct Expected {
    std::string_view level;  // empty: no line
    std::string line;
    Kind farewell;
    Departure departure;
    steady_clock::duration linger{};
};

// Besides level, line, farewell kind and departure, leave_room_first is not given in the rows but
// worked out here. It is true only for an unsent join_accepted in the Joining phase, so every
// other row also proves that its cause does not leave the room first.
void check(const char* name, const SessionEnd& end, Phase phase, const Expected& want) {
    SCOPED_TRACE(name);
    const EndingPlan plan = plan_ending(end, phase, kWho);
    EXPECT_EQ(plan.level, want.level);
    EXPECT_EQ(plan.line, want.line);
    EXPECT_EQ(plan.farewell.kind, want.farewell);
    EXPECT_EQ(plan.departure, want.departure);
    if (want.departure == Departure::Linger) {
        EXPECT_EQ(plan.linger, want.linger);
    }
    EXPECT_EQ(plan.leave_room_first, end.cause == EndCause::JoinAcceptedUnsent && phase == Phase::Joining);
}

// Every way a session ends before its join is one "rejected" line; the connection
// lingers after a frame for the peer and is dropped when there is nothing to tell it.
TEST(SessionEnding, BeforeTheJoin) {
    // Common prefix of each rejected line. The reason follows straight after "reason=", and some
    // causes append their own text to it.
    const std::string rejected = "relay: rejected role=cli room=room-1 conn=7 reason=";
    check("join timeout", {.cause = EndCause::JoinTimeout}, Phase::Joining,
          {kLevelWarn, rejected + "join timed out", Kind::ErrorFrame, Departure::Linger, kLingerAfterEnd});
    // A first frame that is not a join gets nothing back and is dropped at once instead of
    // lingering.
    check("not a join", {.cause = EndCause::NotAJoin}, Phase::Joining,
          {kLevelWarn, rejected + "initial frame was not binary join", Kind::None, Departure::Drop});
    check("too large", {.cause = EndCause::JoinTooLarge}, Phase::Joining,
          {kLevelWarn, rejected + "initial binary frame exceeds size limit", Kind::ErrorFrame, Departure::Linger,
           kLingerAfterEnd});
    check("invalid join", {.cause = EndCause::InvalidJoin}, Phase::Joining,
          {kLevelWarn, rejected + "initial binary frame was not valid join", Kind::ErrorFrame, Departure::Linger,
           kLingerAfterEnd});
    // The cause's text is appended after the fixed reason with one space between them.
    check("mismatch", {.cause = EndCause::JoinMismatch, .text = "joined_room=other joined_role=app"}, Phase::Joining,
          {kLevelWarn, rejected + "join room/role mismatch joined_room=other joined_role=app", Kind::ErrorFrame,
           Departure::Linger, kLingerAfterEnd});
    // The text follows "room join failed: ", while the error code travels in the farewell and is
    // checked in FarewellCarriesTheCodeAndText.
    check("refused",
          {.cause = EndCause::JoinRefused, .error = ErrorCode::AdmissionRejected, .text = "relay admission rejected"},
          Phase::Joining,
          {kLevelWarn, rejected + "room join failed: relay admission rejected", Kind::ErrorFrame, Departure::Linger,
           kLingerAfterEnd});
    // The only Joining row where the check helper expects leave_room_first to be true.
    check("join_accepted unsent", {.cause = EndCause::JoinAcceptedUnsent}, Phase::Joining,
          {kLevelWarn, rejected + "failed to send join_accepted", Kind::None, Departure::Drop});
    // A Close from the peer is answered with a CloseAnswer, which lingers for kLingerAfterEnd.
    check("peer's close", {.cause = EndCause::PeerClosed, .close_code = 1000}, Phase::Joining,
          {kLevelWarn, rejected + "closed before join", Kind::CloseAnswer, Departure::Linger, kLingerAfterEnd});
    // A violation makes the relay send a Close of its own, which lingers for kCloseHandshakeGrace
    // instead, and its text follows "websocket receive failed: ".
    check("violation", {.cause = EndCause::ProtocolViolation, .close_code = 1002, .text = "masked frame expected"},
          Phase::Joining,
          {kLevelWarn, rejected + "websocket receive failed: masked frame expected", Kind::Close, Departure::Linger,
           kCloseHandshakeGrace});
    // End of stream and a failed read are both PeerGone, and only os_error tells them apart.
    // Without it the reason is "closed before join", and neither case sends anything before the
    // drop.
    check("end of stream", {.cause = EndCause::PeerGone}, Phase::Joining,
          {kLevelWarn, rejected + "closed before join", Kind::None, Departure::Drop});
    // With os_error set, the system's message for ECONNRESET becomes the reason.
    check("read failed", {.cause = EndCause::PeerGone, .os_error = {ECONNRESET, boost::system::system_category()}},
          Phase::Joining,
          {kLevelWarn, rejected + "websocket receive failed: Connection reset by peer", Kind::None, Departure::Drop});
    // An empty level means no line is logged at all for a failed write before the join.
    check("write failed", {.cause = EndCause::WriteFailed}, Phase::Joining, {{}, "", Kind::None, Departure::Drop});
}

// Once joined, a line names the connection by its fields, and a Close the relay starts
// waits longer than one that answers the peer's.
TEST(SessionEnding, WhileRelaying) {
    // While relaying, the identity fields sit in the middle of the line and not after a "rejected"
    // prefix.
    const std::string fields = "role=cli room=room-1 conn=7";
    // The close reason is escaped for the log, so the newline in "bye\n" appears as a backslash
    // and n. The code is printed as close=code=1000.
    check("peer's close", {.cause = EndCause::PeerClosed, .close_code = 1000, .text = "bye\n"}, Phase::Relaying,
          {kLevelInfo, "relay: websocket close received " + fields + " close=code=1000 reason=bye\\n",
           Kind::CloseAnswer, Departure::Linger, kLingerAfterEnd});
    // With no close code, the line says close=none and the peer still gets a CloseAnswer.
    check("peer's close without code", {.cause = EndCause::PeerClosed}, Phase::Relaying,
          {kLevelInfo, "relay: websocket close received " + fields + " close=none", Kind::CloseAnswer,
           Departure::Linger, kLingerAfterEnd});
    // In this phase the violation text follows " error=" after the fields, not a colon as during
    // the join.
    check("violation", {.cause = EndCause::ProtocolViolation, .close_code = 1007, .text = "invalid utf-8"},
          Phase::Relaying,
          {kLevelWarn, "relay: websocket receive failed " + fields + " error=invalid utf-8", Kind::Close,
           Departure::Linger, kCloseHandshakeGrace});
    // A plain end of stream while relaying is silent, unlike during the join, where it logs
    // "closed before join".
    check("end of stream", {.cause = EndCause::PeerGone}, Phase::Relaying, {{}, "", Kind::None, Departure::Drop});
    check("read failed", {.cause = EndCause::PeerGone, .os_error = {ECONNRESET, boost::system::system_category()}},
          Phase::Relaying,
          {kLevelWarn, "relay: websocket receive failed " + fields + " error=Connection reset by peer", Kind::None,
           Departure::Drop});
    // A failed send logs a warning with only the fields and no error text, and drops the socket.
    check("write failed", {.cause = EndCause::WriteFailed}, Phase::Relaying,
          {kLevelWarn, "relay: websocket send failed " + fields, Kind::None, Departure::Drop});
    // A ping that could not be sent ends the session without a line or a farewell.
    check("ping unsent", {.cause = EndCause::PingUnsent}, Phase::Relaying, {{}, "", Kind::None, Departure::Drop});
    // An inbound refusal's text is logged unchanged as the whole line, with no prefix or fields
    // added.
    check("inbound refused",
          {.cause = EndCause::InboundRefused, .error = ErrorCode::RateLimited, .text = "limiter line"}, Phase::Relaying,
          {kLevelWarn, "limiter line", Kind::ErrorFrame, Departure::Linger, kLingerAfterEnd});
    // A heartbeat timeout logs nothing here but still sends an error frame. The frame's code and
    // text are checked further down.
    check("heartbeat timeout", {.cause = EndCause::HeartbeatTimeout}, Phase::Relaying,
          {{}, "", Kind::ErrorFrame, Departure::Linger, kLingerAfterEnd});
    // An oversized outbound message logs like a failed send, but lingers instead of dropping.
    check("oversized outbound", {.cause = EndCause::OversizedOutbound}, Phase::Relaying,
          {kLevelWarn, "relay: websocket send failed " + fields, Kind::None, Departure::Linger, kLingerAfterEnd});
    // The eviction reason appears in the line as "replaced retryable". Because the relay starts
    // the Close, the wait is kCloseHandshakeGrace.
    check("evicted", {.cause = EndCause::Evicted, .evicted = EvictReason::Replaced}, Phase::Relaying,
          {kLevelWarn, "relay: closing evicted connection " + fields + " reason=replaced retryable", Kind::Close,
           Departure::Linger, kCloseHandshakeGrace});
    // A closed outbound channel logs a warning but sends no farewell and still lingers.
    check("outbound closed", {.cause = EndCause::OutboundClosed}, Phase::Relaying,
          {kLevelWarn, "relay: outbound channel closed " + fields, Kind::None, Departure::Linger, kLingerAfterEnd});
    // A released session ends without a line or a farewell, yet still lingers for kLingerAfterEnd.
    check("released", {.cause = EndCause::Released}, Phase::Relaying,
          {{}, "", Kind::None, Departure::Linger, kLingerAfterEnd});
}

// While lingering nothing is said or sent: the socket is closed, after what the turn
// staged only when the peer flooded.
TEST(SessionEnding, WhileLingering) {
    // In the Ending phase every row has no line and no farewell; only the departure differs.
    check("peer's close", {.cause = EndCause::PeerClosed, .close_code = 1000}, Phase::Ending,
          {{}, "", Kind::None, Departure::Drop});
    check("violation", {.cause = EndCause::ProtocolViolation, .close_code = 1002, .text = "x"}, Phase::Ending,
          {{}, "", Kind::None, Departure::Drop});
    check("read failed", {.cause = EndCause::PeerGone, .os_error = {ECONNRESET, boost::system::system_category()}},
          Phase::Ending, {{}, "", Kind::None, Departure::Drop});
    check("write failed", {.cause = EndCause::WriteFailed}, Phase::Ending, {{}, "", Kind::None, Departure::Drop});
    // Of the Ending causes shown, only a flood sends what was staged before the drop; every other
    // row drops at once.
    check("flood", {.cause = EndCause::FloodWhileEnding}, Phase::Ending, {{}, "", Kind::None, Departure::SendThenDrop});
    // The linger running out simply drops the connection.
    check("linger over", {.cause = EndCause::LingerOver}, Phase::Ending, {{}, "", Kind::None, Departure::Drop});
}

// What the peer is told last: the frame's code and text, or the Close's code and reason.
TEST(SessionEnding, FarewellCarriesTheCodeAndText) {
    // A refused join passes the caller's error code and text unchanged into the farewell.
    const EndingPlan refused = plan_ending(
        {.cause = EndCause::JoinRefused, .error = ErrorCode::AdmissionRejected, .text = "relay admission rejected"},
        Phase::Joining, kWho);
    EXPECT_EQ(refused.farewell.error, ErrorCode::AdmissionRejected);
    EXPECT_EQ(refused.farewell.text, "relay admission rejected");

    // A heartbeat timeout is given no text or code in the SessionEnd; the plan supplies both
    // itself.
    const EndingPlan timeout = plan_ending({.cause = EndCause::HeartbeatTimeout}, Phase::Relaying, kWho);
    EXPECT_EQ(timeout.farewell.error, ErrorCode::HeartbeatTimeout);
    EXPECT_EQ(timeout.farewell.text, "client heartbeat timeout");

    // A slow-consumer eviction becomes a Close with code 1013, and its reason names the eviction
    // with the word "retryable".
    const EndingPlan slow =
        plan_ending({.cause = EndCause::Evicted, .evicted = EvictReason::SlowConsumer}, Phase::Relaying, kWho);
    EXPECT_EQ(slow.farewell.close_code, std::optional<uint16_t>(1013));
    EXPECT_EQ(slow.farewell.text, "slow_consumer retryable");

    const EndingPlan answer = plan_ending({.cause = EndCause::PeerClosed}, Phase::Relaying, kWho);
    EXPECT_EQ(answer.farewell.close_code,
              std::nullopt);  // a Close without code is answered without one
    EXPECT_EQ(answer.farewell.text, "");

    // The violation's own close code, 1009 here, goes into the Close unchanged.
    const EndingPlan violation = plan_ending(
        {.cause = EndCause::ProtocolViolation, .close_code = 1009, .text = "too big"}, Phase::Relaying, kWho);
    EXPECT_EQ(violation.farewell.close_code, std::optional<uint16_t>(1009));
    EXPECT_EQ(violation.farewell.text, "");  // the violation is for the log, not the peer
}

// The room id failed its check, so it reaches the log escaped.
TEST(SessionEnding, InvalidRoomIdIsEscaped) {
    // The room id contains a newline, and the line shows it as a backslash and n. The farewell
    // still carries InvalidRoomId.
    const SessionIdentity who{Role::App, "bad\nroom", 3};
    const EndingPlan plan = plan_ending({.cause = EndCause::InvalidRoomId}, Phase::Joining, who);
    EXPECT_EQ(plan.line, "relay: rejected role=app room=bad\\nroom conn=3 reason=invalid room_id");
    EXPECT_EQ(plan.farewell.kind, Kind::ErrorFrame);
    EXPECT_EQ(plan.farewell.error, ErrorCode::InvalidRoomId);
    EXPECT_EQ(plan.departure, Departure::Linger);
}

TEST(SessionEnding, DisconnectedLine) {
    // The duration is printed as given after duration_ms=, and the role comes before the word
    // "disconnected" instead of as role=.
    EXPECT_EQ(disconnected_line(kWho, 1234), "relay: cli disconnected room=room-1 conn=7 duration_ms=1234");
}

}  // namespace
}  // namespace brimwick::session_detail

namespace brimwick::session_detail {
namespace {

// The endings operators watch are added up; every other ending leaves the totals alone.
TEST(SessionTotals, CountTheWatchedEndings) {
    // Totals are read before and after and only the differences are compared, so counts left by
    // earlier tests in the same process do not matter.
    const SessionTotals before = session_totals();
    count_ending({.cause = EndCause::InboundRefused, .refused = InboundRefusalKind::RateLimited});
    count_ending({.cause = EndCause::InboundRefused, .refused = InboundRefusalKind::Oversized});
    count_ending({.cause = EndCause::InboundRefused, .refused = InboundRefusalKind::ControlFlooding});
    count_ending({.cause = EndCause::InboundRefused, .refused = InboundRefusalKind::TextFlooding});
    count_ending({.cause = EndCause::HeartbeatTimeout});
    // PeerGone and the slow-consumer eviction count no watched ending. If either fed one of the
    // five checked totals, that difference would be 2 instead of 1.
    count_ending({.cause = EndCause::PeerGone});
    count_ending({.cause = EndCause::Evicted, .evicted = EvictReason::SlowConsumer});
    const SessionTotals after = session_totals();
    EXPECT_EQ(after.rate_limited - before.rate_limited, 1u);
    EXPECT_EQ(after.oversized - before.oversized, 1u);
    EXPECT_EQ(after.control_flooding - before.control_flooding, 1u);
    EXPECT_EQ(after.text_flooding - before.text_flooding, 1u);
    EXPECT_EQ(after.heartbeat_timeouts - before.heartbeat_timeouts, 1u);
}

}  // namespace
}  // namespace brimwick::session_detail

// How a relay session ends: every path that ends one names why in a SessionEnd, and
// plan_ending turns that, with the phase the session is in, into everything the end
// entails (its log line, the last frame the peer gets, how long the socket lingers).
// Pure: no sockets and no registry here, so the whole table is tested without a peer.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frame.hpp"
#include "rooms/registry.hpp"
#include "session/inbound_limiter.hpp"

namespace brimwick::session_detail {

using namespace std::chrono_literals;

enum class Phase : uint8_t { Joining, Relaying, Ending, Closed };

// After the relay has finished with a connection it stops sending and gives the
// peer this long to read what was sent before the socket is closed.
inline constexpr auto kLingerAfterEnd = 1s;
// How long a Close the relay sent may wait for the peer's answer.
inline constexpr auto kCloseHandshakeGrace = 2s;
inline constexpr uint16_t kCloseTryAgainLater = 1013;

enum class EndCause : uint8_t {
    // Before the join: what the peer sent (or did not send in time) is not a join
    // this relay takes.
    InvalidRoomId,
    JoinTimeout,
    NotAJoin,  // the first message is not binary
    JoinTooLarge,
    InvalidJoin,
    JoinMismatch,        // `text`: what the join named instead
    JoinRefused,         // the registry's refusal: `error` and `text`
    JoinAcceptedUnsent,  // joined the room, but join_accepted could not be written
    // In any phase: the peer or its connection.
    PeerClosed,         // its Close: `close_code` and `text` (its reason)
    ProtocolViolation,  // `close_code` answers it, `text` says what it was
    PeerGone,           // end of stream, or the read failed with `os_error`
    WriteFailed,        // the socket refused bytes, or took none of them for too long
    // While relaying: the relay's own decisions.
    InboundRefused,  // over an inbound limit: `error`, and `text` the limiter's line
    HeartbeatTimeout,
    PingUnsent,         // the heartbeat's Ping could not be written
    OversizedOutbound,  // a queued frame too large to send
    Evicted,            // `evicted` says why
    OutboundClosed,
    Released,  // the registry let go of this peer without a reason
    // While lingering.
    FloodWhileEnding,
    LingerOver,
};

// Why a session ends, and the facts its log line and last frame are made of. Built
// only when a session ends, never per frame.
struct SessionEnd {
    EndCause cause;
    ErrorCode error{};
    std::optional<uint16_t> close_code{};
    std::string text{};
    boost::system::error_code os_error{};
    EvictReason evicted{};
    InboundRefusalKind refused{};  // InboundRefused: which limit
};

// Who a log line is about.
struct SessionIdentity {
    Role role;
    std::string_view room_id;
    uint64_t conn_id;
};

// The last thing the relay writes to the peer, if anything.
struct Farewell {
    enum class Kind : uint8_t {
        None,
        ErrorFrame,
        Close,        // the relay starts the closing handshake
        CloseAnswer,  // the relay answers the peer's Close with its code
    };
    Kind kind = Kind::None;
    ErrorCode error{};                     // ErrorFrame
    std::string text{};                    // ErrorFrame: its message; Close: its reason
    std::optional<uint16_t> close_code{};  // CloseAnswer: none when the peer's Close had none
};

enum class Departure : uint8_t {
    Linger,        // stop sending once written; read on until the peer goes or the linger is over
    Drop,          // close the socket now; what is unsent is lost
    SendThenDrop,  // write what this turn staged, as far as the socket takes it, then close
};

struct EndingPlan {
    std::string_view level{};  // kLevelInfo or kLevelWarn; empty: no line of its own
    std::string line{};
    Farewell farewell{};
    Departure departure = Departure::Drop;
    std::chrono::steady_clock::duration linger{};  // with Departure::Linger
    // Joined the room before relaying began: the room is left before the line.
    bool leave_room_first = false;
};

// What ending for `end` means in `phase`. A joined session (Relaying) also leaves its
// room and writes its disconnected line; that part is the same for every cause.
EndingPlan plan_ending(const SessionEnd& end, Phase phase, const SessionIdentity& who);

// Adds the ending to the process's session totals (see session_totals()).
void count_ending(const SessionEnd& end);

// "role=cli room=r conn=7", how a session names itself in its lines.
std::string session_fields(const SessionIdentity& who);

// The line every joined session ends with.
std::string disconnected_line(const SessionIdentity& who, uint64_t duration_ms);

}  // namespace brimwick::session_detail

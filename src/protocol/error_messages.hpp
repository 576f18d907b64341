// The message text that goes with each error code in the relay's own error frames.
#pragma once

#include <string_view>

#include "protocol/frame.hpp"

namespace brimwick {

// Gives the text the relay puts beside each code in its own error frames. The switch has a case
// for each of the thirteen enumerators.
constexpr std::string_view error_message(ErrorCode code) {
    switch (code) {
        case ErrorCode::InvalidRoomId: return "invalid room_id";
        case ErrorCode::ServerAtCapacity: return "server at connection limit";
        case ErrorCode::JoinTimeout: return "join timed out";
        case ErrorCode::FrameTooLarge: return "binary frame exceeds size limit";
        case ErrorCode::InvalidJoin: return "initial binary frame was not valid join";
        case ErrorCode::JoinRoomRoleMismatch: return "join room/role mismatch";
        case ErrorCode::PeerNotRegistered: return "cli not registered";
        case ErrorCode::AdmissionRejected: return "relay admission rejected";
        case ErrorCode::JoinNotificationFailed: return "join notification undeliverable";
        case ErrorCode::HeartbeatTimeout: return "client heartbeat timeout";
        case ErrorCode::RateLimited: return "inbound rate limit exceeded";
        case ErrorCode::RoomExpired: return "room expired";
        case ErrorCode::AppSessionTaken: return "another app already owns this session";
    }
    // Reached only for a value outside the enumerators, such as a cast from an out-of-range
    // integer; it yields empty text.
    return "";
}

}  // namespace brimwick

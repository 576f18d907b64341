// The relay's frame vocabulary: ten variants, four enumerations. Plain values that
// own their strings; fixed-length arrays are held inline. Knows nothing of bytes on
// the wire (see codec.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimwick {

// Each enumerator's value is its index into kRoleNames, so wire_name(Role::App) is "app";
// reordering either one changes the wire form.
enum class Role : uint8_t { Cli, App };
enum class Direction : uint8_t { CliToApp, AppToCli };
enum class AppJoinIntent : uint8_t { Resume, Takeover };
// The order must match kErrorCodeNames. The decoder turns a matched name or position into a code
// with static_cast of that index.
enum class ErrorCode : uint8_t {
    InvalidRoomId,
    ServerAtCapacity,
    JoinTimeout,
    FrameTooLarge,
    InvalidJoin,
    JoinRoomRoleMismatch,
    PeerNotRegistered,
    AdmissionRejected,
    JoinNotificationFailed,
    HeartbeatTimeout,
    RateLimited,
    RoomExpired,
    AppSessionTaken,
};

using Bytes32 = std::array<uint8_t, 32>;
using Bytes12 = std::array<uint8_t, 12>;

// A body sent as an array may stop early, so the fields it leaves out keep these defaults:
// supports_join_accepted false and app_join_intent Resume. An absent optional key is written as
// nil.
struct Join {
    std::string room_id;
    Role role{};
    Bytes32 device_pubkey{};
    std::optional<Bytes32> pairing_token_proof;
    std::optional<Bytes32> relay_admission;
    std::optional<Bytes32> connection_salt;
    bool supports_join_accepted = false;
    AppJoinIntent app_join_intent = AppJoinIntent::Resume;
    bool operator==(const Join&) const = default;
};
struct JoinAccepted {
    bool operator==(const JoinAccepted&) const = default;
};
struct PeerJoined {
    Role role{};
    Bytes32 device_pubkey{};
    std::optional<Bytes32> pairing_token_proof;
    std::optional<Bytes32> connection_salt;
    bool operator==(const PeerJoined&) const = default;
};
struct PeerLeft {
    Role role{};
    bool operator==(const PeerLeft&) const = default;
};
// An empty ciphertext is encoded as an empty array; any other is encoded as bin.
struct Data {
    std::string room_id;
    Direction direction{};
    uint64_t seq = 0;
    Bytes12 nonce{};
    std::vector<uint8_t> ciphertext;
    bool operator==(const Data&) const = default;
};
struct Ack {
    std::string room_id;
    Direction direction{};
    uint64_t seq = 0;
    bool operator==(const Ack&) const = default;
};
struct Evicted {
    bool operator==(const Evicted&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
// An absent code drops its key on encode. On decode, a well-formed code this build does not know
// also leaves it absent.
struct Error {
    std::string message;
    std::optional<ErrorCode> code;
    bool operator==(const Error&) const = default;
};

// Alternative order is the variant index on the wire.
using OuterFrame =
    std::variant<Join, JoinAccepted, PeerJoined, PeerLeft, Data, Ack, Evicted, Ping, Pong, Error>;

// Ten names in the variant's alternative order; the decoder checks statically that the count
// matches.
inline constexpr std::array<std::string_view, 10> kVariantNames = {
    "join", "join_accepted", "peer_joined", "peer_left", "data",
    "ack",  "evicted",       "ping",        "pong",      "error"};
inline constexpr std::array<std::string_view, 2> kRoleNames = {"cli", "app"};
inline constexpr std::array<std::string_view, 2> kDirectionNames = {"cli_to_app", "app_to_cli"};
inline constexpr std::array<std::string_view, 2> kAppJoinIntentNames = {"resume", "takeover"};
inline constexpr std::array<std::string_view, 13> kErrorCodeNames = {
    "invalid_room_id",          "server_at_capacity",   "join_timeout",
    "frame_too_large",          "invalid_join",         "join_room_role_mismatch",
    "peer_not_registered",      "admission_rejected",   "join_notification_failed",
    "heartbeat_timeout",        "rate_limited",         "room_expired",
    "app_session_taken"};

// Each overload indexes its names table by the enum's value, e.g. wire_name(Direction::AppToCli)
// is "app_to_cli".
constexpr std::string_view wire_name(Role r) { return kRoleNames[static_cast<size_t>(r)]; }
constexpr std::string_view wire_name(Direction d) {
    return kDirectionNames[static_cast<size_t>(d)];
}
constexpr std::string_view wire_name(AppJoinIntent i) {
    return kAppJoinIntentNames[static_cast<size_t>(i)];
}
constexpr std::string_view wire_name(ErrorCode c) {
    return kErrorCodeNames[static_cast<size_t>(c)];
}
constexpr Role other_role(Role r) { return r == Role::Cli ? Role::App : Role::Cli; }

// Parses exactly "cli" or "app".
constexpr std::optional<Role> parse_role(std::string_view text) {
    // The comparison is case-sensitive, so "App" gives nullopt.
    if (text == kRoleNames[0]) return Role::Cli;
    if (text == kRoleNames[1]) return Role::App;
    return std::nullopt;
}

}  // namespace brimwick

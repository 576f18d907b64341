// Admission of relay connections on /ws: the query, the handshake checks, the
// connection limits. Decides nothing about rooms; the relay session does that.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/http/message.hpp>

#include "admission/connection_limits.hpp"
#include "common/http_reply.hpp"
#include "config/config.hpp"
#include "protocol/frame.hpp"

namespace brimwick {

// What an admitted request carries into the upgrade and the session.
struct WsAdmission {
    ConnectionGuard guard;
    std::string room_id;
    Role role;
};

// Why /ws refused an upgrade, in the order the checks run.
enum class WsRefusal : uint8_t {
    InvalidQuery,
    MethodNotGet,
    NoConnectionUpgrade,
    NoUpgradeWebsocket,
    UnsupportedVersion,
    MissingKey,
    CannotUpgrade,
    GlobalLimit,
    PerAddressLimit,
};
inline constexpr size_t kWsRefusalKinds = 9;

// Refusals of this process since it started, indexed by WsRefusal; for metrics.
std::array<uint64_t, kWsRefusalKinds> ws_refusal_totals();

// A refusal to answer as plain HTTP, or an admission holding a counted slot.
// `can_upgrade` is false when the connection cannot switch protocols.
std::variant<HttpReply, WsAdmission> ws_handler(const ConnectionCounters& counters,
                                                const LimitsConfig& limits,
                                                const boost::beast::http::request_header<>& request,
                                                const IpAddress& peer, bool can_upgrade);

}  // namespace brimwick

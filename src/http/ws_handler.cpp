/*
 * Decides whether a /ws request may become a WebSocket session. The query string is parsed first,
 * then the opening-handshake headers are checked, then a connection slot is taken against the
 * global and per-address limits. The first step that fails yields a plain-text refusal. Each
 * refusal is tallied per thread, and ws_refusal_totals sums those tallies. A success packs the
 * acquired guard, the room id and the role into a WsAdmission, and the caller performs the upgrade
 * with it.
 */
#include "http/ws_handler.hpp"

#include <boost/beast/http/field.hpp>

#include "common/thread_tallies.hpp"
#include "http/ws_query.hpp"

namespace brimwick {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kQueryRefusal = "Failed to deserialize query string: ";

HttpReply text_reply(unsigned status, std::string body) {
    return HttpReply{status, kContentTypeText, std::move(body), {}};
}

// Folds only A-Z, so other bytes must match exactly and no locale is involved. Different lengths
// fail at once.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Strips only spaces and tabs at both ends. A value made only of those becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// True when the comma-separated header value lists `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
    // Example: "keep-alive, Upgrade" gives "keep-alive", then " Upgrade", which trims to a match
    // for "upgrade". An empty or absent header lists nothing.
    while (!value.empty()) {
        auto comma = value.find(',');
        if (ascii_iequals(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The WebSocket opening handshake, checked in this order; nullopt when it is valid.
std::optional<WsRefusal> check_handshake(const http::request_header<>& request, bool can_upgrade) {
    if (request.method() != http::verb::get) return WsRefusal::MethodNotGet;
    if (!has_token(request[http::field::connection], "upgrade")) return WsRefusal::NoConnectionUpgrade;
    if (!ascii_iequals(trim(request[http::field::upgrade]), "websocket")) return WsRefusal::NoUpgradeWebsocket;
    // Compared exactly after trimming, so "13" passes but a list such as "13, 8" is refused.
    if (trim(request[http::field::sec_websocket_version]) != "13") return WsRefusal::UnsupportedVersion;
    if (request.find(http::field::sec_websocket_key) == request.end()) return WsRefusal::MissingKey;
    // Tested after the headers, so a request that is both malformed and not upgradable gets the
    // header's 400 rather than 426.
    if (!can_upgrade) return WsRefusal::CannotUpgrade;
    return std::nullopt;
}

// Refusals are rare and come from any worker; per-thread counts keep a flood of bad
// requests from making every worker write one shared line.
ThreadTallies<kWsRefusalKinds>& refusal_tallies() {
    static ThreadTallies<kWsRefusalKinds> tallies;
    return tallies;
}

// The answer to each refusal; `detail` is the query parser's reason.
HttpReply refuse(WsRefusal refusal, std::string_view detail = {}) {
    // Counted once per refusal, indexed by the enum's value, before the reply is built.
    refusal_tallies().add(static_cast<size_t>(refusal));
    switch (refusal) {
        case WsRefusal::InvalidQuery: return text_reply(400, std::string(kQueryRefusal).append(detail));
        case WsRefusal::MethodNotGet: return text_reply(405, "Request method must be `GET`");
        case WsRefusal::NoConnectionUpgrade: return text_reply(400, "Connection header did not include 'upgrade'");
        case WsRefusal::NoUpgradeWebsocket: return text_reply(400, "`Upgrade` header did not include 'websocket'");
        case WsRefusal::UnsupportedVersion:
            return text_reply(400, "`Sec-WebSocket-Version` header did not include '13'");
        case WsRefusal::MissingKey: return text_reply(400, "`Sec-WebSocket-Key` header missing");
        case WsRefusal::CannotUpgrade:
            return text_reply(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
        case WsRefusal::GlobalLimit: return text_reply(503, "server at connection limit");
        case WsRefusal::PerAddressLimit: return text_reply(429, "too many active websocket connections from this IP");
    }
    // Reached only for a value outside the enumerators handled above.
    return text_reply(400, "");
}

}  // namespace

std::variant<HttpReply, WsAdmission> ws_handler(const ConnectionCounters& counters,
                                                const LimitsConfig& limits,
                                                const http::request_header<>& request,
                                                const IpAddress& peer, bool can_upgrade) {
    std::string_view target = request.target();
    auto question = target.find('?');
    std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    auto parsed = parse_ws_query(query);
    // The query is judged before any header, so a bad query wins over every handshake fault.
    if (!parsed) return refuse(WsRefusal::InvalidQuery, parsed.error());

    if (auto refusal = check_handshake(request, can_upgrade)) return refuse(*refusal);

    // Acquired only after all checks pass, so a refused request never takes a slot.
    auto guard = try_acquire_connection(counters.active, counters.per_address,
                                        limits.max_concurrent_connections, limits.max_connections_per_ip, peer);
    if (!guard) {
        return refuse(guard.error() == ConnectionLimitError::Global ? WsRefusal::GlobalLimit
                                                                    : WsRefusal::PerAddressLimit);
    }
    // The guard is moved into the admission rather than dropped here, so its slot goes with the
    // admission.
    return WsAdmission{std::move(guard).value(), std::move(parsed->room_id), parsed->role};
}

// Each call sums every thread's tallies as they stand, one total per refusal kind.
std::array<uint64_t, kWsRefusalKinds> ws_refusal_totals() { return refusal_tallies().sum(); }

}  // namespace brimwick

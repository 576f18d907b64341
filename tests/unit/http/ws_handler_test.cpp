/*
 * Drives ws_handler through each way an upgrade request can be refused and checks the reply status
 * and the per-kind tally from ws_refusal_totals. upgrade_request supplies a well-formed request.
 * Each case spoils one part of it or tightens the limits. Each case also gets a fresh
 * ConnectionCounters, so its active count is independent of the others. ws_refusal_totals takes no
 * counters, so each check compares snapshots taken just before and after the call rather than
 * absolute values.
 */
#include "http/ws_handler.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace brimwick {
namespace {

namespace http = boost::beast::http;

// Builds a GET HTTP/1.1 request that carries every header a WebSocket upgrade needs. A case that
// then changes one field triggers exactly one refusal.
http::request_header<> upgrade_request(std::string target) {
    http::request_header<> request;
    request.method(http::verb::get);
    request.target(target);
    request.version(11);
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    return request;
}

// Each refusal answers as before and is counted under its own kind, once.
TEST(WsHandler, EveryRefusalIsCountedByKind) {
    const auto address = boost::asio::ip::make_address("127.0.0.1");
    const std::string good = "/ws?room_id=r&role=cli";
    // The defaulted members let a case pass every limit check unless it sets its own. GlobalLimit
    // sets max_total to 0. PerAddressLimit sets the per-address limit to 1 and admits one
    // connection from the same address first.
    const struct {
        WsRefusal kind;
        unsigned status;
        std::function<void(http::request_header<>&)> spoil;
        uint64_t max_total = 10;
        uint64_t max_per_ip = 10;
        bool can_upgrade = true;
        bool one_already_admitted = false;
    } cases[] = {
        {WsRefusal::InvalidQuery, 400, [](auto& r) { r.target("/ws?role=cli"); }},
        {WsRefusal::MethodNotGet, 405, [](auto& r) { r.method(http::verb::post); }},
        {WsRefusal::NoConnectionUpgrade, 400, [](auto& r) { r.set(http::field::connection, "close"); }},
        {WsRefusal::NoUpgradeWebsocket, 400, [](auto& r) { r.set(http::field::upgrade, "h2c"); }},
        {WsRefusal::UnsupportedVersion, 400, [](auto& r) { r.set(http::field::sec_websocket_version, "8"); }},
        {WsRefusal::MissingKey, 400, [](auto& r) { r.erase(http::field::sec_websocket_key); }},
        {WsRefusal::CannotUpgrade, 426, [](auto&) {}, 10, 10, false},
        {WsRefusal::GlobalLimit, 503, [](auto&) {}, 0, 10},
        {WsRefusal::PerAddressLimit, 429, [](auto&) {}, 10, 1, true, true},
    };
    for (const auto& c : cases) {
        // The refusal kind's enum value is also its index into the totals array. Exactly that slot
        // should grow by one, and every other slot should stay unchanged.
        const auto index = static_cast<size_t>(c.kind);
        ConnectionCounters counters{std::make_shared<std::atomic<uint64_t>>(0),
                                    std::make_shared<ConnectionsPerAddress>()};
        LimitsConfig limits;
        limits.max_concurrent_connections = c.max_total;
        limits.max_connections_per_ip = c.max_per_ip;
        std::optional<ConnectionGuard> held;
        if (c.one_already_admitted) {
            auto first = ws_handler(counters, limits, upgrade_request(good), address, true);
            ASSERT_TRUE(std::holds_alternative<WsAdmission>(first));
            // Keeps the first admission's guard alive, so its slot stays counted while the second
            // request from the same address is refused.
            held.emplace(std::move(std::get<WsAdmission>(first).guard));
        }
        auto request = upgrade_request(good);
        c.spoil(request);
        const auto before = ws_refusal_totals();
        auto answer = ws_handler(counters, limits, request, address, c.can_upgrade);
        const auto after = ws_refusal_totals();
        ASSERT_TRUE(std::holds_alternative<HttpReply>(answer)) << index;
        EXPECT_EQ(std::get<HttpReply>(answer).status, c.status) << index;
        for (size_t k = 0; k < kWsRefusalKinds; ++k) {
            EXPECT_EQ(after[k] - before[k], k == index ? 1u : 0u) << "case " << index << ", kind " << k;
        }
        EXPECT_EQ(counters.active->load(), held ? 1u : 0u) << "a refusal holds no slot";
    }

    // With default limits and an unspoiled request, the handler admits the connection, and no
    // refusal kind should move.
    ConnectionCounters counters{std::make_shared<std::atomic<uint64_t>>(0), std::make_shared<ConnectionsPerAddress>()};
    const auto before = ws_refusal_totals();
    auto admitted = ws_handler(counters, LimitsConfig{}, upgrade_request(good), address, true);
    EXPECT_TRUE(std::holds_alternative<WsAdmission>(admitted));
    EXPECT_EQ(ws_refusal_totals(), before) << "an admission is no refusal";
}

}  // namespace
}  // namespace brimwick

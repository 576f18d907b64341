/*
 * Checks that parse_relay_url turns accepted URLs into the whole expected RelayUrl (TLS flag,
 * host, port and path), and refuses every unusable string with a non-empty error message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe/relay_url.hpp"

namespace brimwick {
namespace {

TEST(RelayUrl, ReadsSchemeHostPortAndPath) {
    struct Case {
        std::string text;
        RelayUrl expected;
    };
    // Without a port, wss means 443 and ws means 80; brackets are removed from an IPv6 host, and a
    // missing path becomes "/ws".
    const std::vector<Case> cases = {
        {"ws://127.0.0.1:8787/ws", {false, "127.0.0.1", 8787, "/ws"}},
        {"wss://relay.example.org/ws", {true, "relay.example.org", 443, "/ws"}},
        {"ws://relay.example.org/ws", {false, "relay.example.org", 80, "/ws"}},
        {"wss://[::1]:9443/ws", {true, "::1", 9443, "/ws"}},
        {"wss://localhost:8443/relay/ws", {true, "localhost", 8443, "/relay/ws"}},
        {"ws://127.0.0.1:8787", {false, "127.0.0.1", 8787, "/ws"}},  // the relay's path by default
    };
    for (const auto& c : cases) {
        auto parsed = parse_relay_url(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(RelayUrl, RefusesWhatCannotNameARelay) {
    // Refused: a missing or non-WebSocket scheme, an empty host, ports 0 and 70000, user info, a
    // query, a fragment and a space in the host.
    for (const char* text : {"", "127.0.0.1:8787", "http://127.0.0.1:8787/ws", "https://relay.example/ws",
                             "ws:///ws", "ws://:8787/ws", "ws://127.0.0.1:70000/ws", "ws://127.0.0.1:0/ws",
                             "ws://user@relay.example/ws", "ws://relay.example/ws?room_id=x",
                             "ws://relay.example/ws#top", "ws://relay example/ws"}) {
        auto parsed = parse_relay_url(text);
        EXPECT_FALSE(parsed) << text;
        // The guard keeps error() from being read on a result that parsed.
        if (!parsed) {
            EXPECT_FALSE(parsed.error().empty()) << text;
        }
    }
}

}  // namespace
}  // namespace brimwick

// Three relay instances behind the shipped scale-out HAProxy configuration. Rooms are
// spread by consistent hashing of room_id, read from the /ws query string and from the
// speech endpoint's JSON body, so a room's peers and its speech requests all reach the
// instance that holds the room; losing an instance moves only that instance's rooms.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <cstdio>
#include <thread>

#include "client/relay_client.hpp"
#include "e2e/http_probe.hpp"
#include "e2e/relay_process.hpp"
#include "ops/haproxy_process.hpp"
#include "ops/ops_support.hpp"

namespace brimwick::ops {
namespace {

using Kind = ClientEvent::Kind;

constexpr auto kWait = std::chrono::seconds(5);
constexpr int kRooms = 300;
constexpr std::size_t kInstances = 3;

// The speech service on, with credentials that are never used (nothing connects to the
// service), and the per-address limit lifted: every connection comes from the proxy.
constexpr std::string_view kInstanceConfig =
    "xfyun:\n"
    "  rtasr:\n"
    "    enabled: true\n"
    "    app_id: ops-app\n"
    "    api_secret: ops-secret\n"
    "    api_key: ops-key\n"
    "limits:\n"
    "  max_connections_per_ip: 4096\n";

struct Pair {
    std::string room;
    Bytes32 admission{};
    std::unique_ptr<RelayClient> cli;
    std::unique_ptr<RelayClient> app;
    std::size_t owner = kInstances;  // index of the instance that holds the room
};

std::unique_ptr<RelayClient> join_through(uint16_t port, Join join) {
    join.supports_join_accepted = true;
    auto connected = RelayClient::connect("127.0.0.1", port, relay_target(join.room_id, wire_name(join.role)), kWait);
    if (!connected) {
        ADD_FAILURE() << join.room_id << ": connect failed: " << connected.error().error << " "
                      << connected.error().refusal.status << " " << connected.error().refusal.body;
        return nullptr;
    }
    auto client = std::move(connected).value();
    EXPECT_TRUE(client->send_frame(join));
    auto event = client->receive_frame(kWait);
    if (!frame_as<JoinAccepted>(event)) {
        ADD_FAILURE() << join.room_id << ": expected join_accepted, got " << describe(event);
        return nullptr;
    }
    return client;
}

// A data frame each way between the pair's peers.
bool exchange(Pair& pair, uint64_t seq) {
    Data up = data_frame(pair.room, Direction::CliToApp, seq, 0x11);
    if (!pair.cli->send_frame(up)) return false;
    auto got = pair.app->receive_frame(kWait);
    if (!frame_as<Data>(got) || *frame_as<Data>(got) != up) {
        ADD_FAILURE() << pair.room << ": app got " << describe(got);
        return false;
    }
    Data down = data_frame(pair.room, Direction::AppToCli, seq, 0x22);
    if (!pair.app->send_frame(down)) return false;
    got = pair.cli->receive_frame(kWait);
    if (!frame_as<Data>(got) || *frame_as<Data>(got) != down) {
        ADD_FAILURE() << pair.room << ": cli got " << describe(got);
        return false;
    }
    return true;
}

// Both peers join the protected room through the proxy, each learns of the other, and
// they exchange a frame each way.
bool meet(uint16_t port, Pair& pair) {
    Join cli_join = make_join(pair.room, Role::Cli, 0xC1);
    cli_join.relay_admission = pair.admission;
    Join app_join = make_join(pair.room, Role::App, 0xA1);
    app_join.relay_admission = pair.admission;
    pair.cli = join_through(port, cli_join);
    if (!pair.cli) return false;
    pair.app = join_through(port, app_join);
    if (!pair.app) return false;
    for (RelayClient* peer : {pair.cli.get(), pair.app.get()}) {
        auto event = peer->receive_frame(kWait);
        if (!frame_as<PeerJoined>(event)) {
            ADD_FAILURE() << pair.room << ": expected peer_joined, got " << describe(event);
            return false;
        }
    }
    return exchange(pair, 1);
}

std::optional<e2e::HttpResponse> speech_request(uint16_t port, const std::string& room, const std::string& admission) {
    std::string body = R"({"room_id":")" + room + R"(","relay_admission":")" + admission + R"("})";
    std::string request = e2e::request_text(
        "POST", "/api/asr/xfyun/rtasr-url",
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n");
    return e2e::exchange(port, request + body);
}

// The speech endpoint, reached through the proxy by the JSON body alone, finds the room
// (200) and tells a wrong admission value from a missing room (401, not 404).
void expect_speech_finds_room(uint16_t port, const Pair& pair) {
    auto found = speech_request(port, pair.room, base64url(pair.admission));
    ASSERT_TRUE(found) << pair.room;
    EXPECT_EQ(found->status, 200u) << pair.room << ": " << found->body;
    EXPECT_TRUE(found->body.starts_with(R"({"url":"wss://)")) << found->body;
    Bytes32 wrong = pair.admission;
    wrong[31] ^= 0xff;
    auto refused = speech_request(port, pair.room, base64url(wrong));
    ASSERT_TRUE(refused) << pair.room;
    EXPECT_EQ(refused->status, 401u) << pair.room << ": " << refused->body;
    EXPECT_EQ(refused->body, R"({"error":"unauthorized"})");
}


struct Cluster {
    e2e::TempDir dir;
    std::array<e2e::RunningRelay, kInstances> relays;
    RunningHaproxy proxy;

    // Which instance, other than `ignored`, logged both peers of the room as connected;
    // waits (bounded) for the lines, which follow join_accepted. kInstances when none
    // or several did.
    std::size_t owner_of(const std::string& room, std::size_t ignored = kInstances) {
        std::string cli_line = "relay: cli connected room=" + room + " conn=";
        std::string app_line = "relay: app connected room=" + room + " conn=";
        for (int attempt = 0; attempt < 250; ++attempt) {
            std::vector<std::size_t> owners;
            for (std::size_t i = 0; i < kInstances; ++i) {
                if (i == ignored) continue;
                std::string log = relays[i].process->stderr_text();
                if (log.find(cli_line) != std::string::npos && log.find(app_line) != std::string::npos) owners.push_back(i);
            }
            if (owners.size() == 1) return owners.front();
            if (owners.size() > 1) return kInstances;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return kInstances;
    }
};

TEST(ScaleOut, RoomsStayWholeOnOneInstanceAndOnlyALostInstancesRoomsMove) {
    BRIMWICK_REQUIRE_HAPROXY(haproxy);
    Cluster cluster;
    std::string config = cluster.dir.write("relay.yaml", kInstanceConfig);
    std::map<std::string, std::string> env;
    for (std::size_t i = 0; i < kInstances; ++i) {
        cluster.relays[i] = e2e::start_relay({"--config", config});
        env["BRIMWICK_RELAY" + std::to_string(i + 1)] = "127.0.0.1:" + std::to_string(cluster.relays[i].port);
    }
    cluster.proxy = start_haproxy(haproxy, shipped_haproxy_config("scale-out.cfg"), "BRIMWICK_BIND", env, cluster.dir);
    const uint16_t port = cluster.proxy.port;

    std::vector<Pair> pairs(kRooms);
    std::array<std::size_t, kInstances> rooms_per_instance{};
    for (int i = 0; i < kRooms; ++i) {
        Pair& pair = pairs[i];
        char name[32];
        std::snprintf(name, sizeof name, "room-%03d", i);
        pair.room = name;
        pair.admission.fill(static_cast<uint8_t>(i));
        pair.admission[0] = static_cast<uint8_t>(i >> 8);
        ASSERT_TRUE(meet(port, pair)) << cluster.proxy.process->stderr_text();
    }
    for (Pair& pair : pairs) {
        pair.owner = cluster.owner_of(pair.room);
        ASSERT_LT(pair.owner, kInstances) << pair.room << " is not whole on one instance";
        ++rooms_per_instance[pair.owner];
        expect_speech_finds_room(port, pair);
    }
    for (std::size_t i = 0; i < kInstances; ++i) EXPECT_GT(rooms_per_instance[i], 0u) << "instance " << i + 1;

    // Lose the second instance. The proxy's health check takes it out of the ring.
    constexpr std::size_t kLost = 1;
    cluster.relays[kLost].process->send_signal(SIGKILL);
    ASSERT_TRUE(cluster.relays[kLost].process->wait_exit());
    ASSERT_TRUE(cluster.proxy.process->wait_for_stderr("Server relays/relay2 is DOWN"))
        << cluster.proxy.process->stderr_text();

    std::size_t moved = 0;
    for (Pair& pair : pairs) {
        SCOPED_TRACE(pair.room);
        if (pair.owner != kLost) {
            // Untouched: the pair still talks over its old connections, and the speech
            // endpoint still reaches the instance that holds the room.
            EXPECT_TRUE(exchange(pair, 2));
            expect_speech_finds_room(port, pair);
            continue;
        }
        ++moved;
        for (RelayClient* peer : {pair.cli.get(), pair.app.get()}) {
            auto event = peer->receive(kWait);
            EXPECT_TRUE(event.kind == Kind::Ended || event.kind == Kind::Failed || event.kind == Kind::Closed)
                << describe(event);
        }
        // Both peers reconnect and meet again on one of the remaining instances.
        ASSERT_TRUE(meet(port, pair));
        EXPECT_LT(cluster.owner_of(pair.room, kLost), kInstances) << "not whole on one remaining instance";
        expect_speech_finds_room(port, pair);
    }
    EXPECT_EQ(moved, rooms_per_instance[kLost]);
}

}  // namespace
}  // namespace brimwick::ops

// Three relay instances behind two proxies running the shipped scale-out configuration.
// A room's cli comes through one proxy and its app through the other; they must meet on
// one instance, the room's speech requests must reach that instance, a lost instance
// moves only its own rooms, and a room that moved stays where it went when its old
// instance returns (hashing alone would send a reconnecting peer back to the returned
// instance, away from its partner), even through a proxy that was lost and started again.
#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ops/scale_out_cluster.hpp"

namespace brimwick::ops {
namespace {

using Kind = ClientEvent::Kind;

constexpr auto kWait = std::chrono::seconds(5);
constexpr int kRooms = 300;
// New rooms made after an instance returned, to see that it takes its share again.
constexpr int kNewRooms = 30;

std::optional<e2e::HttpResponse> speech_request(uint16_t port, const std::string& room, const std::string& admission) {
    std::string body = R"({"room_id":")" + room + R"(","relay_admission":")" + admission + R"("})";
    std::string request = e2e::request_text(
        "POST", "/api/asr/xfyun/rtasr-url",
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n");
    return e2e::exchange(port, request + body);
}

// The speech endpoint, reached through the proxies by the JSON body alone, finds the
// room (200) and tells a wrong admission value from a missing room (401, not 404): only
// the instance that holds the room can.
void expect_speech_finds_room(ScaleOutCluster& cluster, const Pair& pair, std::initializer_list<std::size_t> proxies) {
    for (std::size_t proxy : proxies) {
        SCOPED_TRACE("through proxy " + std::to_string(proxy + 1));
        auto found = speech_request(cluster.proxy_port(proxy), pair.room, base64url(pair.admission));
        ASSERT_TRUE(found) << pair.room;
        EXPECT_EQ(found->status, 200u) << pair.room << ": " << found->body;
        EXPECT_TRUE(found->body.starts_with(R"({"url":"wss://)")) << found->body;
        Bytes32 wrong = pair.admission;
        wrong[31] ^= 0xff;
        auto refused = speech_request(cluster.proxy_port(proxy), pair.room, base64url(wrong));
        ASSERT_TRUE(refused) << pair.room;
        EXPECT_EQ(refused->status, 401u) << pair.room << ": " << refused->body;
        EXPECT_EQ(refused->body, R"({"error":"unauthorized"})");
    }
}

// Both of the pair's connections end: their instance is gone.
void expect_both_ended(Pair& pair) {
    for (RelayClient* peer : {pair.cli.get(), pair.app.get()}) {
        auto event = peer->receive(kWait);
        EXPECT_TRUE(event.kind == Kind::Ended || event.kind == Kind::Failed || event.kind == Kind::Closed)
            << pair.room << ": " << describe(event);
    }
}

// Both proxies' tables name, for every room, the instance that holds it (entries reach
// the other proxy a moment after they are written).
void expect_tables_name_owners(ScaleOutCluster& cluster, const std::vector<Pair>& pairs) {
    std::map<std::string, std::string> expected;
    for (const Pair& pair : pairs) expected[pair.room] = server_name(pair.owner);
    for (std::size_t proxy = 0; proxy < kProxies; ++proxy) {
        std::map<std::string, std::string> seen;
        for (int attempt = 0; attempt < 250 && seen != expected; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = cluster.table(proxy);
        }
        EXPECT_EQ(seen, expected) << "the table of proxy " << proxy + 1;
    }
}

void lose_instance(ScaleOutCluster& cluster, std::size_t i) {
    cluster.kill_instance(i);
    ASSERT_TRUE(cluster.wait_status(i, "DOWN")) << cluster.proxy_process(0).stderr_text();
}

void bring_back_instance(ScaleOutCluster& cluster, std::size_t i) {
    cluster.start_instance(i);
    ASSERT_TRUE(cluster.wait_status(i, "UP")) << cluster.proxy_process(0).stderr_text();
}

TEST(ScaleOut, RoomsThroughTwoProxiesMeetAndStayWholeWhenAnInstanceIsLostAndReturns) {
    BRIMWICK_REQUIRE_HAPROXY(haproxy);
    ScaleOutCluster cluster(haproxy);

    std::vector<Pair> pairs;
    std::array<std::size_t, kInstances> rooms_per_instance{};
    for (int i = 0; i < kRooms; ++i) {
        pairs.push_back(numbered_pair("room-", i));
        ASSERT_TRUE(cluster.meet(pairs.back())) << cluster.proxy_process(0).stderr_text();
    }
    for (Pair& pair : pairs) {
        pair.owner = cluster.owner_of(pair.room, LogMarks{});
        ASSERT_LT(pair.owner, kInstances) << pair.room << " is not whole on one instance";
        ++rooms_per_instance[pair.owner];
    }
    for (std::size_t i = 0; i < kInstances; ++i) EXPECT_GT(rooms_per_instance[i], 0u) << server_name(i);

    expect_tables_name_owners(cluster, pairs);

    constexpr std::size_t kLost = 1;
    lose_instance(cluster, kLost);
    LogMarks before_move = cluster.mark();
    std::size_t moved = 0;
    for (Pair& pair : pairs) {
        SCOPED_TRACE(pair.room);
        if (pair.owner != kLost) {
            // Untouched: the pair still talks over its old connections.
            EXPECT_TRUE(exchange(pair, 2));
            continue;
        }
        expect_both_ended(pair);
        // Both peers reconnect through the same proxy, one proxy for half of the rooms
        // and the other for the rest, and meet on one of the remaining instances. Only
        // that proxy placed the room: the other knows where it went from the shared
        // table alone.
        pair.cli_proxy = pair.app_proxy = moved++ % kProxies;
        ASSERT_TRUE(cluster.meet(pair));
        pair.owner = cluster.owner_of(pair.room, before_move);
        ASSERT_LT(pair.owner, kInstances) << "not whole on one instance";
        EXPECT_NE(pair.owner, kLost);
        pair.cli_proxy = 0;
        pair.app_proxy = 1;
    }
    EXPECT_EQ(moved, rooms_per_instance[kLost]);
    expect_tables_name_owners(cluster, pairs);

    bring_back_instance(cluster, kLost);
    // One peer at a time leaves and comes back, the app first, then the cli: each finds
    // its partner where it stayed. For the rooms that moved, the returned instance is
    // where hashing would send them.
    LogMarks after_return = cluster.mark();
    for (Pair& pair : pairs) {
        SCOPED_TRACE(pair.room);
        ASSERT_TRUE(cluster.rejoin(pair, Role::App));
        ASSERT_TRUE(cluster.rejoin(pair, Role::Cli));
        EXPECT_EQ(cluster.owner_of(pair.room, after_return), pair.owner);
    }

    // New rooms spread over all three again.
    std::array<std::size_t, kInstances> new_rooms_per_instance{};
    for (int i = 0; i < kNewRooms; ++i) {
        Pair pair = numbered_pair("after-return-", i);
        ASSERT_TRUE(cluster.meet(pair));
        std::size_t owner = cluster.owner_of(pair.room, after_return);
        ASSERT_LT(owner, kInstances) << pair.room;
        ++new_rooms_per_instance[owner];
    }
    EXPECT_GT(new_rooms_per_instance[kLost], 0u) << "the returned instance gets no new rooms";
}

TEST(ScaleOut, SpeechRequestsFollowTheRoomToItsInstanceBeforeAndAfterAMove) {
    BRIMWICK_REQUIRE_HAPROXY(haproxy);
    ScaleOutCluster cluster(haproxy);

    Pair pair = numbered_pair("speech-", 1);
    ASSERT_TRUE(cluster.meet(pair));
    const std::size_t first = cluster.owner_of(pair.room, LogMarks{});
    ASSERT_LT(first, kInstances);
    {
        SCOPED_TRACE("before the move");
        expect_speech_finds_room(cluster, pair, {0, 1});
    }

    lose_instance(cluster, first);
    expect_both_ended(pair);
    LogMarks before_move = cluster.mark();
    // Both peers come back through the first proxy: the second one learns where the
    // room went only from the shared table.
    pair.app_proxy = 0;
    ASSERT_TRUE(cluster.meet(pair));
    pair.app_proxy = 1;
    const std::size_t second = cluster.owner_of(pair.room, before_move);
    ASSERT_LT(second, kInstances);
    ASSERT_NE(second, first);
    {
        // Through the first proxy only: a request through the second would place the
        // room there itself, while the first instance is down.
        SCOPED_TRACE("after the move");
        expect_speech_finds_room(cluster, pair, {0});
    }

    // The first instance returns: hashing alone would now send the room's requests, and
    // a reconnecting peer, back to it.
    bring_back_instance(cluster, first);
    {
        SCOPED_TRACE("after the first instance returned");
        expect_speech_finds_room(cluster, pair, {0, 1});
    }
    LogMarks after_return = cluster.mark();
    ASSERT_TRUE(cluster.rejoin(pair, Role::App));
    ASSERT_TRUE(cluster.rejoin(pair, Role::Cli));
    EXPECT_EQ(cluster.owner_of(pair.room, after_return), second);
}

TEST(ScaleOut, ARoomThatMovedOutlivesTheLossOfAProxy) {
    BRIMWICK_REQUIRE_HAPROXY(haproxy);
    ScaleOutCluster cluster(haproxy);

    Pair pair = numbered_pair("proxy-loss-", 1);
    ASSERT_TRUE(cluster.meet(pair));
    const std::size_t first = cluster.owner_of(pair.room, LogMarks{});
    ASSERT_LT(first, kInstances);
    // Move the room and bring its first instance back: from here on only the table keeps
    // the room where it is.
    lose_instance(cluster, first);
    expect_both_ended(pair);
    LogMarks before_move = cluster.mark();
    ASSERT_TRUE(cluster.meet(pair));
    const std::size_t second = cluster.owner_of(pair.room, before_move);
    ASSERT_LT(second, kInstances);
    ASSERT_NE(second, first);
    bring_back_instance(cluster, first);

    // The cli's proxy is lost; the app's connection through the other one stays. The cli
    // comes back through the remaining proxy and finds its partner.
    LogMarks before_loss = cluster.mark();
    const std::size_t lost = pair.cli_proxy;
    cluster.kill_proxy(lost);
    auto event = pair.cli->receive(kWait);
    EXPECT_TRUE(event.kind == Kind::Ended || event.kind == Kind::Failed || event.kind == Kind::Closed)
        << describe(event);
    pair.cli_proxy = pair.app_proxy;
    ASSERT_TRUE(cluster.rejoin(pair, Role::Cli));

    // The lost proxy starts again, empty, and learns the table from the other: the app,
    // reconnecting through it, finds its partner too.
    cluster.start_proxy(lost);
    pair.app_proxy = lost;
    ASSERT_TRUE(cluster.rejoin(pair, Role::App));
    EXPECT_EQ(cluster.owner_of(pair.room, before_loss), second);
}

}  // namespace
}  // namespace brimwick::ops

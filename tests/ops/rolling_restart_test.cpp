// The rolling restart of the operations guide, done on all three instances one at a time
// through both proxies' runtime API while rooms keep exchanging frames: drain, watch the
// instance's sessions, maintenance, stop, start, ready. Only the restarted instance's
// rooms lose their connections, and they re-pair on another instance at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ops/scale_out_cluster.hpp"

namespace brimwick::ops {
namespace {

using Kind = ClientEvent::Kind;

constexpr auto kWait = std::chrono::seconds(5);
constexpr int kRooms = 60;
// Rooms opened while an instance is drained.
constexpr int kRoomsWhileDrained = 6;

std::string set_state(std::size_t i, std::string_view state) {
    return "set server relays/" + server_name(i) + " state " + std::string(state);
}

// Every room sends a frame each way over the connections it has.
void expect_all_exchange(std::vector<Pair>& pairs, uint64_t seq) {
    for (Pair& pair : pairs) EXPECT_TRUE(exchange(pair, seq)) << pair.room;
}

std::size_t rooms_on(const std::vector<Pair>& pairs, std::size_t i) {
    return static_cast<std::size_t>(std::count_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.owner == i; }));
}

TEST(ScaleOut, RollingRestartOfEveryInstanceMovesOnlyItsOwnRooms) {
    BRIMWICK_REQUIRE_HAPROXY(haproxy);
    ScaleOutCluster cluster(haproxy);

    std::vector<Pair> pairs;
    for (int i = 0; i < kRooms; ++i) {
        pairs.push_back(numbered_pair("rolling-", i));
        ASSERT_TRUE(cluster.meet(pairs.back()));
        pairs.back().owner = cluster.owner_of(pairs.back().room, LogMarks{});
        ASSERT_LT(pairs.back().owner, kInstances);
    }

    uint64_t seq = 10;
    for (std::size_t step = 0; step < kInstances; ++step) {
        SCOPED_TRACE("restarting " + server_name(step));
        ASSERT_GT(rooms_on(pairs, step), 0u) << "nothing to move";

        // Drained: new rooms go to the others, while the instance's own rooms still
        // re-pair on it when a peer reconnects.
        ASSERT_TRUE(cluster.command_both(set_state(step, "drain")));
        LogMarks drained = cluster.mark();
        for (int k = 0; k < kRoomsWhileDrained; ++k) {
            pairs.push_back(numbered_pair("drained-" + std::to_string(step) + "-", k));
            ASSERT_TRUE(cluster.meet(pairs.back()));
            pairs.back().owner = cluster.owner_of(pairs.back().room, drained);
            EXPECT_NE(pairs.back().owner, step) << pairs.back().room << " placed on the drained instance";
        }
        auto own = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.owner == step; });
        ASSERT_TRUE(cluster.rejoin(*own, Role::App));
        ASSERT_TRUE(cluster.rejoin(*own, Role::Cli));
        EXPECT_EQ(cluster.owner_of(own->room, drained), step) << own->room;
        expect_all_exchange(pairs, ++seq);

        // What the operator watches before stopping it: one session per peer of its
        // rooms, over both proxies (each room has a peer on each).
        EXPECT_EQ(cluster.wait_sessions(step, 2 * rooms_on(pairs, step)), 2 * rooms_on(pairs, step));

        ASSERT_TRUE(cluster.command_both(set_state(step, "maint")));
        LogMarks stopped = cluster.mark();
        cluster.kill_instance(step);
        for (Pair& pair : pairs) {
            SCOPED_TRACE(pair.room);
            if (pair.owner != step) {
                // Never touched: the same connections still carry frames.
                EXPECT_TRUE(exchange(pair, ++seq));
                continue;
            }
            for (RelayClient* peer : {pair.cli.get(), pair.app.get()}) {
                auto event = peer->receive(kWait);
                EXPECT_TRUE(event.kind == Kind::Ended || event.kind == Kind::Failed || event.kind == Kind::Closed)
                    << describe(event);
            }
            ASSERT_TRUE(cluster.meet(pair));
            pair.owner = cluster.owner_of(pair.room, stopped);
            ASSERT_LT(pair.owner, kInstances);
            EXPECT_NE(pair.owner, step);
        }
        EXPECT_EQ(cluster.wait_sessions(step, 0), 0u);

        cluster.start_instance(step);
        ASSERT_TRUE(cluster.command_both(set_state(step, "ready")));
        ASSERT_TRUE(cluster.wait_status(step, "UP")) << cluster.proxy_process(0).stderr_text();
        expect_all_exchange(pairs, ++seq);
    }
    // Every instance was restarted once; each room re-paired after each step and still
    // has both peers.
    expect_all_exchange(pairs, ++seq);
}

}  // namespace
}  // namespace brimwick::ops

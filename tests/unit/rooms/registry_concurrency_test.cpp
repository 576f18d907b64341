// Sessions on several threads joining, forwarding and leaving a few shared rooms while
// housekeeping expires rooms and takes the census. Meant to run under ThreadSanitizer;
// the checks at the end hold whatever the interleaving.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "registry_test_support.hpp"
#include "rooms/registry.hpp"

namespace brimwick {
namespace {

using namespace std::chrono_literals;
using testing_support::bytes32;
using testing_support::data_frame;
using testing_support::make_join;

// Four session threads each run 400 join, forward and leave cycles against three rooms. Meanwhile
// a housekeeping thread expires rooms, takes the census and checks admission without pause. The
// final census must show no connected peer, and an eviction total equal to the sum of its per-role
// parts.
TEST(RegistryConcurrency, SessionsAndHousekeepingLeaveNoPeerBehind) {
    RoomRegistry registry;
    // Connection ids come from one shared atomic starting at 1, so no two sessions on any thread
    // share an id, and each forward and leave names only its own connection.
    std::atomic<uint64_t> next_conn{1};
    std::atomic<bool> sessions_done{false};
    const std::vector<std::string> rooms = {"a", "b", "c"};
    constexpr int kThreads = 4;
    constexpr int kSessionsPerThread = 400;

    auto session_thread = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < kSessionsPerThread; ++i) {
            // Each thread seeds its own generator, so the sequence of rooms, roles, intents and
            // keys a thread picks repeats from run to run; only the interleaving varies.
            const std::string& room = rooms[rng() % rooms.size()];
            const Role role = rng() % 2 ? Role::Cli : Role::App;
            const uint64_t conn = next_conn.fetch_add(1);
            // Keys are bytes32(0) or bytes32(1). A Resume from an app whose key differs from the
            // present app is refused, a Takeover displaces it, and an app finding no cli is
            // refused. Refused joins are skipped at the continue below.
            const auto intent = rng() % 2 ? AppJoinIntent::Resume : AppJoinIntent::Takeover;
            auto [peer, request] = make_join(room, role, conn, bytes32(static_cast<uint8_t>(rng() % 2)),
                                             {.intent = intent, .capacity = 2});
            if (!join_room(registry, std::move(request)).has_value()) continue;
            for (int f = 0; f < 5; ++f) {
                forward_frame(registry, room, role, conn, data_frame(16, f));
                // Empties this session's own queue of whatever reached it, so a session that keeps
                // reading rarely fills its two-frame capacity.
                while (peer.outbound.try_take()) {
                }
            }
            // With its queue closed, the next delivery to this session fails as channel closed,
            // and its partner's forward or join evicts it. That puts eviction in the race with
            // leave and expiry.
            if (rng() % 4 == 0) peer.outbound.close();  // a session that stopped reading
            // The slot may already hold a later connection or be gone through eviction or expiry;
            // leave is then expected to change nothing.
            leave_room(registry, room, role, conn);
        }
    };

    std::thread housekeeping([&] {
        while (!sessions_done.load()) {
            (void)expire_idle_rooms(registry, 0ns);
            (void)snapshot_stats(registry);
            (void)check_room_admission(registry, "a", bytes32(0));
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> sessions;
    for (int t = 0; t < kThreads; ++t) sessions.emplace_back(session_thread, 1234u + t);
    for (auto& t : sessions) t.join();
    // Set only after every session thread has joined, so the last housekeeping pass runs alone,
    // and housekeeping.join() waits for it before the census.
    sessions_done = true;
    housekeeping.join();

    const StatsSnapshot census = snapshot_stats(registry);
    EXPECT_EQ(census.cli_connected_total, 0u) << "every session left or was displaced";
    EXPECT_EQ(census.app_connected_total, 0u);
    EXPECT_EQ(census.slow_consumer_evictions_total,
              census.slow_consumer_evictions_cli + census.slow_consumer_evictions_app);
}

}  // namespace
}  // namespace brimwick

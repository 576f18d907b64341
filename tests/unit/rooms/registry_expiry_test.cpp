/*
 * Tests idle-room expiry and the registry's census. place_room builds a Room by hand and puts it
 * straight into the registry, keeping the receiving ends of each peer's outbound and signal
 * channels so a test can see what expiry queued and whether the channels finished. Expiry works in
 * two passes: find_idle_rooms collects the idle room ids, and remove_idle_rooms checks each one
 * again against the same instant before removing it. expire_idle_rooms runs both passes and
 * returns how many rooms it removed. The census tests compare a whole StatsSnapshot at once.
 */
#include <gtest/gtest.h>

// Designated initializers here leave the other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <string>
#include <vector>

#include "registry_test_support.hpp"
#include "rooms/registry.hpp"

namespace brimwick {
namespace {

using namespace std::chrono_literals;
using testing_support::bytes32;
using testing_support::data_frame;
using testing_support::find_room;
using testing_support::make_join;

// Thirty minutes. With now at 100h, activity at now - 1800s is not idle, and activity at now -
// 1800s - 1ns is.
constexpr Clock::duration kMaxIdle = 1800s;

// The test's ends of a placed peer's channels; the registry's PeerSlot holds the matching senders.
struct PlacedPeer {
    Receiver<QueuedFrame> outbound;
    Receiver<EvictReason> signal;
};

// Puts a room straight into the registry, with a peer in each slot asked for.
struct RoomFixture {
    // Empty when place_room was asked for no cli; likewise for app below.
    std::optional<PlacedPeer> cli;
    std::optional<PlacedPeer> app;
};

// Makes an outbound channel of the given capacity, with the optional waker, and a signal channel
// with room for one EvictReason. The receivers go into placed and the senders into the returned
// slot, so whatever the registry sends through the slot lands where the test can read it.
PeerSlot make_slot(uint64_t conn_id, PlacedPeer& placed, size_t capacity,
                   ChannelWaker waker = nullptr) {
    auto [out_tx, out_rx] = make_channel<QueuedFrame>(capacity, std::move(waker));
    auto [sig_tx, sig_rx] = make_channel<EvictReason>(1);
    placed.outbound = std::move(out_rx);
    placed.signal = std::move(sig_rx);
    return PeerSlot{.conn_id = conn_id, .signal = std::move(sig_tx), .outbound = std::move(out_tx)};
}

// The cli slot gets conn_id 1 and the app slot conn_id 2. Callers keep the returned fixture in a
// named variable so its receivers live until the test's checks are done.
RoomFixture place_room(RoomRegistry& registry, const std::string& room_id, Instant updated_at,
                       bool with_cli, bool with_app, size_t capacity = 4) {
    RoomFixture fixture;
    Room room;
    room.updated_at = updated_at;
    if (with_cli) room.cli = make_slot(1, fixture.cli.emplace(), capacity);
    if (with_app) room.app = make_slot(2, fixture.app.emplace(), capacity);
    place_room_for_test(registry, room_id, std::move(room));
    return fixture;
}

// The one frame each peer of an expired room is expected to find queued.
const OuterFrame kExpiredFrame = Error{.message = "room expired", .code = ErrorCode::RoomExpired};

TEST(RoomExpiry, IdleMeansStrictlyLongerThanTheMaximum) {
    const Instant now = Instant{} + 100h;
    // A case is idle only when since_activity is strictly greater than kMaxIdle. Exactly kMaxIdle
    // is not idle, and neither is a negative age or zero.
    const struct {
        Clock::duration since_activity;
        bool idle;
    } cases[] = {
        {kMaxIdle, false},
        {kMaxIdle + 1ns, true},
        {kMaxIdle - 1ns, false},
        {-5s, false},  // activity stamped after the sweep's instant
        {0ns, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(room_is_idle(now - c.since_activity, kMaxIdle, now), c.idle)
            << c.since_activity.count();
    }

    RoomRegistry registry;
    // The same boundary, tried through the registry: at exactly kMaxIdle the room stays, and one
    // nanosecond older it goes, so expire_idle_rooms reports 1.
    auto stays = place_room(registry, "stays", now - kMaxIdle, true, false);
    auto goes = place_room(registry, "goes", now - kMaxIdle - 1ns, true, false);
    EXPECT_EQ(expire_idle_rooms(registry, kMaxIdle, now), 1u);
    EXPECT_NE(find_room(registry, "stays"), nullptr);
    EXPECT_EQ(find_room(registry, "goes"), nullptr);
}

TEST(RoomExpiry, FindsNothingWithoutAllocating) {
    RoomRegistry registry;
    const Instant now = Instant{} + 100h;
    auto fresh = place_room(registry, "fresh", now - 1s, true, true);
    const auto idle = find_idle_rooms(registry, kMaxIdle, now);
    EXPECT_TRUE(idle.empty());
    // A zero capacity shows the empty result took no allocation, which keeps a sweep that finds
    // nothing cheap.
    EXPECT_EQ(idle.capacity(), 0u);
    EXPECT_EQ(expire_idle_rooms(registry, kMaxIdle, now), 0u);
}

TEST(RoomExpiry, RoomTouchedBetweenThePassesIsSpared) {
    RoomRegistry registry;
    const Instant t0 = Instant{} + 100h;
    auto [cli, request] = make_join("busy", Role::Cli, 1, bytes32(1));
    ASSERT_TRUE(join_room(registry, std::move(request), t0).has_value());
    auto quiet = place_room(registry, "quiet", t0, true, false);

    // Both rooms were last active at t0, and t0 + 1801s is past the limit, so the first pass
    // collects both ids.
    const Instant sweep = t0 + kMaxIdle + 1s;
    const auto idle = find_idle_rooms(registry, kMaxIdle, sweep);
    ASSERT_EQ(idle.size(), 2u);

    // The cli sends a frame after the sweep read the clock but before the second pass.
    forward_frame(registry, "busy", Role::Cli, 1, data_frame(8), sweep + 1ms);
    // The second pass checks each room again against sweep. busy's activity is now 1ms after
    // sweep, a negative age, so only quiet is removed.
    EXPECT_EQ(remove_idle_rooms(registry, idle, kMaxIdle, sweep), 1u);
    EXPECT_NE(find_room(registry, "busy"), nullptr);
    EXPECT_EQ(find_room(registry, "quiet"), nullptr);
    // busy was spared, so its cli received no room-expired error; alone in the room, its own
    // forward queues nothing back to it either.
    EXPECT_TRUE(cli.frames().empty());

    // A collected room that is gone by the second pass is skipped and not counted.
    EXPECT_EQ(remove_idle_rooms(registry, idle, kMaxIdle, sweep), 0u);
}

// The wakers record the order in which the peers' outbound channels are woken, which shows expiry
// notifies the cli before the app.
TEST(RoomExpiry, TellsCliThenAppAndClosesTheirQueues) {
    RoomRegistry registry;
    const Instant t0 = Instant{} + 100h;
    std::vector<std::string> wakes;
    PlacedPeer cli;
    PlacedPeer app;
    Room room;
    room.updated_at = t0;
    room.cli = make_slot(1, cli, 4, [&wakes] { wakes.push_back("cli"); });
    room.app = make_slot(2, app, 4, [&wakes] { wakes.push_back("app"); });
    place_room_for_test(registry, "both", std::move(room));

    EXPECT_EQ(expire_idle_rooms(registry, kMaxIdle, t0 + kMaxIdle + 1ns), 1u);
    // Only the first two wakes are checked. At least two must occur, so the indexing below stays
    // in range.
    ASSERT_GE(wakes.size(), 2u);
    EXPECT_EQ(wakes[0], "cli");
    EXPECT_EQ(wakes[1], "app");

    for (PlacedPeer* peer : {&cli, &app}) {
        std::vector<QueuedFrame> frames;
        // Each peer gets exactly the one RoomExpired error frame. Afterwards both its outbound and
        // signal channels report finished.
        peer->outbound.drain(frames);
        EXPECT_EQ(frames, std::vector<QueuedFrame>{queued_frame(kExpiredFrame)});
        EXPECT_TRUE(peer->outbound.finished());
        EXPECT_TRUE(peer->signal.finished());
    }
}

// Three rooms whose peers cannot receive the expiry frame: one with no peers, one whose cli queue
// of capacity 1 is already full, and one whose app receiver is closed. Expiry must still remove
// all three.
TEST(RoomExpiry, RemovesRoomsWhosePeersCannotBeTold) {
    RoomRegistry registry;
    const Instant t0 = Instant{} + 100h;
    auto empty = place_room(registry, "empty", t0, false, false);
    auto full = place_room(registry, "full", t0, true, false, 1);
    auto closed = place_room(registry, "closed", t0, false, true);
    {
        // Fill the cli's queue through the registry's own sender.
        ASSERT_EQ(find_room_for_test(registry, "full")->cli->outbound.offer(queued_frame(Ping{})), OfferResult::Accepted);
    }
    closed.app->outbound.close();

    EXPECT_EQ(expire_idle_rooms(registry, kMaxIdle, t0 + kMaxIdle + 1s), 3u);
    EXPECT_EQ(snapshot_stats(registry).rooms_total, 0u);
    std::vector<QueuedFrame> frames;
    full.cli->outbound.drain(frames);
    // Only the Ping is there: when the queue was full, the expiry frame was dropped, not queued
    // past capacity.
    EXPECT_EQ(frames, std::vector<QueuedFrame>{queued_frame(Ping{})});
}

// A room with both peers counts once under cli_paired and once under app_paired. A cli alone
// counts under cli_idle, and an app alone under app_without_cli. Connected totals count occupied
// slots, so paired plus cli-only give a cli total of 2.
TEST(Census, ClassifiesRoomsBySlotsAndCopiesCounters) {
    RoomRegistry registry;
    const Instant t0 = Instant{} + 1h;
    auto paired = place_room(registry, "paired", t0, true, true);
    auto cli_only = place_room(registry, "cli-only", t0, true, false);
    auto nobody = place_room(registry, "nobody", t0, false, false);
    EXPECT_EQ(snapshot_stats(registry), (StatsSnapshot{.rooms_total = 3,
                                                       .cli_connected_total = 2,
                                                       .app_connected_total = 1,
                                                       .cli_paired = 1,
                                                       .cli_idle = 1,
                                                       .app_paired = 1,
                                                       .app_without_cli = 0}));

    auto app_only = place_room(registry, "app-only", t0, false, true);
    // Written straight into the counters so the second snapshot can show they are copied into it
    // unchanged, next to the new app_without_cli = 1 and app_connected_total = 2.
    counters_for_test(registry).slow_consumer_evictions_total = 5;
    counters_for_test(registry).slow_consumer_evictions_cli = 2;
    counters_for_test(registry).slow_consumer_evictions_app = 3;
    counters_for_test(registry).slow_consumer_discarded_bytes = 4096;
    counters_for_test(registry).outbound_queue_high_water = 64;
    EXPECT_EQ(snapshot_stats(registry), (StatsSnapshot{.rooms_total = 4,
                                                       .cli_connected_total = 2,
                                                       .app_connected_total = 2,
                                                       .cli_paired = 1,
                                                       .cli_idle = 1,
                                                       .app_paired = 1,
                                                       .app_without_cli = 1,
                                                       .slow_consumer_evictions_total = 5,
                                                       .slow_consumer_evictions_cli = 2,
                                                       .slow_consumer_evictions_app = 3,
                                                       .slow_consumer_discarded_bytes = 4096,
                                                       .outbound_queue_high_water = 64}));
}

}  // namespace
}  // namespace brimwick

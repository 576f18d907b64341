// The byte bounds on what waits for peers: per channel, server-wide, and as the
// registry applies them when it forwards.
#include <gtest/gtest.h>

// Designated initializers here leave the other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <memory>
#include <string>
#include <vector>

#include "rooms/outbound_bytes.hpp"
#include "rooms/peer_channel.hpp"
#include "rooms/registry.hpp"
#include "registry_test_support.hpp"

namespace brimwick {
namespace {

using namespace std::chrono_literals;
using testing_support::bytes32;
using testing_support::data_frame;
using testing_support::find_room;
using testing_support::make_join;
using testing_support::TestPeer;

// Items weigh their own value, so a test reads its byte figures off the items.
std::size_t weigh_int(const int& v) { return static_cast<std::size_t>(v); }

ByteBounds<int> int_bounds(uint64_t per_peer, std::shared_ptr<HeldBytes> shared = nullptr) {
    return ByteBounds<int>{.weigh = &weigh_int, .per_peer = per_peer, .shared = std::move(shared)};
}

// What a peer holds is its waiting items plus what its receiver reports; an offer
// that would take it past the bound fails as full, as one that finds no place does.
TEST(QueuedBytes, PeerBoundCountsWaitingItemsAndWhatTheReceiverHolds) {
    auto shared = std::make_shared<HeldBytes>();
    auto [tx, rx] = make_channel<int>(64, nullptr, int_bounds(10, shared));
    struct Step {
        int offer;
        OfferResult expected;
        uint64_t held_after;
    };
    const std::vector<Step> steps{
        {4, OfferResult::Accepted, 4}, {4, OfferResult::Accepted, 8},  {3, OfferResult::Full, 8},
        {2, OfferResult::Accepted, 10}, {1, OfferResult::Full, 10}, {11, OfferResult::Full, 10},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(tx.offer(int{step.offer}), step.expected) << "offer of " << step.offer;
        EXPECT_EQ(rx.held_bytes(), step.held_after);
        EXPECT_EQ(shared->held.load(), step.held_after);
    }

    // Taking items does not free their bytes: the receiver holds them until it says
    // it has written them.
    std::vector<int> taken;
    EXPECT_EQ(rx.take_batch(taken, 2), 8u);
    EXPECT_EQ(rx.held_bytes(), 10u);
    EXPECT_EQ(tx.offer(1), OfferResult::Full);
    rx.set_outside_bytes(3);  // 5 of the 8 bytes were written
    EXPECT_EQ(rx.held_bytes(), 5u);
    EXPECT_EQ(shared->held.load(), 5u);
    EXPECT_EQ(tx.offer(5), OfferResult::Accepted);
    EXPECT_EQ(tx.offer(1), OfferResult::Full);

    // Closing discards the waiting items and their bytes; what the receiver reported
    // stays counted until it lets go of it (a connection lingering with output).
    rx.close();
    EXPECT_EQ(shared->held.load(), 3u);
    rx.set_outside_bytes(0);
    EXPECT_EQ(shared->held.load(), 0u);
}

// One total for all peers: a forwarded item that would take it past its limit fails
// for the peer it was meant for, even with that peer's own bound far away. What the
// relay tells a peer itself is counted but never refused for the others' bytes.
TEST(QueuedBytes, SharedBoundAcrossPeersAndReleasedWhenAChannelGoes) {
    auto shared = std::make_shared<HeldBytes>();
    shared->limit = 10;
    auto [a_tx, a_rx] = make_channel<int>(64, nullptr, int_bounds(100, shared));
    auto b = std::make_optional(make_channel<int>(64, nullptr, int_bounds(100, shared)));
    auto& [b_tx, b_rx] = *b;
    const auto forward = [](const Sender<int>& tx, int item) {
        size_t backlog = 0;
        return tx.offer_within_shared_bound(int{item}, backlog);
    };

    EXPECT_EQ(forward(a_tx, 6), OfferResult::Accepted);
    EXPECT_EQ(forward(b_tx, 5), OfferResult::Full);
    EXPECT_EQ(shared->held.load(), 6u) << "a refused offer reserves nothing";
    EXPECT_EQ(forward(b_tx, 4), OfferResult::Accepted);
    EXPECT_EQ(shared->held.load(), 10u);
    EXPECT_EQ(b_tx.offer(1), OfferResult::Accepted) << "a control item is not refused";
    EXPECT_EQ(shared->held.load(), 11u);
    std::vector<int> control;
    b_rx.drain(control);
    b_rx.set_outside_bytes(4);
    EXPECT_EQ(shared->held.load(), 10u);

    b.reset();  // both ends of b gone: all it held (4 still unsent) is given back
    EXPECT_EQ(shared->held.load(), 6u);
    EXPECT_EQ(forward(a_tx, 4), OfferResult::Accepted);
    EXPECT_EQ(forward(a_tx, 1), OfferResult::Full);
}

TEST(QueuedBytes, BoundsTakeDefaultsAndNeverRefuseOneLargestFrame) {
    LimitsConfig limits;
    EXPECT_EQ(effective_queued_bytes_per_peer(limits), 8388608u);
    EXPECT_EQ(effective_queued_bytes_total(limits), 268435456u);
    limits.max_queued_bytes_per_peer = 1;
    limits.max_queued_bytes_total = 0;
    EXPECT_EQ(effective_queued_bytes_per_peer(limits), kMinQueuedBytesPerPeer);
    EXPECT_EQ(effective_queued_bytes_total(limits), kMinQueuedBytesPerPeer);

    // The largest frame a session sends is 1 MiB of encoding; with its header it must
    // fit an empty queue under the smallest bound, and a second one must not.
    auto [tx, rx] = make_channel<QueuedFrame>(64, nullptr, outbound_byte_bounds(limits, nullptr));
    const QueuedFrame largest = queued_frame(data_frame(1048576 - 128));
    const std::size_t wire = outbound_wire_bytes(largest);
    EXPECT_GT(wire, 1048576u - 128u);
    EXPECT_LE(wire, 1048576u + 10u);
    EXPECT_EQ(tx.offer(largest), OfferResult::Accepted);
    EXPECT_EQ(rx.held_bytes(), wire);
    EXPECT_EQ(tx.offer(largest), OfferResult::Full);
}

// A thread's pool hands the buffers of written frames to its next forwards, and keeps
// no more, and no larger, buffers than its bounds.
TEST(QueuedFrameBuffers, ReusesWrittenBuffersWithinItsBounds) {
    QueuedFrameBuffers pool;
    const std::vector<uint8_t> small(200, 0x11);
    const std::vector<uint8_t> large(QueuedFrameBuffers::kMaxBufferBytes + 1, 0x22);

    std::vector<QueuedFrame> written{pool.copy(small), pool.copy(large)};
    const uint8_t* small_storage = written[0].bytes.data();
    EXPECT_EQ(written[0].bytes, small);
    EXPECT_EQ(written[1].bytes, large);
    pool.recycle(written);
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(pool.kept(), 1u) << "a buffer past the size bound is freed";

    const std::vector<uint8_t> next(150, 0x33);
    const QueuedFrame reused = pool.copy(next);
    EXPECT_EQ(reused.bytes, next) << "nothing of the earlier frame stays";
    EXPECT_EQ(reused.bytes.data(), small_storage);
    EXPECT_EQ(pool.kept(), 0u);

    std::vector<QueuedFrame> many;
    for (size_t i = 0; i < 2 * QueuedFrameBuffers::kMaxBuffers; ++i) many.push_back(pool.copy(small));
    pool.recycle(many);
    EXPECT_EQ(pool.kept(), QueuedFrameBuffers::kMaxBuffers);

    // Largest buffers: the total bound stops the pool first.
    QueuedFrameBuffers big_pool;
    const std::vector<uint8_t> largest(QueuedFrameBuffers::kMaxBufferBytes, 0x44);
    for (size_t i = 0; i < QueuedFrameBuffers::kMaxBuffers; ++i) many.push_back(big_pool.copy(largest));
    big_pool.recycle(many);
    EXPECT_EQ(big_pool.kept(), QueuedFrameBuffers::kMaxKeptBytes / QueuedFrameBuffers::kMaxBufferBytes);
}

class QueuedBytesRegistryTest : public ::testing::Test {
protected:
    explicit QueuedBytesRegistryTest(uint64_t held_bytes_limit = UINT64_MAX) : registry(held_bytes_limit) {}

    TestPeer joined(const std::string& room, Role role, uint64_t conn_id, uint64_t per_peer) {
        LimitsConfig limits;
        limits.max_queued_bytes_per_peer = per_peer;
        auto [peer, request] = make_join(room, role, conn_id, bytes32(static_cast<uint8_t>(conn_id)),
                                         {.capacity = 64, .bytes = outbound_byte_bounds(limits, registry.held_bytes())});
        EXPECT_TRUE(join_room(registry, std::move(request), t0).has_value());
        drain(peer);  // peer_joined
        return std::move(peer);
    }

    // Takes what waits for the peer and reports it written, as a session keeping up does.
    static std::vector<OuterFrame> drain(TestPeer& peer) {
        auto frames = peer.frames();
        peer.outbound.set_outside_bytes(0);
        return frames;
    }

    RoomRegistry registry;
    Instant t0 = Instant{} + 10h;
    static constexpr uint64_t kPerPeer = 2 * 1048576;
    static constexpr std::size_t kFrame = 700000;  // three of them exceed kPerPeer
};

// A target over its byte bound is a slow consumer long before its queue is full of
// frames: the same counters, lines and signal as a full queue.
TEST_F(QueuedBytesRegistryTest, TargetOverItsByteBoundIsEvictedAsSlowConsumer) {
    TestPeer cli = joined("room-1", Role::Cli, 1, kPerPeer);
    TestPeer app = joined("room-1", Role::App, 2, kPerPeer);
    drain(cli);

    forward_frame(registry, "room-1", Role::Cli, 1, data_frame(kFrame, 1), t0);
    forward_frame(registry, "room-1", Role::Cli, 1, data_frame(kFrame, 2), t0);
    EXPECT_EQ(registry.held_bytes()->held.load(), 2 * outbound_wire_bytes(queued_frame(data_frame(kFrame))));
    ::testing::internal::CaptureStderr();
    forward_frame(registry, "room-1", Role::Cli, 1, data_frame(kFrame, 3), t0);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(log,
              "WARN brimwick: slow consumer eviction room=room-1 role=App reason=channel full "
              "discarded_frame_bytes=700000 evictions_total=1\n"
              "WARN brimwick: relay forward evicted peer room=room-1 from=Cli to=App "
              "reason=channel full discarded_frame_bytes=700000 queue_high_water=2\n");
    EXPECT_EQ(counters_for_test(registry).slow_consumer_evictions_app.load(), 1u);
    EXPECT_EQ(counters_for_test(registry).slow_consumer_discarded_bytes.load(), kFrame);
    EXPECT_EQ(app.signals(), (std::vector<EvictReason>{EvictReason::SlowConsumer}));
    EXPECT_EQ(drain(cli), (std::vector<OuterFrame>{PeerLeft{.role = Role::App}}));
    EXPECT_FALSE(find_room(registry, "room-1")->app.has_value());

    // The evicted session discards what waited for it: nothing stays counted.
    app.outbound.close();
    EXPECT_EQ(registry.held_bytes()->held.load(), 0u);
}

// Room for three frames across all peers, less one byte.
class ServerWideBoundTest : public QueuedBytesRegistryTest {
protected:
    ServerWideBoundTest() : QueuedBytesRegistryTest(3 * outbound_wire_bytes(queued_frame(data_frame(kFrame))) - 1) {}
};

// The server-wide bound: a room whose target is within its own bound still has it
// evicted when the bytes held for all peers would pass the limit.
TEST_F(ServerWideBoundTest, ForwardPastTheServerWideBoundEvictsItsTarget) {
    const uint64_t wire = outbound_wire_bytes(queued_frame(data_frame(kFrame)));
    TestPeer cli_a = joined("room-a", Role::Cli, 1, kPerPeer);
    TestPeer app_a = joined("room-a", Role::App, 2, kPerPeer);
    TestPeer cli_b = joined("room-b", Role::Cli, 3, kPerPeer);
    TestPeer app_b = joined("room-b", Role::App, 4, kPerPeer);
    drain(cli_a);
    drain(cli_b);
    EXPECT_EQ(registry.held_bytes()->held.load(), 0u);

    forward_frame(registry, "room-a", Role::Cli, 1, data_frame(kFrame, 1), t0);
    forward_frame(registry, "room-a", Role::Cli, 1, data_frame(kFrame, 2), t0);
    ::testing::internal::CaptureStderr();
    forward_frame(registry, "room-b", Role::Cli, 3, data_frame(kFrame, 1), t0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "slow consumer eviction room=room-b role=App reason=channel full"),
              std::string::npos);
    EXPECT_EQ(counters_for_test(registry).slow_consumer_evictions_total.load(), 1u);
    EXPECT_EQ(app_b.signals(), (std::vector<EvictReason>{EvictReason::SlowConsumer}));
    EXPECT_TRUE(app_a.signals().empty());
    EXPECT_EQ(drain(cli_b), (std::vector<OuterFrame>{PeerLeft{.role = Role::App}}));
    app_b.outbound.close();
    EXPECT_EQ(registry.held_bytes()->held.load(), 2 * wire);
}

}  // namespace
}  // namespace brimwick

/*
 * Tests the bounded channel made by make_channel. Copyable Senders offer items and get Accepted,
 * Full or Closed, and one Receiver takes them in order, singly, in batches or all at once. Closing
 * the receiver discards waiting items. Once the last sender goes the channel is finished, but the
 * receiver still gets what was queued. An optional callback wakes the receiver on the first item
 * after empty and when the last sender leaves.
 */
#include "rooms/peer_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace brimwick {
namespace {

TEST(PeerChannel, FullThenClosedByReceiver) {
    // Capacity is 2, so the third offer finds the channel full.
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_EQ(tx.offer(1), OfferResult::Accepted);
    EXPECT_EQ(tx.offer(2), OfferResult::Accepted);
    EXPECT_EQ(tx.offer(3), OfferResult::Full);
    EXPECT_EQ(offer_failure_text(OfferResult::Full), "channel full");

    rx.close();
    EXPECT_EQ(tx.offer(4), OfferResult::Closed);
    EXPECT_EQ(offer_failure_text(OfferResult::Closed), "channel closed");
    EXPECT_EQ(tx.backlog(), 0u) << "a closed receiver's items are discarded";
}

TEST(PeerChannel, ReceiverGetsWhatIsQueuedAfterLastSenderGoes) {
    auto [tx, rx] = make_channel<int>(4);
    {
        Sender<int> copy = tx;  // copies count as senders
        ASSERT_EQ(copy.offer(1), OfferResult::Accepted);
        // Assigning a default Sender drops this handle's hold on the channel, while the copy keeps
        // it open.
        tx = Sender<int>();
        EXPECT_FALSE(rx.finished()) << "a copy still holds the channel open";
        ASSERT_EQ(copy.offer(2), OfferResult::Accepted);
    }
    EXPECT_FALSE(rx.finished());
    std::vector<int> out;
    // This drain delivers both items. After that, the channel is finished and empty, so drain
    // returns false and try_take gives nothing.
    EXPECT_TRUE(rx.drain(out));
    EXPECT_EQ(out, (std::vector<int>{1, 2}));
    EXPECT_TRUE(rx.finished());
    EXPECT_FALSE(rx.drain(out));
    EXPECT_FALSE(rx.try_take().has_value());
}

// Interleaved offers and takes make the ring wrap and grow while items are waiting;
// the order must survive both, and survive the ring being drained (it keeps its
// storage) or released while idle (a release while items wait keeps them).
TEST(PeerChannel, KeepsOrderAcrossWrapAndGrowth) {
    auto [tx, rx] = make_channel<int>(8);
    int next_in = 0;
    int next_out = 0;
    for (int round = 0; round < 50; ++round) {
        const int burst = 1 + round % 5;
        for (int i = 0; i < burst && tx.backlog() < tx.capacity(); ++i) {
            ASSERT_EQ(tx.offer(next_in++), OfferResult::Accepted);
        }
        // Rounds take 0 to 2 items against bursts of 1 to 5, so items pile up and the ring wraps
        // while holding them.
        const int takes = round % 3;
        for (int i = 0; i < takes; ++i) {
            if (auto v = rx.try_take()) {
                EXPECT_EQ(*v, next_out++);
            }
        }
        // Every seventh round, storage is released while items may be waiting, then everything is
        // drained. Every fourteenth round it is released again on an empty ring.
        if (round % 7 == 6) {
            rx.release_idle_storage();
            std::vector<int> all;
            rx.drain(all);
            for (int v : all) EXPECT_EQ(v, next_out++);
            if (round % 14 == 13) rx.release_idle_storage();
        }
    }
    std::vector<int> rest;
    rx.drain(rest);
    for (int v : rest) EXPECT_EQ(v, next_out++);
    // Every offered item came out exactly once and in order.
    EXPECT_EQ(next_out, next_in);
}

// Each item's arrival instant comes out with it, in order and across a batch
// boundary; an item offered without one carries the default instant.
TEST(PeerChannel, ArrivalInstantsTravelWithTheirItems) {
    auto [tx, rx] = make_channel<int>(8);
    const Instant base{};
    size_t backlog = 0;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(tx.offer_within_shared_bound(int{i}, backlog, base + std::chrono::seconds(i)), OfferResult::Accepted);
    }
    ASSERT_EQ(tx.offer(4), OfferResult::Accepted);

    std::vector<int> items;
    std::vector<Instant> arrivals;
    rx.take_batch(items, 2, &arrivals);
    EXPECT_EQ(items, (std::vector<int>{1, 2}));
    EXPECT_EQ(arrivals, (std::vector<Instant>{base + std::chrono::seconds(1), base + std::chrono::seconds(2)}));
    // take_batch appends rather than replaces, so after this call items holds all four and
    // arrivals keeps pace with it.
    rx.take_batch(items, 8, &arrivals);
    EXPECT_EQ(items, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(arrivals.size(), 4u);
    EXPECT_EQ(arrivals[2], base + std::chrono::seconds(3));
    EXPECT_EQ(arrivals[3], Instant{});
}

// Taken or discarded items must not linger in the channel's storage.
TEST(PeerChannel, ReleasesItemsWhenTakenAndWhenReceiverCloses) {
    auto item = std::make_shared<int>(7);
    std::weak_ptr<int> watch = item;
    auto [tx, rx] = make_channel<std::shared_ptr<int>>(4);
    ASSERT_EQ(tx.offer(std::move(item)), OfferResult::Accepted);
    { auto taken = rx.try_take(); }
    // The channel held the only owner, so the pointer expires as soon as the taken value leaves
    // scope.
    EXPECT_TRUE(watch.expired());

    auto second = std::make_shared<int>(8);
    watch = second;
    ASSERT_EQ(tx.offer(std::move(second)), OfferResult::Accepted);
    rx.close();
    EXPECT_TRUE(watch.expired());
}

TEST(PeerChannel, FailedOfferLeavesTheItemWithTheCaller) {
    auto [tx, rx] = make_channel<std::string>(1);
    ASSERT_EQ(tx.offer(std::string("a")), OfferResult::Accepted);
    std::string second = "b";
    size_t backlog = 99;
    EXPECT_EQ(tx.offer(std::move(second), backlog), OfferResult::Full);
    EXPECT_EQ(backlog, 1u) << "the backlog is measured before the offer";
    // A failed offer must not move from its argument, so the caller still holds the item.
    EXPECT_EQ(second, "b");
}

TEST(PeerChannel, WakesOnFirstItemAndOnCloseButNotAfterReceiverCloses) {
    int wakes = 0;
    auto [tx, rx] = make_channel<int>(4, [&wakes] { ++wakes; });
    tx.offer(1);
    tx.offer(2);  // already non-empty: the receiver has been told
    EXPECT_EQ(wakes, 1);
    std::vector<int> out;
    rx.drain(out);
    // The drain emptied the channel, so this offer wakes the receiver a second time.
    tx.offer(3);
    EXPECT_EQ(wakes, 2);

    Sender<int> copy = tx;
    tx = Sender<int>();
    EXPECT_EQ(wakes, 2) << "a sender is left";
    copy = Sender<int>();
    EXPECT_EQ(wakes, 3) << "the last sender's departure closes the channel";

    int later_wakes = 0;
    auto [tx2, rx2] = make_channel<int>(4, [&later_wakes] { ++later_wakes; });
    // After the receiver closes, neither an offer nor the last sender leaving calls the callback.
    rx2.close();
    tx2.offer(1);
    tx2 = Sender<int>();
    EXPECT_EQ(later_wakes, 0);
}

TEST(PeerChannel, DefaultHandlesAreInert) {
    Sender<int> tx;
    // A default Sender has no channel, so its offer reports Closed. A default Receiver counts as
    // finished and drains nothing.
    EXPECT_EQ(tx.offer(1), OfferResult::Closed);
    Receiver<int> rx;
    EXPECT_TRUE(rx.finished());
    std::vector<int> out;
    EXPECT_FALSE(rx.drain(out));
}

}  // namespace
}  // namespace brimwick

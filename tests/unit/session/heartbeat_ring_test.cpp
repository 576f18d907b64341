#include "session/heartbeat_ring.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace brimwick {
namespace {

struct Member : RingHook {
    int visits = 0;
};

// The ticks on which each member was visited, for `ticks` ticks.
std::vector<std::size_t> visit_ticks(HeartbeatRing& ring, const Member& watched, std::size_t ticks) {
    std::vector<std::size_t> seen;
    for (std::size_t tick = 0; tick < ticks; ++tick) {
        ring.advance([&](RingHook& member) {
            auto& m = static_cast<Member&>(member);
            ++m.visits;
            if (&m == &watched) seen.push_back(tick);
        });
    }
    return seen;
}

constexpr std::size_t kSlots = HeartbeatRing::kSlots;

// A member enlisted between two ticks is first visited a whole period after the next
// one, whatever the slot, and then every period: never early, never twice a period.
TEST(HeartbeatRing, VisitsEachMemberOncePerPeriodStartingAWholePeriodLater) {
    for (std::size_t offset : {std::size_t{0}, std::size_t{1}, kSlots / 2, kSlots - 1}) {
        HeartbeatRing ring;
        Member other, watched;
        ring.enlist(other);
        visit_ticks(ring, other, offset);
        ring.enlist(watched);
        const auto seen = visit_ticks(ring, watched, 3 * kSlots + 1);
        const std::vector<std::size_t> expected = {kSlots, 2 * kSlots, 3 * kSlots};
        EXPECT_EQ(seen, expected) << "enlisted after " << offset << " ticks";
        ring.remove(watched);
        ring.remove(other);
    }
}

TEST(HeartbeatRing, RemovedMembersAreNotVisitedAndRemovalIsIdempotent) {
    HeartbeatRing ring;
    std::array<Member, 3> members;
    for (auto& m : members) ring.enlist(m);
    ring.enlist(members[0]);  // already enlisted: stays where it is
    ring.remove(members[1]);
    ring.remove(members[1]);
    Member never;
    ring.remove(never);
    visit_ticks(ring, members[0], 2 * kSlots + 1);
    EXPECT_EQ(members[0].visits, 2);
    EXPECT_EQ(members[1].visits, 0);
    EXPECT_EQ(members[2].visits, 2);
    // Out of the ring and back in: a fresh start, a whole period away.
    ring.remove(members[2]);
    ring.enlist(members[2]);
    visit_ticks(ring, members[2], kSlots);
    EXPECT_EQ(members[2].visits, 2);
}

// Sessions join and leave on every worker thread while the housekeeping thread ticks.
TEST(HeartbeatRing, EnlistAndRemoveRaceWithTicks) {
    HeartbeatRing ring;
    std::array<Member, 64> members;
    std::thread churn([&] {
        for (int round = 0; round < 200; ++round) {
            for (auto& m : members) ring.enlist(m);
            for (auto& m : members) ring.remove(m);
        }
    });
    for (int tick = 0; tick < 2000; ++tick) ring.advance([](RingHook&) {});
    churn.join();
    int visits = 0;
    for (int tick = 0; tick < static_cast<int>(2 * kSlots); ++tick) ring.advance([&](RingHook&) { ++visits; });
    EXPECT_EQ(visits, 0);
}

}  // namespace
}  // namespace brimwick

#include "http/connection_table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace brimwick {
namespace {

using namespace std::chrono_literals;

const IpAddress kFirst = boost::asio::ip::make_address("192.0.2.1");
const IpAddress kSecond = boost::asio::ip::make_address("192.0.2.2");
const IpAddress kSixth = boost::asio::ip::make_address("2001:db8::1");

// Connections as slots, each with a closer that notes which one was shed.
struct Fixture {
    Fixture(uint64_t per_address, uint64_t budget) : table(per_address, budget) {}

    HttpAdmissionOutcome admit(const IpAddress& address, Clock::time_point now, uint64_t others_open = 0) {
        const int id = static_cast<int>(slots.size());
        slots.push_back(std::make_unique<HttpConnectionSlot>());
        return table.admit(*slots.back(), address, others_open, now, [this, id] { shed.push_back(id); });
    }

    HttpConnectionTable table;
    std::vector<std::unique_ptr<HttpConnectionSlot>> slots;
    std::vector<int> shed;
};

const Clock::time_point t0{};

TEST(HttpConnectionTable, BoundsEachAddressAndFreesTheShareWhenAConnectionEnds) {
    for (uint64_t configured : {0u, 1u, 3u}) {
        const uint64_t limit = configured == 0 ? 1 : configured;  // 0 means 1
        Fixture f(configured, 1000);
        for (uint64_t i = 0; i < limit; ++i) EXPECT_EQ(f.admit(kFirst, t0).admission, HttpAdmission::Admitted);
        EXPECT_EQ(f.admit(kFirst, t0).admission, HttpAdmission::OverAddressLimit) << configured;
        // Other addresses, IPv6 included, have shares of their own.
        EXPECT_EQ(f.admit(kSecond, t0).admission, HttpAdmission::Admitted);
        EXPECT_EQ(f.admit(kSixth, t0).admission, HttpAdmission::Admitted);
        EXPECT_EQ(f.table.open_from(kFirst), limit);
        EXPECT_EQ(f.table.open(), limit + 2);

        // Released (an upgrade) or destroyed (the connection ended): counted once only.
        f.slots[0]->release();
        f.slots[0]->release();
        EXPECT_EQ(f.table.open_from(kFirst), limit - 1);
        EXPECT_EQ(f.admit(kFirst, t0).admission, HttpAdmission::Admitted);
        f.slots.back().reset();
        f.slots[0].reset();
        EXPECT_EQ(f.table.open(), limit + 1);
        EXPECT_TRUE(f.shed.empty());
    }
}

TEST(HttpConnectionTable, AtTheBudgetTheOldestWaitingConnectionMakesRoom) {
    // Budget 4, one descriptor held by an upgraded connection: three HTTP connections fit.
    Fixture f(100, 4);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(f.admit(kFirst, t0 + i * 1ms, 1).admission, HttpAdmission::Admitted);

    // Too young to shed: a new client's request may be on its way. The newcomer is refused.
    auto early = f.admit(kSecond, t0 + 500ms, 1);
    EXPECT_EQ(early.admission, HttpAdmission::OverProcessLimit);
    EXPECT_FALSE(early.shed);

    // The first is being answered; the second has waited long enough and goes.
    f.slots[0]->mark_answering();
    auto later = f.admit(kSecond, t0 + 2s, 1);
    EXPECT_EQ(later.admission, HttpAdmission::Admitted);
    ASSERT_TRUE(later.shed);
    later.shed();
    EXPECT_EQ(f.shed, std::vector<int>{1});
    EXPECT_EQ(f.table.open(), 3u);
    EXPECT_EQ(f.table.open_from(kFirst), 2u);

    // Waiting again after its answer, the first is the oldest once more, but its wait
    // only began now.
    f.slots[0]->mark_waiting(t0 + 2s);
    auto next = f.admit(kSecond, t0 + 2500ms, 1);
    ASSERT_TRUE(next.shed);
    next.shed();
    EXPECT_EQ(f.shed, (std::vector<int>{1, 2}));

    // A shed slot is no longer counted: its end changes nothing.
    f.slots[1].reset();
    f.slots[2].reset();
    EXPECT_EQ(f.table.open(), 3u);

    // Fewer upgraded connections leave room without shedding anyone.
    EXPECT_EQ(f.admit(kSecond, t0 + 10s, 0).admission, HttpAdmission::Admitted);
    EXPECT_EQ(f.shed.size(), 2u);
}

TEST(HttpConnectionTable, ShedsOldestFirstWhenDescriptorsRunOut) {
    Fixture f(100, 1000);
    for (int i = 0; i < 4; ++i) f.admit(i % 2 ? kFirst : kSecond, t0 + i * 1s);
    f.slots[1]->mark_answering();
    const auto now = t0 + 3500ms;  // the last one has waited only 500 ms
    for (auto expected : {0, 2}) {
        auto shed = f.table.shed_oldest(now);
        ASSERT_TRUE(shed);
        shed();
        EXPECT_EQ(f.shed.back(), expected);
    }
    EXPECT_FALSE(f.table.shed_oldest(now));
    EXPECT_TRUE(f.table.shed_oldest(now + 1s));
}

TEST(HttpConnectionTable, AnAddressOverItsShareNeverCostsAnotherClientItsConnection) {
    Fixture f(1, 2);
    f.admit(kFirst, t0);
    f.admit(kSecond, t0);
    EXPECT_EQ(f.admit(kFirst, t0 + 1min).admission, HttpAdmission::OverAddressLimit);
    EXPECT_TRUE(f.shed.empty());
    EXPECT_EQ(f.table.open(), 2u);
}

TEST(ConnectionDescriptorBudget, KeepsAReserveOfAnEighthAndAtLeast64) {
    struct Case {
        uint64_t limit;
        uint64_t budget;
    };
    const Case cases[] = {
        {16384, 14336}, {1024, 896}, {256, 192}, {512, 448}, {100, 50}, {64, 32}, {1, 1}, {0, 0},
        {uint64_t{1} << 40, (uint64_t{1} << 20) - (uint64_t{1} << 17)},
    };
    for (const auto& c : cases) EXPECT_EQ(connection_descriptor_budget(c.limit), c.budget) << c.limit;
}

}  // namespace
}  // namespace brimwick

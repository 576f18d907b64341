#include "common/thread_tallies.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brimwick {
namespace {

// Counts from several threads all arrive, each index apart from the others.
TEST(ThreadTallies, SumsWhatEveryThreadCounted) {
    ThreadTallies<3> tallies;
    constexpr int kThreads = 4;
    constexpr int kCounts = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&tallies, t] {
            for (int i = 0; i < kCounts; ++i) {
                tallies.add(0);
                tallies.add(2, static_cast<uint64_t>(t));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    tallies.add(1, 7);
    const auto total = tallies.sum();
    EXPECT_EQ(total[0], uint64_t{kThreads} * kCounts);
    EXPECT_EQ(total[1], 7u);
    EXPECT_EQ(total[2], uint64_t{kCounts} * (0 + 1 + 2 + 3));
}

// Two owners used in turn by one thread keep their counts apart, and a new owner at a
// freed one's address starts from zero.
TEST(ThreadTallies, OwnersNeverShareCounts) {
    ThreadTallies<1> a;
    ThreadTallies<1> b;
    for (int i = 0; i < 1000; ++i) {
        a.add(0);
        b.add(0, 2);
    }
    EXPECT_EQ(a.sum()[0], 1000u);
    EXPECT_EQ(b.sum()[0], 2000u);
    for (int round = 0; round < 3; ++round) {
        auto* fresh = new ThreadTallies<1>();
        EXPECT_EQ(fresh->sum()[0], 0u);
        fresh->add(0, 5);
        EXPECT_EQ(fresh->sum()[0], 5u);
        delete fresh;
    }
}

}  // namespace
}  // namespace brimwick

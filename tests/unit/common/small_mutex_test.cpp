#include "common/small_mutex.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace brimwick {
namespace {

// More threads than cores, so holders are descheduled while others wait and the
// sleeping path is taken as well as the spinning one.
TEST(SmallMutex, ExcludesUnderContention) {
    SmallMutex mutex;
    uint64_t counter = 0;  // unprotected but for the mutex: a lost update shows a fault
    constexpr int kThreads = 6;
    constexpr int kRounds = 50000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard lock(mutex);
                counter = counter + 1;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, uint64_t{kThreads} * kRounds);
}

TEST(SmallMutex, TryLockFailsWhileHeld) {
    SmallMutex mutex;
    ASSERT_TRUE(mutex.try_lock());
    std::thread other([&] { EXPECT_FALSE(mutex.try_lock()); });
    other.join();
    mutex.unlock();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

static_assert(sizeof(SmallMutex) == 1);

}  // namespace
}  // namespace brimwick

#include "session/forward_delay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace brimwick {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A bound is the bucket's inclusive upper end, as a scraper reads `le`.
TEST(ForwardDelay, BucketIsTheFirstBoundNotExceeded) {
    struct Case {
        Clock::duration delay;
        std::size_t bucket;
    };
    const Case cases[] = {
        {Clock::duration::zero(), 0},
        {microseconds(50), 0},
        {microseconds(50) + nanoseconds(1), 1},
        {microseconds(999), 4},
        {milliseconds(1), 4},
        {milliseconds(50), 8},
        {std::chrono::seconds(2), 11},
        {std::chrono::seconds(2) + nanoseconds(1), 12},
        {std::chrono::hours(1), 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(forward_delay_bucket(c.delay), c.bucket) << nanoseconds(c.delay).count() << " ns";
    }
}

// Frames the relay wrote itself carry no arrival and are not timed; the others land
// in their buckets, the count and the sum, from any thread.
TEST(ForwardDelay, RecordsEveryStampedFrameOnce) {
    const ForwardDelayTotals before = forward_delay_totals();
    const Instant handed_off = Instant{} + std::chrono::hours(1);
    const std::vector<Instant> arrivals = {
        handed_off - microseconds(20), Instant{}, handed_off - milliseconds(3), handed_off - std::chrono::seconds(9),
    };
    record_forward_delays(arrivals, handed_off);
    std::thread([&] { record_forward_delays(std::vector<Instant>{handed_off - microseconds(20)}, handed_off); }).join();

    const ForwardDelayTotals after = forward_delay_totals();
    EXPECT_EQ(after.count - before.count, 4u);
    EXPECT_EQ(after.sum_nanoseconds - before.sum_nanoseconds,
              static_cast<uint64_t>(nanoseconds(microseconds(40) + milliseconds(3) + std::chrono::seconds(9)).count()));
    std::vector<uint64_t> added;
    for (std::size_t i = 0; i < after.buckets.size(); ++i) added.push_back(after.buckets[i] - before.buckets[i]);
    EXPECT_EQ(added, (std::vector<uint64_t>{2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace brimwick

/*
 * Records forward delays into per-thread tallies and adds them up on demand. Slots 0 to
 * kBucketCount-1 hold the bucket counts, the last of them for delays above every bound, and the
 * next slot holds the nanosecond sum. forward_delay_totals sums all threads and derives count from
 * the buckets.
 */
#include "session/forward_delay.hpp"

#include <algorithm>
#include <numeric>

#include "common/thread_tallies.hpp"

namespace brimwick {

namespace {

constexpr std::size_t kBucketCount = kForwardDelayBounds.size() + 1;
constexpr std::size_t kSumTally = kBucketCount;

ThreadTallies<kBucketCount + 1>& delay_tallies() {
    static ThreadTallies<kBucketCount + 1> tallies;
    return tallies;
}

}  // namespace

std::size_t forward_delay_bucket(Clock::duration delay) {
    // lower_bound keeps a delay equal to a bound in that bound's bucket: 50 µs gives 0, 51 µs
    // gives 1, and anything over 2 s gives 12.
    return static_cast<std::size_t>(std::lower_bound(kForwardDelayBounds.begin(), kForwardDelayBounds.end(), delay) -
                                    kForwardDelayBounds.begin());
}

void record_forward_delays(std::span<const Instant> arrivals, Instant handed_off) {
    auto& tallies = delay_tallies();
    uint64_t sum = 0;
    for (const Instant arrived : arrivals) {
        if (arrived == Instant{}) continue;
        // The clock is monotonic across threads and the take follows the offer, so this
        // is never negative; the guard keeps a bad stamp from wrapping the sum.
        const Clock::duration delay = std::max(handed_off - arrived, Clock::duration::zero());
        tallies.add(forward_delay_bucket(delay));
        sum += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count());
    }
    // Skipping a zero sum saves a write.
    if (sum > 0) tallies.add(kSumTally, sum);
}

ForwardDelayTotals forward_delay_totals() {
    const auto sum = delay_tallies().sum();
    ForwardDelayTotals totals;
    std::copy_n(sum.begin(), kBucketCount, totals.buckets.begin());
    totals.count = std::accumulate(totals.buckets.begin(), totals.buckets.end(), uint64_t{0});
    totals.sum_nanoseconds = sum[kSumTally];
    return totals;
}

}  // namespace brimwick

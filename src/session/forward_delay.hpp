// How long relayed frames wait inside the relay: from the read that brought a frame
// in to the send that handed its last byte to the partner's socket. It is the latency
// the relay itself adds (queueing behind the partner's earlier frames, and behind a
// socket that is not taking bytes, included), kept as a histogram for metrics.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "common/clock.hpp"

namespace brimwick {

// Upper bounds of the histogram's buckets. A healthy relay hands a frame on within
// tens of microseconds; the upper buckets tell an overloaded one (the alert on the
// 99th percentile looks at 50 ms) from a partner whose socket has stopped taking bytes.
inline constexpr std::array<Clock::duration, 12> kForwardDelayBounds = {
    std::chrono::microseconds(50),  std::chrono::microseconds(100), std::chrono::microseconds(250),
    std::chrono::microseconds(500), std::chrono::milliseconds(1),   std::chrono::milliseconds(5),
    std::chrono::milliseconds(10),  std::chrono::milliseconds(25),  std::chrono::milliseconds(50),
    std::chrono::milliseconds(100), std::chrono::milliseconds(500), std::chrono::seconds(2),
};

// Counts per bucket (not cumulative; the last one is above every bound), their total
// of frames and the sum of their delays. Monotonic since the process started.
struct ForwardDelayTotals {
    std::array<uint64_t, kForwardDelayBounds.size() + 1> buckets{};
    uint64_t count = 0;
    uint64_t sum_nanoseconds = 0;
    bool operator==(const ForwardDelayTotals&) const = default;
};

// The bucket a delay falls in: the first whose bound it does not exceed.
std::size_t forward_delay_bucket(Clock::duration delay);

// Counts frames that arrived at `arrivals` and were handed off at `handed_off`. A
// default Instant marks a frame the relay wrote itself (no arrival): not counted.
// Counting is per thread, so a worker touches no cache line another one writes.
void record_forward_delays(std::span<const Instant> arrivals, Instant handed_off);

ForwardDelayTotals forward_delay_totals();

}  // namespace brimwick

// The one clock of the relay's timeouts, rates and expiry: the monotonic clock, so
// that setting the wall clock never expires a room, refills a bucket or ends a linger.
// Names only; nothing here reads the clock.
#pragma once

#include <chrono>

namespace brimwick {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

}  // namespace brimwick

// The periodic housekeeping of a running relay: room expiry, the stats line and the
// ticks of the sessions' heartbeat ring.
// Started once by start-up after the listener is bound; never joined.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/process_stats.hpp"
#include "server/relay_state.hpp"

namespace brimwick {

// Rooms idle longer than this are removed by the expiry sweep.
inline constexpr std::chrono::seconds kRoomMaxIdle{1800};

// One expiry tick: removes idle rooms as of `now`, counts them for the next stats
// line and in the running total, and prunes the speech-URL buckets. Returns the rooms removed.
uint64_t run_expiry_tick(const RelayState& state, std::chrono::steady_clock::time_point now);

// One stats tick: the census, this process's CPU and memory since the sampler's last
// sample, and the expired-room count since the last line (which starts again at 0).
std::string take_stats_line(const RelayState& state, ProcessStatsSampler& sampler);

// Starts the room-expiry task, the stats task and the heartbeat ring's ticks, each on
// `executor` with its own copy of the state. Returns at once; the tasks run until the process ends.
void start_background_tasks(const boost::asio::any_io_executor& executor, const RelayState& state);

}  // namespace brimwick

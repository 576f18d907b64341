// The periodic housekeeping of a running relay: room expiry and the stats line.
// Started once by start-up after the listener is bound; never joined.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "relay/relay_state.hpp"

namespace brimwick {

// Starts the room-expiry task, then the stats task, each on `executor` with its own
// copy of the state. Returns at once; the tasks run until the process ends.
void start_background_tasks(const boost::asio::any_io_executor& executor, const RelayState& state);

}  // namespace brimwick

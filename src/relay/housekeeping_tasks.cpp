#include "relay/housekeeping_tasks.hpp"

namespace brimwick {

// Placeholder until the room-expiry and stats tasks land.
void start_background_tasks(const boost::asio::any_io_executor&, const RelayState&) {}

}  // namespace brimwick

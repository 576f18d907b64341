/*
 * Builds the relay's shared state from a config: a new room registry, the config as a const,
 * zeroed counters and fresh per-address and rtasr limiter objects, each behind its own shared
 * pointer.
 */
#include "relay/relay_state.hpp"

#include "relay/connection_limits.hpp"
#include "relay/registry.hpp"
#include "speech/rtasr_limiter.hpp"

namespace brimwick {

RelayState make_relay_state(RelayConfig config) {
    // The connection counter starts at 1, so the first fetch_add gives the first session conn=1,
    // and conn_id 0 is never assigned.
    return RelayState{
        .rooms = std::make_shared<RoomRegistry>(),
        .config = std::make_shared<const RelayConfig>(std::move(config)),
        .next_connection = std::make_shared<std::atomic<uint64_t>>(1),
        .rooms_expired = std::make_shared<std::atomic<uint64_t>>(0),
        .active_connections = std::make_shared<std::atomic<uint64_t>>(0),
        .connections_per_address = std::make_shared<ConnectionsPerAddress>(),
        .rtasr_limiter = std::make_shared<RtasrRateLimiter>(),
    };
}

}  // namespace brimwick

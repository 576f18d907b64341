/*
 * Builds the process-wide shared objects once at start-up and hands the routes their share.
 * make_relay_state puts each member behind its own shared_ptr, so every copy of the returned
 * RelayState aliases the same registry, counters and limiters. build_router then copies out only
 * the pointers each route context needs. workers is not set here, and build_router copies it as it
 * stands at the call, so a value set later does not reach a router built earlier.
 */
#include "server/relay_state.hpp"

#include "admission/connection_limits.hpp"
#include "http/connection_table.hpp"
#include "rooms/outbound_bytes.hpp"
#include "rooms/registry.hpp"
#include "session/heartbeat_ring.hpp"
#include "speech/rtasr_limiter.hpp"

namespace brimwick {

RelayState make_relay_state(RelayConfig config) {
    auto rooms = std::make_shared<RoomRegistry>(effective_queued_bytes_total(config.limits));
    // The HTTP table gets a per-IP cap and a descriptor budget derived from the process's soft
    // open-files limit, which is read once here.
    auto http_connections = std::make_shared<HttpConnectionTable>(config.limits.max_http_connections_per_ip,
                                                                  connection_descriptor_budget(open_files_soft_limit()));
    return RelayState{
        .rooms = std::move(rooms),
        .config = std::make_shared<const RelayConfig>(std::move(config)),
        .next_connection = std::make_shared<std::atomic<uint64_t>>(1),
        .rooms_expired = std::make_shared<std::atomic<uint64_t>>(0),
        .rooms_expired_total = std::make_shared<std::atomic<uint64_t>>(0),
        .active_connections = std::make_shared<std::atomic<uint64_t>>(0),
        .connections_per_address = std::make_shared<ConnectionsPerAddress>(),
        .http_connections = std::move(http_connections),
        .rtasr_limiter = std::make_shared<RtasrRateLimiter>(),
        .heartbeats = std::make_shared<HeartbeatRing>(),
    };
}

Router build_router(const RelayState& state) {
    return Router{
        .sessions = SessionContext{state.rooms, state.config, state.next_connection, state.heartbeats},
        .connections = ConnectionCounters{state.active_connections, state.connections_per_address},
        .rtasr = RtasrContext{state.config, state.rooms, state.rtasr_limiter},
        .workers = state.workers,
    };
}

}  // namespace brimwick

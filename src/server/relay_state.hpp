// RelayState: the objects the process shares, made once at start-up. A copy is a set of
// shared references, so every handler, session and background task sees the same
// objects; each of them is handed only the members it uses (build_router).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "config/config.hpp"
#include "http/router.hpp"
#include "session/worker_executors.hpp"

namespace brimwick {

class RoomRegistry;
class HttpConnectionTable;
struct ConnectionsPerAddress;
class RtasrRateLimiter;
class HeartbeatRing;

struct RelayState {
    std::shared_ptr<RoomRegistry> rooms;
    std::shared_ptr<const RelayConfig> config;
    std::shared_ptr<std::atomic<uint64_t>> next_connection;  // starts at 1
    std::shared_ptr<std::atomic<uint64_t>> rooms_expired;  // since the last stats line
    std::shared_ptr<std::atomic<uint64_t>> rooms_expired_total;  // since start, never reset
    std::shared_ptr<std::atomic<uint64_t>> active_connections;
    std::shared_ptr<ConnectionsPerAddress> connections_per_address;
    std::shared_ptr<HttpConnectionTable> http_connections;  // the listener's, not yet upgraded
    std::shared_ptr<RtasrRateLimiter> rtasr_limiter;
    std::shared_ptr<HeartbeatRing> heartbeats;  // the joined sessions', ticked by housekeeping
    std::shared_ptr<const WorkerExecutors> workers;  // where connections run; set by the runtime's owner
};

RelayState make_relay_state(RelayConfig config);

// The routes' share of the state.
Router build_router(const RelayState& state);

}  // namespace brimwick

// The relay session: the life of one upgraded /ws connection, from the room-id
// check through the join to the end of relaying. It owns its socket, its queues'
// receiving sides and its ConnectionGuard; it meets other connections only through
// the registry and never holds a lock while it waits.
//
// A session is one object driven by completion handlers on its worker's one thread:
// the socket being readable or writable, its timer (the join deadline, the linger),
// the heartbeat ring's visits and wake-ups from its channels. It speaks WebSocket frames itself (src/websocket), so everything read in
// one system call is handled in one pass and everything queued for the peer leaves
// in one write. While it waits it holds no buffer and no pending read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>

#include "admission/connection_limits.hpp"
#include "config/config.hpp"
#include "protocol/frame.hpp"

namespace brimwick {

class RoomRegistry;
class HeartbeatRing;

// What the sessions of the process share: the rooms, the read-only configuration, the
// counter that numbers connections (it starts at 1) and the heartbeat ring.
struct SessionContext {
    std::shared_ptr<RoomRegistry> rooms;
    std::shared_ptr<const RelayConfig> config;
    std::shared_ptr<std::atomic<uint64_t>> next_connection;
    std::shared_ptr<HeartbeatRing> heartbeats;
};

// How the sessions of this process have ended, for the endings operators watch: each
// inbound limit that closed a connection, and peers that stopped answering pings.
// Monotonic since the process started.
struct SessionTotals {
    uint64_t oversized = 0;
    uint64_t rate_limited = 0;
    uint64_t text_flooding = 0;
    uint64_t control_flooding = 0;
    uint64_t heartbeat_timeouts = 0;
    bool operator==(const SessionTotals&) const = default;
};
SessionTotals session_totals();

// The socket options an upgraded connection gets from the configuration. Best effort:
// a socket that refuses one still relays, only as the kernel's defaults would have it.
void apply_socket_options(boost::asio::ip::tcp::socket& socket, const NetworkConfig& network);

// One tick of the heartbeat ring (every HeartbeatRing::kTick): each joined session
// whose turn it is gets its heartbeat on its own worker.
void tick_heartbeats(HeartbeatRing& ring);

// Starts the session on an upgraded socket (the 101 has been sent) and returns at
// once; the session keeps itself alive until its connection is gone. `early_bytes`
// are what the client sent behind its request head, read before the switch. The
// session runs where its socket is, which must be run by one thread.
void start_session(boost::asio::ip::tcp::socket socket, std::vector<uint8_t> early_bytes, SessionContext context,
                   std::string room_id, Role role, ConnectionGuard guard);

}  // namespace brimwick

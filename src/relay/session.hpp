// The relay session: the life of one upgraded /ws connection, from the room-id
// check through the join to the end of relaying. It owns its socket, its queues'
// receiving sides and its ConnectionGuard; it meets other connections only through
// the registry and never holds a lock while it waits.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "protocol/frame.hpp"
#include "relay/connection_limits.hpp"
#include "relay/relay_state.hpp"
#include "relay/ws_connection.hpp"

namespace brimwick {

boost::asio::awaitable<void> run_session(WsStream ws, RelayState state, std::string room_id,
                                         Role role, ConnectionGuard guard);

}  // namespace brimwick

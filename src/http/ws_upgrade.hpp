// Completes the WebSocket upgrade of an admitted /ws request and hands the connection
// to a relay session, which outlives the HTTP task that called this.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/ws_handler.hpp"
#include "session/session.hpp"

namespace brimwick {

// Writes the 101 answer to the request's `client_key`, then starts the session with
// the bare socket: the session lives for hours, and nothing the HTTP layer allocated
// may stay with it. A client that is gone before the 101 is written never gets a
// session; its admission is released and nothing is logged.
boost::asio::awaitable<void> upgrade_and_start_session(boost::asio::ip::tcp::socket socket,
                                                       std::string client_key,
                                                       std::vector<uint8_t> early_bytes,
                                                       WsAdmission admission, SessionContext sessions);

}  // namespace brimwick

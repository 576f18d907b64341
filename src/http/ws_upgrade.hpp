// Completes the WebSocket upgrade of an admitted /ws request and runs the relay
// session on the connection until it ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "http/ws_handler.hpp"

namespace brimwick {

// Takes the bare socket rather than the HTTP layer's stream: the session lives for
// hours, and everything the HTTP layer allocated must be gone by then.
boost::asio::awaitable<void> upgrade_and_run_session(
    boost::asio::ip::tcp::socket socket, boost::beast::http::request<boost::beast::http::empty_body> request,
    WsAdmission admission, RelayState state);

}  // namespace brimwick

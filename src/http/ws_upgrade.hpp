// Completes the WebSocket upgrade of an admitted /ws request and runs the relay
// session on the connection until it ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "http/ws_handler.hpp"

namespace brimwick {

boost::asio::awaitable<void> upgrade_and_run_session(
    boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::empty_body> request,
    WsAdmission admission, RelayState state);

}  // namespace brimwick

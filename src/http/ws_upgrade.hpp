// Completes the WebSocket upgrade of an admitted /ws request and hands the connection
// to a relay session, which outlives the HTTP task that called this.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "http/ws_handler.hpp"

namespace brimwick {

// Takes the bare socket rather than the HTTP layer's stream: the session lives for
// hours, and nothing the HTTP layer allocated may stay with it.
boost::asio::awaitable<void> upgrade_and_start_session(
    boost::asio::ip::tcp::socket socket, boost::beast::http::request<boost::beast::http::empty_body> request,
    std::vector<uint8_t> early_bytes, WsAdmission admission, RelayState state);

}  // namespace brimwick

#include "http/ws_upgrade.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "relay/session.hpp"

namespace brimwick {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// Beast answers the handshake only; the session speaks the frames itself.
void configure_handshake(websocket::stream<beast::tcp_stream>& ws) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.erase(beast::http::field::server);
    }));
}

}  // namespace

boost::asio::awaitable<void> upgrade_and_start_session(
    boost::asio::ip::tcp::socket socket, boost::beast::http::request<boost::beast::http::empty_body> request,
    std::vector<uint8_t> early_bytes, WsAdmission admission, RelayState state) {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    configure_handshake(ws);
    auto [ec] = co_await ws.async_accept(request, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;  // the client left before the switch: the guard is released, nothing is logged
    auto upgraded = beast::get_lowest_layer(ws).release_socket();
    start_session(std::move(upgraded), std::move(early_bytes), std::move(state), std::move(admission.room_id), admission.role,
                  std::move(admission.guard));
}

}  // namespace brimwick

/*
 * Wraps a Beast WebSocket stream over TCP so the relay session can read one message at a time,
 * send binary frames, Pings and Closes, and stop or drop the socket. configure_relay_websocket
 * sets the message limit, framing, timeouts and handshake response before the handshake is
 * answered. WsConnection then owns the stream and a single read buffer that every receive()
 * reuses, so a message's payload points into that buffer. Pings and Pongs reach the session only
 * through the callback, while a read is in progress.
 */
#include "relay/ws_connection.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

namespace brimwick {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Only the handshake has a timeout: idle timeout and keep-alive pings are turned off below, so the
// transport itself never closes a quiet connection.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// How long a Close may wait for the peer's answer before the connection is dropped.
constexpr auto kCloseHandshakeGrace = std::chrono::seconds(2);
// A read buffer larger than this after a message is given back, so a burst of large
// frames does not pin memory on an idle connection; small frames reuse it.
constexpr std::size_t kRetainedReadBuffer = 2 * 1024;

// Completion token that returns the error code in a tuple instead of throwing, so each operation
// below checks ec itself.
constexpr auto kAwaitable = asio::as_tuple(asio::use_awaitable);

// Example: a Close with code 1000 and reason "bye" gives "code=1000 reason=bye"; a Close without a
// code gives "none".
std::string describe_close(const websocket::close_reason& reason) {
    if (reason.code == websocket::close_code::none) return "none";
    std::string text = "code=" + std::to_string(static_cast<unsigned>(reason.code));
    if (!reason.reason.empty()) text.append(" reason=").append(reason.reason.c_str());
    return text;
}

}  // namespace

void configure_relay_websocket(WsStream& ws) {
    // A larger incoming message makes the read fail, and receive() reports it as Failed; with
    // auto_fragment off, each send_binary goes out as a single frame.
    ws.read_message_max(kMaxTransportMessageBytes);
    ws.auto_fragment(false);
    ws.binary(true);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.erase(beast::http::field::server);
    }));
}

WsConnection::WsConnection(WsStream ws) : ws_(std::move(ws)) {}

void WsConnection::on_control(std::function<void(WsControlKind, std::size_t)> callback) {
    // Close frames and any other kinds are not passed on.
    ws_.control_callback([cb = std::move(callback)](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping) cb(WsControlKind::Ping, payload.size());
        if (kind == websocket::frame_type::pong) cb(WsControlKind::Pong, payload.size());
    });
}

asio::awaitable<WsMessage> WsConnection::receive() {
    // Example: after a 64 KiB message the next read starts in a fresh buffer, while a 1 KiB one
    // keeps its capacity; clear() is still needed because the read appends.
    if (buffer_.capacity() > kRetainedReadBuffer) buffer_ = beast::flat_buffer();
    buffer_.clear();
    auto [ec, size] = co_await ws_.async_read(buffer_, kAwaitable);
    // A received Close gives Closed with its code and reason, a TCP end without a Close gives End,
    // and any other error gives Failed.
    if (ec == websocket::error::closed) {
        co_return WsMessage{WsMessageKind::Closed, {}, describe_close(ws_.reason())};
    }
    if (ec == asio::error::eof) {
        co_return WsMessage{WsMessageKind::End, {}, {}};
    }
    if (ec) co_return WsMessage{WsMessageKind::Failed, {}, ec.message()};
    auto data = buffer_.cdata();
    // The span aliases buffer_, so it is invalid once the next receive() clears or replaces it.
    std::span<const uint8_t> payload(static_cast<const uint8_t*>(data.data()), size);
    co_return WsMessage{ws_.got_binary() ? WsMessageKind::Binary : WsMessageKind::Text, payload, {}};
}

asio::awaitable<bool> WsConnection::send_binary(std::span<const uint8_t> bytes) {
    auto [ec, n] = co_await ws_.async_write(asio::const_buffer(bytes.data(), bytes.size()), kAwaitable);
    (void)n;
    co_return !ec;
}

asio::awaitable<bool> WsConnection::send_ping() {
    const websocket::ping_data empty;
    auto [ec] = co_await ws_.async_ping(empty, kAwaitable);
    co_return !ec;
}

asio::awaitable<bool> WsConnection::send_close(uint16_t code, std::string_view reason) {
    using namespace asio::experimental::awaitable_operators;
    // A close completes only when the peer answers (the pending read sees the
    // answer); a peer that never does must not hold the connection open.
    asio::steady_timer grace(ws_.get_executor(), kCloseHandshakeGrace);
    websocket::close_reason cr(static_cast<websocket::close_code>(code),
                               beast::string_view(reason.data(), reason.size()));
    // Whichever completes first cancels the other: index 0 means the close finished, so its error
    // decides the result; when the grace timer wins, the result is true even though the peer never
    // answered.
    auto result = co_await (ws_.async_close(cr, kAwaitable) || grace.async_wait(kAwaitable));
    if (result.index() == 0) co_return !std::get<0>(std::get<0>(result));
    co_return true;
}

void WsConnection::shutdown_send() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void WsConnection::drop() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

}  // namespace brimwick

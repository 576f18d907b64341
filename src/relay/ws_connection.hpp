// The relay session's narrow view of its WebSocket: receive one message, send a
// binary frame, a Ping or a Close, drop the connection. Everything the session knows
// about the WebSocket library stays behind this seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace brimwick {

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Largest message and frame the transport accepts: one byte more than the largest
// binary frame a peer may send, so that "too large" is the relay's own decision.
inline constexpr std::size_t kMaxTransportMessageBytes = 1048577;

// Applies the relay's transport settings before the handshake is answered.
void configure_relay_websocket(WsStream& ws);

enum class WsMessageKind : uint8_t { Binary, Text, End, Closed, Failed };
enum class WsControlKind : uint8_t { Ping, Pong };

struct WsMessage {
    WsMessageKind kind;
    std::span<const uint8_t> payload;  // Binary and Text; valid until the next receive
    std::string detail;                // Failed: the error text; Closed: the close code and reason
};

class WsConnection {
public:
    explicit WsConnection(WsStream ws);

    boost::asio::any_io_executor get_executor() { return ws_.get_executor(); }

    // Called during receive() for every Ping or Pong the peer sends, with its payload
    // length. The transport answers Pings by itself.
    void on_control(std::function<void(WsControlKind, std::size_t)> callback);

    boost::asio::awaitable<WsMessage> receive();
    boost::asio::awaitable<bool> send_binary(std::span<const uint8_t> bytes);
    boost::asio::awaitable<bool> send_ping();
    // Sends a Close with the code and reason; does not wait for the peer's reply.
    boost::asio::awaitable<bool> send_close(uint16_t code, std::string_view reason);
    // Stops sending; the peer sees the end of the stream once what was sent arrives.
    void shutdown_send();
    // Closes the socket at once; pending operations complete with errors.
    void drop();

private:
    WsStream ws_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace brimwick

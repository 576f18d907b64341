#include "client/relay_client.hpp"

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "protocol/codec.hpp"

namespace brimwick {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct RelayClient::Impl {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    beast::flat_buffer buffer;
    std::size_t pings = 0;
    // A read stays pending across receive() calls that time out: cancelling a
    // WebSocket read would end the stream.
    bool read_pending = false;
    std::optional<ClientEvent> read_result;

    // Runs the io_context until `done` or the timeout.
    bool run_until(const bool& done, Duration timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        io.restart();
        while (!done && std::chrono::steady_clock::now() < deadline) {
            if (io.run_one_until(deadline) == 0 && io.stopped()) break;  // nothing left to run
        }
        return done;
    }

    // For sends and the handshake: on timeout, cancel and wait for the operation.
    bool run_or_cancel(const bool& done, Duration timeout) {
        if (run_until(done, timeout)) return true;
        beast::get_lowest_layer(ws).cancel();
        while (!done) {
            io.restart();
            io.run_one();
        }
        return false;
    }

    void start_read();
};

RelayClient::RelayClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayClient::~RelayClient() = default;

Result<std::unique_ptr<RelayClient>, ConnectFailure> RelayClient::connect(const std::string& host,
                                                                          uint16_t port,
                                                                          const std::string& target,
                                                                          Duration timeout) {
    auto impl = std::make_unique<Impl>();
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return unexpected(ConnectFailure{"bad address: " + ec.message(), {}});
    auto& tcp_layer = beast::get_lowest_layer(impl->ws);
    tcp_layer.expires_after(timeout);
    tcp_layer.connect(tcp::endpoint(address, port), ec);
    if (ec) return unexpected(ConnectFailure{"connect: " + ec.message(), {}});
    // Peers send small frames back to back; none should wait for a delayed ACK.
    tcp_layer.socket().set_option(tcp::no_delay(true), ec);
    impl->ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++raw->pings;
    });
    websocket::response_type response;
    bool done = false;
    std::string host_header = host + ":" + std::to_string(port);
    impl->ws.async_handshake(response, host_header, target, [&](beast::error_code e) {
        ec = e;
        done = true;
    });
    if (!impl->run_or_cancel(done, timeout)) return unexpected(ConnectFailure{"handshake timed out", {}});
    tcp_layer.expires_never();
    if (ec) {
        return unexpected(ConnectFailure{"handshake: " + ec.message(),
                                         HandshakeRefusal{response.result_int(), response.body()}});
    }
    impl->ws.binary(true);
    impl->ws.auto_fragment(false);
    impl->ws.read_message_max(0);  // the tests send and expect frames of any size
    return std::unique_ptr<RelayClient>(new RelayClient(std::move(impl)));
}

bool RelayClient::send_frame(const OuterFrame& frame, Duration timeout) {
    auto bytes = encode_frame(frame);
    return send_binary(bytes, timeout);
}

bool RelayClient::send_binary(std::span<const uint8_t> bytes, Duration timeout) {
    bool done = false;
    beast::error_code ec;
    impl_->ws.binary(true);
    impl_->ws.async_write(asio::buffer(bytes.data(), bytes.size()), [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    return impl_->run_or_cancel(done, timeout) && !ec;
}

bool RelayClient::send_text(std::string_view text, Duration timeout) {
    bool done = false;
    beast::error_code ec;
    impl_->ws.text(true);
    impl_->ws.async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    bool ok = impl_->run_or_cancel(done, timeout) && !ec;
    impl_->ws.binary(true);
    return ok;
}

bool RelayClient::send_ping(std::string_view payload, Duration timeout) {
    bool done = false;
    beast::error_code ec;
    impl_->ws.async_ping(websocket::ping_data(payload.data(), payload.size()), [&](beast::error_code e) {
        ec = e;
        done = true;
    });
    return impl_->run_or_cancel(done, timeout) && !ec;
}

bool RelayClient::send_pong(std::string_view payload, Duration timeout) {
    bool done = false;
    beast::error_code ec;
    impl_->ws.async_pong(websocket::ping_data(payload.data(), payload.size()), [&](beast::error_code e) {
        ec = e;
        done = true;
    });
    return impl_->run_or_cancel(done, timeout) && !ec;
}

void RelayClient::Impl::start_read() {
    read_pending = true;
    buffer.clear();
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
        read_pending = false;
        ClientEvent event;
        if (ec == websocket::error::closed) {
            event.kind = ClientEvent::Kind::Closed;
            event.close_code = static_cast<uint16_t>(ws.reason().code);
            event.close_reason = ws.reason().reason.c_str();
        } else if (ec == asio::error::eof || ec == asio::error::connection_reset) {
            event.kind = ClientEvent::Kind::Ended;
            event.error = ec.message();
        } else if (ec) {
            event.kind = ClientEvent::Kind::Failed;
            event.error = ec.message();
        } else if (!ws.got_binary()) {
            event.kind = ClientEvent::Kind::Text;
        } else {
            auto data = buffer.cdata();
            auto decoded = decode_frame({static_cast<const uint8_t*>(data.data()), data.size()});
            if (decoded) {
                event.kind = ClientEvent::Kind::Frame;
                event.frame = std::move(decoded).value();
            } else {
                event.kind = ClientEvent::Kind::Undecodable;
            }
        }
        read_result = std::move(event);
    });
}

ClientEvent RelayClient::receive(Duration timeout) {
    if (!impl_->read_result && !impl_->read_pending) impl_->start_read();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    impl_->io.restart();
    while (!impl_->read_result && std::chrono::steady_clock::now() < deadline) {
        if (impl_->io.run_one_until(deadline) == 0 && impl_->io.stopped()) break;
    }
    if (!impl_->read_result) return ClientEvent{ClientEvent::Kind::TimedOut, {}, 0, {}, {}};
    ClientEvent event = std::move(*impl_->read_result);
    impl_->read_result.reset();
    return event;
}

ClientEvent RelayClient::receive_frame(Duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ClientEvent{ClientEvent::Kind::TimedOut, {}, 0, {}, {}};
        ClientEvent event = receive(left);
        if (event.kind != ClientEvent::Kind::Text && event.kind != ClientEvent::Kind::Undecodable) return event;
    }
}

std::size_t RelayClient::pings_received() const { return impl_->pings; }

void RelayClient::close(uint16_t code, Duration timeout) {
    bool done = false;
    impl_->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)),
                          [&](beast::error_code) { done = true; });
    if (!impl_->run_until(done, timeout)) drop();
    impl_->io.restart();
    impl_->io.poll();
}

void RelayClient::drop() {
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

std::string relay_target(std::string_view room_id, std::string_view role) {
    auto encode = [](std::string_view text) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~') {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back('%');
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
            }
        }
        return out;
    };
    return "/ws?room_id=" + encode(room_id) + "&role=" + encode(role);
}

Join make_join(std::string_view room_id, Role role, uint8_t key_byte) {
    Join join;
    join.room_id = std::string(room_id);
    join.role = role;
    join.device_pubkey.fill(key_byte);
    return join;
}

}  // namespace brimwick

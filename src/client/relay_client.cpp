/*
 * A blocking WebSocket client for the relay, with optional TLS. Each RelayClient owns a private
 * io_context that runs only inside its own calls. Each call starts one asynchronous operation and
 * drives the context until a completion flag is set or a deadline passes. connect chains address
 * resolution, TCP connect, the TLS handshake and the WebSocket upgrade under one overall deadline,
 * and reports which stage failed. receive keeps a single read outstanding across calls, turns its
 * completion into a ClientEvent, and decodes binary messages with the protocol codec.
 */
#include "client/relay_client.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "protocol/codec.hpp"

namespace brimwick {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<ssl::stream<beast::tcp_stream>>;
using Socket = std::variant<PlainSocket, TlsSocket>;

// The TLS stream keeps a reference to the context, so the context must outlive the socket. Impl
// holds both for that reason.
Socket make_socket(asio::io_context& io, std::optional<ssl::context>& tls) {
    if (tls) return Socket(std::in_place_type<TlsSocket>, io, *tls);
    return Socket(std::in_place_type<PlainSocket>, io);
}

// Loading the trust store is the first thing that can go wrong with TLS, so its
// failure is a TLS failure too.
Result<ssl::context, std::string> make_tls_context(const ClientTls& tls) {
    ssl::context context(ssl::context::tls_client);
    beast::error_code ec;
    // An empty ca_file means the system's default trust store is used instead of a file.
    if (tls.ca_file.empty()) {
        context.set_default_verify_paths(ec);
        if (ec) return unexpected("system certificate store: " + ec.message());
    } else {
        context.load_verify_file(tls.ca_file, ec);
        if (ec) return unexpected("CA file " + tls.ca_file + ": " + ec.message());
    }
    // With peer verification on, the handshake fails when the server's certificate chain does not
    // lead to a loaded authority.
    context.set_verify_mode(ssl::verify_peer);
    return context;
}

// "host:port", bracketing an IPv6 address as a Host header must.
std::string host_header(const std::string& host, uint16_t port) {
    // Any colon is taken to mean an IPv6 address: "::1" and port 443 give "[::1]:443".
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

}  // namespace

// The state behind one client. It is touched only from the calling thread, since the context runs
// nowhere else.
struct RelayClient::Impl {
    explicit Impl(std::optional<ssl::context> tls_context)
        : tls(std::move(tls_context)), ws(make_socket(io, tls)) {}

    // Declared before tls and ws, so the context exists when the socket is built from it in the
    // constructor.
    asio::io_context io;
    std::optional<ssl::context> tls;  // outlives the socket that refers to it
    Socket ws;
    beast::flat_buffer buffer;
    // Incremented by the control callback set in connect, and never reset.
    std::size_t pings = 0;
    // A read stays pending across receive() calls that time out: cancelling a
    // WebSocket read would end the stream.
    bool read_pending = false;
    // Holds a finished read until receive hands it out, so a completion that lands during another
    // call is not lost.
    std::optional<ClientEvent> read_result;

    // The TCP stream at the bottom of either variant. Timeouts, cancellation, socket options and
    // drop all act on it.
    beast::tcp_stream& tcp_layer() {
        return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, ws);
    }

    // Runs the io_context until `done` or the timeout.
    bool run_until(const bool& done, Duration timeout) {
        // The restart is needed because the context is left stopped once it runs out of work, and
        // would otherwise return at once.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        io.restart();
        while (!done && std::chrono::steady_clock::now() < deadline) {
            // When nothing ran and the context has stopped, no operation is pending, and waiting
            // out the deadline would only spin.
            if (io.run_one_until(deadline) == 0 && io.stopped()) break;  // nothing left to run
        }
        return done;
    }

    // For sends and the handshake: on timeout, cancel and wait for the operation.
    bool run_or_cancel(const bool& done, Duration timeout) {
        if (run_until(done, timeout)) return true;
        // Cancelling makes the operation complete with an error. Its handler writes to the
        // caller's locals by reference, so the loop must run it before returning.
        tcp_layer().cancel();
        while (!done) {
            io.restart();
            io.run_one();
        }
        return false;
    }

    void start_read();
    template <typename S>
    ClientEvent read_event(S& s, beast::error_code ec);
};

RelayClient::RelayClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayClient::~RelayClient() = default;

// One deadline covers every stage. left() gives the time remaining, never negative.
Result<std::unique_ptr<RelayClient>, ConnectFailure> RelayClient::connect(const std::string& host,
                                                                          uint16_t port,
                                                                          const std::string& target,
                                                                          Duration timeout,
                                                                          const std::optional<ClientTls>& tls) {
    using Stage = ConnectFailure::Stage;
    auto fail = [](Stage stage, std::string error, bool timed_out = false, HandshakeRefusal refusal = {}) {
        return unexpected(ConnectFailure{std::move(error), std::move(refusal), stage, timed_out});
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
        auto rest = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        return std::max(rest, Duration{0});
    };

    // The TLS context is built before any network step, so a trust-store failure reports
    // Stage::Tls without connecting.
    std::optional<ssl::context> context;
    if (tls) {
        auto made = make_tls_context(*tls);
        if (!made) return fail(Stage::Tls, made.error());
        context.emplace(std::move(made).value());
    }
    auto impl = std::make_unique<Impl>(std::move(context));
    beast::error_code ec;
    bool done = false;

    // An address is used as it is; only a name costs a look-up (and the resolver's thread).
    tcp::resolver::results_type endpoints;
    // A literal address becomes a one-entry result directly. Only a name goes through the
    // resolver.
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, port), host, std::to_string(port));
    } else {
        tcp::resolver resolver(impl->io);
        resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                               [&](beast::error_code e, tcp::resolver::results_type found) {
                                   ec = e;
                                   endpoints = std::move(found);
                                   done = true;
                               });
        // On timeout, the resolver is cancelled and the context drained until the handler has run,
        // because the handler writes ec, endpoints and done by reference.
        if (!impl->run_until(done, left())) {
            resolver.cancel();
            while (!done) {
                impl->io.restart();
                impl->io.run_one();
            }
            return fail(Stage::Address, "resolving " + host + " timed out", true);
        }
        if (ec) return fail(Stage::Address, "resolving " + host + ": " + ec.message());
    }

    auto& tcp_layer = impl->tcp_layer();
    // The stream's own expiry ends whichever step is under way when the time is up.
    tcp_layer.expires_after(left());
    // done is reused for every stage, so it is cleared before each new operation.
    done = false;
    tcp_layer.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
        ec = e;
        done = true;
    });
    // The connect ends by whichever comes first: the wait's own deadline, or the stream's expiry,
    // which reports beast::error::timeout. Both count as a timeout.
    bool finished = impl->run_or_cancel(done, left());
    if (!finished || ec) {
        bool timed_out = !finished || ec == beast::error::timeout;
        return fail(Stage::Connect, "connect: " + (timed_out ? std::string("timed out") : ec.message()), timed_out);
    }
    // Peers send small frames back to back; none should wait for a delayed ACK.
    tcp_layer.socket().set_option(tcp::no_delay(true), ec);

    if (auto* secure = std::get_if<TlsSocket>(&impl->ws)) {
        auto& stream = secure->next_layer();
        // SNI carries names only; an address is still checked against the certificate.
        asio::ip::make_address(host, ec);
        // make_address is called only for its ec. Success means host is an IP literal, so no
        // server name is sent, while host_name_verification below still checks the address.
        if (ec && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
            return fail(Stage::Tls, "TLS: cannot set the server name " + host);
        }
        stream.set_verify_callback(ssl::host_name_verification(host));
        done = false;
        stream.async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        finished = impl->run_or_cancel(done, left());
        if (!finished || ec) {
            bool timed_out = !finished || ec == beast::error::timeout;
            return fail(Stage::Tls, "TLS handshake: " + (timed_out ? std::string("timed out") : ec.message()),
                        timed_out);
        }
    }

    websocket::response_type response;
    std::visit(
        [&](auto& s) {
            // The raw Impl pointer is safe in the callback because the stream that stores the
            // callback is owned by that same Impl. Only pings are counted.
            s.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view) {
                if (kind == websocket::frame_type::ping) ++raw->pings;
            });
            done = false;
            s.async_handshake(response, host_header(host, port), target, [&](beast::error_code e) {
                ec = e;
                done = true;
            });
        },
        impl->ws);
    finished = impl->run_or_cancel(done, left());
    // A timeout is checked first, so a cut-off exchange is never reported as a refusal.
    if (!finished || ec == beast::error::timeout) return fail(Stage::Upgrade, "handshake timed out", true);
    // The connect deadline is cleared here so that later reads and writes are not cut off by it.
    // The timeouts passed to each call take over.
    tcp_layer.expires_never();
    // A refused upgrade carries the HTTP status and body the server answered with.
    if (ec) {
        return fail(Stage::Upgrade, "handshake: " + ec.message(), false,
                    HandshakeRefusal{response.result_int(), response.body()});
    }
    // Each write is one whole frame, binary unless send_text switches it.
    std::visit(
        [](auto& s) {
            s.binary(true);
            s.auto_fragment(false);
            s.read_message_max(0);  // the tests send and expect frames of any size
        },
        impl->ws);
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<RelayClient>(new RelayClient(std::move(impl)));
}

bool RelayClient::send_frame(const OuterFrame& frame, Duration timeout) {
    auto bytes = encode_frame(frame);
    return send_binary(bytes, timeout);
}

// The binary flag is set again on every write. The call returns false on a timeout or any write
// error.
bool RelayClient::send_binary(std::span<const uint8_t> bytes, Duration timeout) {
    bool done = false;
    beast::error_code ec;
    std::visit(
        [&](auto& s) {
            s.binary(true);
            s.async_write(asio::buffer(bytes.data(), bytes.size()), [&](beast::error_code e, std::size_t) {
                ec = e;
                done = true;
            });
        },
        impl_->ws);
    return impl_->run_or_cancel(done, timeout) && !ec;
}

// The stream switches to text only for this write and is set back to binary, so later send_frame
// calls send binary.
bool RelayClient::send_text(std::string_view text, Duration timeout) {
    bool done = false;
    beast::error_code ec;
    std::visit(
        [&](auto& s) {
            s.text(true);
            s.async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code e, std::size_t) {
                ec = e;
                done = true;
            });
        },
        impl_->ws);
    bool ok = impl_->run_or_cancel(done, timeout) && !ec;
    std::visit([](auto& s) { s.binary(true); }, impl_->ws);
    return ok;
}

bool RelayClient::send_ping(std::string_view payload, Duration timeout) {
    bool done = false;
    beast::error_code ec;
    std::visit(
        [&](auto& s) {
            s.async_ping(websocket::ping_data(payload.data(), payload.size()), [&](beast::error_code e) {
                ec = e;
                done = true;
            });
        },
        impl_->ws);
    return impl_->run_or_cancel(done, timeout) && !ec;
}

bool RelayClient::send_pong(std::string_view payload, Duration timeout) {
    bool done = false;
    beast::error_code ec;
    std::visit(
        [&](auto& s) {
            s.async_pong(websocket::ping_data(payload.data(), payload.size()), [&](beast::error_code e) {
                ec = e;
                done = true;
            });
        },
        impl_->ws);
    return impl_->run_or_cancel(done, timeout) && !ec;
}

// The buffer is cleared before each read so that it holds only this message. The handler uses this
// and the stream, both owned by Impl, so it may finish during any later call.
void RelayClient::Impl::start_read() {
    read_pending = true;
    buffer.clear();
    std::visit(
        [this](auto& s) {
            s.async_read(buffer, [this, &s](beast::error_code ec, std::size_t) {
                read_pending = false;
                read_result = read_event(s, ec);
            });
        },
        ws);
}

// Checked in order: a close frame gives Closed with the peer's code and reason. EOF or a reset
// gives Ended, any other error gives Failed, and a text message gives Text without its payload.
// Binary is decoded into Frame or marked Undecodable.
template <typename S>
ClientEvent RelayClient::Impl::read_event(S& s, beast::error_code ec) {
    ClientEvent event;
    if (ec == websocket::error::closed) {
        event.kind = ClientEvent::Kind::Closed;
        event.close_code = static_cast<uint16_t>(s.reason().code);
        event.close_reason = s.reason().reason.c_str();
    } else if (ec == asio::error::eof || ec == asio::error::connection_reset) {
        event.kind = ClientEvent::Kind::Ended;
        event.error = ec.message();
    } else if (ec) {
        event.kind = ClientEvent::Kind::Failed;
        event.error = ec.message();
    } else if (!s.got_binary()) {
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
    return event;
}

// A read left pending by an earlier timeout is reused, not restarted. A TimedOut result leaves it
// running for the next call to collect.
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

// Skips Text and Undecodable messages, recomputing the remaining time each round. It returns a
// frame, a close, an end, a failure or TimedOut.
ClientEvent RelayClient::receive_frame(Duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ClientEvent{ClientEvent::Kind::TimedOut, {}, 0, {}, {}};
        ClientEvent event = receive(left);
        if (event.kind != ClientEvent::Kind::Text && event.kind != ClientEvent::Kind::Undecodable) return event;
    }
}

// Counts every ping since connect, including pings received while reads were skipped.
std::size_t RelayClient::pings_received() const { return impl_->pings; }

// Sends a close frame with the given code and waits for async_close to finish. On timeout, the TCP
// socket is closed instead. A final poll runs any handlers that are already ready.
void RelayClient::close(uint16_t code, Duration timeout) {
    bool done = false;
    std::visit(
        [&](auto& s) {
            s.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)),
                          [&](beast::error_code) { done = true; });
        },
        impl_->ws);
    if (!impl_->run_until(done, timeout)) drop();
    impl_->io.restart();
    impl_->io.poll();
}

// Closes the TCP socket without a close frame, so the peer sees the connection end abruptly.
void RelayClient::drop() {
    beast::error_code ignored;
    impl_->tcp_layer().socket().close(ignored);
}

// Percent-encodes every byte except letters, digits and "-._~" in the room id and role: "a b"
// becomes "a%20b". The path is used as given.
std::string relay_target(std::string_view room_id, std::string_view role, std::string_view path) {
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
    return std::string(path) + "?room_id=" + encode(room_id) + "&role=" + encode(role);
}

// Every byte of the device key is key_byte, so clients given different bytes present different
// keys.
Join make_join(std::string_view room_id, Role role, uint8_t key_byte) {
    Join join;
    join.room_id = std::string(room_id);
    join.role = role;
    join.device_pubkey.fill(key_byte);
    return join;
}

}  // namespace brimwick

// wss:// through the shipped HAProxy TLS configuration: the proxy terminates TLS with a
// certificate made for the test and passes the upgraded connection on to a plain relay.
// The client here verifies the certificate and the host name as a real peer would.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "config/config.hpp"
#include "e2e/relay_process.hpp"
#include "ops/haproxy_process.hpp"
#include "ops/ops_support.hpp"
#include "protocol/codec.hpp"

namespace brimwick::ops {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Kind = ClientEvent::Kind;

constexpr auto kWait = std::chrono::seconds(5);

// A self-signed certificate for "localhost", and HAProxy's PEM: chain, then key.
struct TestCertificate {
    explicit TestCertificate(const e2e::TempDir& dir)
        : cert(dir.path() + "/cert.pem"), key(dir.path() + "/key.pem"), bundle(dir.path() + "/haproxy.pem") {
        std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                              " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
                              key + "' -out '" + cert + "' 2>/dev/null && cat '" + cert + "' '" + key + "' > '" +
                              bundle + "'";
        made = std::system(command.c_str()) == 0;
    }
    std::string cert, key, bundle;
    bool made = false;
};

// One TLS connection, driven by one io_context; every operation is bounded in time
// and, when the time runs out, the socket is closed so the operation ends.
class TlsConnection {
public:
    explicit TlsConnection(const std::string& ca_file) : ssl_(ssl::context::tls_client) {
        ssl_.load_verify_file(ca_file);
        ssl_.set_verify_mode(ssl::verify_peer);
        stream_.emplace(io_, ssl_);
    }

    // TCP connect from `source` (every 127.x.y.z is this machine's loopback) and TLS
    // handshake, checking the certificate against "localhost".
    bool open(uint16_t port, asio::ip::address_v4 source = asio::ip::address_v4::loopback()) {
        auto& tls = stream_->next_layer();
        if (!SSL_set_tlsext_host_name(tls.native_handle(), "localhost")) return false;
        tls.set_verify_callback(ssl::host_name_verification("localhost"));
        beast::error_code ec;
        auto& socket = beast::get_lowest_layer(*stream_).socket();
        socket.open(tcp::v4(), ec);
        if (!ec) socket.bind(tcp::endpoint(source, 0), ec);
        if (ec) {
            error = "bind " + source.to_string() + ": " + ec.message();
            return false;
        }
        bool done = false;
        beast::get_lowest_layer(*stream_).async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                        [&](beast::error_code e) { ec = e, done = true; });
        if (!run(done) || ec) return false;
        done = false;
        tls.async_handshake(ssl::stream_base::client, [&](beast::error_code e) { ec = e, done = true; });
        if (!run(done) || ec) {
            error = "TLS handshake: " + ec.message();
            return false;
        }
        return true;
    }

    bool upgrade(const std::string& target) {
        auto answer = try_upgrade(target);
        if (answer && answer->result() != http::status::switching_protocols) {
            error = "WebSocket handshake: " + std::to_string(answer->result_int()) + " " + answer->body();
        }
        return answer && answer->result() == http::status::switching_protocols;
    }

    // The server's answer to an upgrade: 101 and an open WebSocket, or its refusal with
    // the body; nullopt when no answer came.
    std::optional<websocket::response_type> try_upgrade(const std::string& target) {
        websocket::response_type answer;
        beast::error_code ec;
        bool done = false;
        stream_->async_handshake(answer, "localhost", target, [&](beast::error_code e) { ec = e, done = true; });
        if (!run(done) || (ec && ec != websocket::error::upgrade_declined)) {
            error = "WebSocket handshake: " + ec.message();
            return std::nullopt;
        }
        stream_->binary(true);
        return answer;
    }

    bool send(const OuterFrame& frame) {
        auto bytes = encode_frame(frame);
        beast::error_code ec;
        bool done = false;
        stream_->async_write(asio::buffer(bytes), [&](beast::error_code e, std::size_t) { ec = e, done = true; });
        return run(done) && !ec;
    }

    ClientEvent receive_frame() {
        for (int i = 0; i < 100; ++i) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            bool done = false;
            stream_->async_read(buffer, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
            if (!run(done)) return ClientEvent{Kind::TimedOut, {}, 0, {}, {}};
            if (ec) return ClientEvent{Kind::Failed, {}, 0, {}, ec.message()};
            if (!stream_->got_binary()) continue;
            auto data = buffer.cdata();
            auto decoded = decode_frame({static_cast<const uint8_t*>(data.data()), data.size()});
            if (!decoded) return ClientEvent{Kind::Undecodable, {}, 0, {}, {}};
            return ClientEvent{Kind::Frame, std::move(decoded).value(), 0, {}, {}};
        }
        return ClientEvent{Kind::Failed, {}, 0, {}, "only text messages"};
    }

    // A plain HTTP request over the TLS connection, before any upgrade.
    std::optional<http::response<http::string_body>> get(const std::string& target) {
        http::request<http::empty_body> request{http::verb::get, target, 11};
        request.set(http::field::host, "localhost");
        beast::error_code ec;
        bool done = false;
        http::async_write(stream_->next_layer(), request, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
        if (!run(done) || ec) return std::nullopt;
        http::response<http::string_body> response;
        beast::flat_buffer buffer;
        done = false;
        http::async_read(stream_->next_layer(), buffer, response,
                         [&](beast::error_code e, std::size_t) { ec = e, done = true; });
        if (!run(done) || ec) return std::nullopt;
        return response;
    }

    std::string error;

private:
    bool run(const bool& done) {
        io_.restart();
        io_.run_for(kWait);
        if (done) return true;
        beast::get_lowest_layer(*stream_).close();
        io_.restart();
        io_.run_for(kWait);
        return false;
    }

    asio::io_context io_;
    ssl::context ssl_;
    std::optional<websocket::stream<ssl::stream<beast::tcp_stream>>> stream_;
};

struct TlsProxy {
    e2e::TempDir dir;
    std::optional<TestCertificate> certificate;
    e2e::RunningRelay relay;
    RunningHaproxy proxy;
};

// The shipped configuration with a global section in front that sends HAProxy's log
// to its standard output (the test's file), where an operator's distribution has
// syslog: "log global" in the shipped defaults picks it up.
std::string shipped_config_logging_to_stdout(const e2e::TempDir& dir, std::string_view name) {
    std::ifstream in(shipped_haproxy_config(name));
    std::stringstream shipped;
    shipped << in.rdbuf();
    return dir.write(std::string(name), "global\n    log stdout format raw local0\n\n" + shipped.str());
}

// The relay configuration the package installs.
std::string packaged_relay_config() { return std::string(BRIMWICK_HAPROXY_DIR) + "/../config.example.yaml"; }

std::unique_ptr<TlsConnection> join_over_tls(const TlsProxy& setup, const Join& join) {
    auto connection = std::make_unique<TlsConnection>(setup.certificate->cert);
    if (!connection->open(setup.proxy.port) || !connection->upgrade(relay_target(join.room_id, wire_name(join.role)))) {
        ADD_FAILURE() << connection->error;
        return nullptr;
    }
    EXPECT_TRUE(connection->send(join));
    auto accepted = connection->receive_frame();
    if (!frame_as<JoinAccepted>(accepted)) {
        ADD_FAILURE() << "expected join_accepted, got " << describe(accepted);
        return nullptr;
    }
    return connection;
}

TEST(Tls, PeersJoinAndExchangeFramesOverWss) {
    BRIMWICK_REQUIRE_HAPROXY(haproxy);
    TlsProxy setup;
    setup.certificate.emplace(setup.dir);
    ASSERT_TRUE(setup.certificate->made) << "openssl could not make a certificate";
    setup.relay = e2e::start_relay();
    setup.proxy = start_haproxy(haproxy, shipped_haproxy_config("tls.cfg"), "BRIMWICK_TLS_BIND",
                                {{"BRIMWICK_TLS_CERT", setup.certificate->bundle},
                                 {"BRIMWICK_RELAY", "127.0.0.1:" + std::to_string(setup.relay.port)}},
                                setup.dir);

    // The status document comes through too.
    {
        TlsConnection status(setup.certificate->cert);
        ASSERT_TRUE(status.open(setup.proxy.port)) << status.error;
        auto response = status.get("/");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 200u);
        EXPECT_NE(response->body().find(R"("status":"running")"), std::string::npos) << response->body();
    }

    Join cli_join = make_join("tls-room", Role::Cli, 0xC1);
    cli_join.supports_join_accepted = true;
    Join app_join = make_join("tls-room", Role::App, 0xA1);
    app_join.supports_join_accepted = true;
    auto cli = join_over_tls(setup, cli_join);
    ASSERT_TRUE(cli);
    auto app = join_over_tls(setup, app_join);
    ASSERT_TRUE(app);

    auto to_cli = cli->receive_frame();
    ASSERT_NE(frame_as<PeerJoined>(to_cli), nullptr) << describe(to_cli);
    EXPECT_EQ(frame_as<PeerJoined>(to_cli)->device_pubkey, app_join.device_pubkey);
    auto to_app = app->receive_frame();
    ASSERT_NE(frame_as<PeerJoined>(to_app), nullptr) << describe(to_app);

    Data up = data_frame("tls-room", Direction::CliToApp, 1, 0x11);
    ASSERT_TRUE(cli->send(up));
    auto got = app->receive_frame();
    ASSERT_NE(frame_as<Data>(got), nullptr) << describe(got);
    EXPECT_EQ(*frame_as<Data>(got), up);

    Data down = data_frame("tls-room", Direction::AppToCli, 2, 0x22);
    ASSERT_TRUE(app->send(down));
    got = cli->receive_frame();
    ASSERT_NE(frame_as<Data>(got), nullptr) << describe(got);
    EXPECT_EQ(*frame_as<Data>(got), down);

    // Every connection reached the relay from the proxy.
    EXPECT_TRUE(setup.relay.process->wait_for_stderr("relay: app connected room=tls-room"));
}

// A client's attempt to join a room of its own as cli, from `source`: the proxy's
// answer to the upgrade, and the joined connection when it was admitted.
struct Attempt {
    unsigned status = 0;
    std::string content_type, body;
    std::unique_ptr<TlsConnection> connection;
};

Attempt join_from(const TlsProxy& setup, asio::ip::address_v4 source, const std::string& room) {
    Attempt attempt;
    attempt.connection = std::make_unique<TlsConnection>(setup.certificate->cert);
    auto& connection = *attempt.connection;
    std::optional<websocket::response_type> answer;
    if (connection.open(setup.proxy.port, source)) answer = connection.try_upgrade(relay_target(room, "cli"));
    if (!answer) {
        ADD_FAILURE() << source << ": " << connection.error;
        return attempt;
    }
    attempt.status = answer->result_int();
    attempt.content_type = (*answer)[http::field::content_type];
    attempt.body = answer->body();
    if (attempt.status != 101) {
        attempt.connection.reset();
        return attempt;
    }
    // Joined, the WebSocket stays open past the relay's wait for a join.
    Join join = make_join(room, Role::Cli, 0xC1);
    join.supports_join_accepted = true;
    EXPECT_TRUE(connection.send(join));
    auto accepted = connection.receive_frame();
    EXPECT_NE(frame_as<JoinAccepted>(accepted), nullptr) << describe(accepted);
    return attempt;
}

// How many of the proxy's log lines record a request from `source` answered 429.
size_t logged_refusals(const ForegroundProcess& proxy, const asio::ip::address_v4& source) {
    std::stringstream log(proxy.stderr_text());
    size_t count = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.starts_with(source.to_string() + ":") && line.find(" 429 ") != std::string::npos &&
            line.find("\"GET /ws?") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// Behind the proxy the relay sees one address for every client, so the packaged relay
// configuration does not limit it and the proxy holds each client address to the
// relay's default share instead: the shipped configurations together, as installed.
TEST(Tls, TheProxyHoldsEachClientAddressToTheRelaysPerAddressLimit) {
    BRIMWICK_REQUIRE_HAPROXY(haproxy);
    TlsProxy setup;
    setup.certificate.emplace(setup.dir);
    ASSERT_TRUE(setup.certificate->made) << "openssl could not make a certificate";
    setup.relay = e2e::start_relay({"--config", packaged_relay_config()});
    setup.proxy = start_haproxy(haproxy, shipped_config_logging_to_stdout(setup.dir, "tls.cfg"), "BRIMWICK_TLS_BIND",
                                {{"BRIMWICK_TLS_CERT", setup.certificate->bundle},
                                 {"BRIMWICK_RELAY", "127.0.0.1:" + std::to_string(setup.relay.port)}},
                                setup.dir);

    const uint64_t share = LimitsConfig{}.max_connections_per_ip;
    const std::array clients{asio::ip::make_address_v4("127.0.0.1"), asio::ip::make_address_v4("127.0.0.2"),
                             asio::ip::make_address_v4("127.0.0.3")};
    std::array<std::vector<std::unique_ptr<TlsConnection>>, clients.size()> held;
    std::array<size_t, clients.size()> refused{};
    int rooms = 0;
    auto attempt = [&](size_t client) {
        return join_from(setup, clients[client], "share-" + std::to_string(++rooms));
    };

    // Each address gets its whole share: together three times what the relay would
    // let one address hold.
    for (size_t c = 0; c < clients.size(); ++c) {
        for (uint64_t n = 0; n < share; ++n) {
            auto admitted = attempt(c);
            ASSERT_EQ(admitted.status, 101u) << clients[c] << ", WebSocket " << n + 1 << ": " << admitted.body;
            held[c].push_back(std::move(admitted.connection));
        }
    }
    // One more from any of them is refused as the relay itself refuses it.
    for (size_t c : {0, 0, 1, 2}) {
        auto over = attempt(c);
        ++refused[c];
        EXPECT_EQ(over.status, 429u) << clients[c];
        EXPECT_EQ(over.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(over.body, "too many active websocket connections from this IP");
    }
    // The share counts open WebSockets: one that ends frees a place for its address
    // (once the proxy has seen it end), and the refusals took none.
    held[1].pop_back();
    unsigned status = 0;
    for (int i = 0; i < 100 && status != 101; ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        auto again = attempt(1);
        status = again.status;
        if (status == 429) ++refused[1];
        if (again.connection) held[1].push_back(std::move(again.connection));
    }
    EXPECT_EQ(status, 101u) << "the ended WebSocket's place was not freed";
    EXPECT_EQ(attempt(1).status, 429u) << "one place was freed, two were taken";
    ++refused[1];

    // Every refusal is in the proxy's log with the client's address, one line each.
    for (size_t c = 0; c < clients.size(); ++c) {
        for (int i = 0; i < 100 && logged_refusals(*setup.proxy.process, clients[c]) < refused[c]; ++i) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(logged_refusals(*setup.proxy.process, clients[c]), refused[c])
            << clients[c] << "\n" << setup.proxy.process->stderr_text();
    }
}

}  // namespace
}  // namespace brimwick::ops

// wss:// through the shipped HAProxy TLS configuration: the proxy terminates TLS with a
// certificate made for the test and passes the upgraded connection on to a plain relay.
// The client here verifies the certificate and the host name as a real peer would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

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

    // TCP connect and TLS handshake, checking the certificate against "localhost".
    bool open(uint16_t port) {
        auto& tls = stream_->next_layer();
        if (!SSL_set_tlsext_host_name(tls.native_handle(), "localhost")) return false;
        tls.set_verify_callback(ssl::host_name_verification("localhost"));
        beast::error_code ec;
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
        beast::error_code ec;
        bool done = false;
        stream_->async_handshake("localhost", target, [&](beast::error_code e) { ec = e, done = true; });
        if (!run(done) || ec) {
            error = "WebSocket handshake: " + ec.message();
            return false;
        }
        stream_->binary(true);
        return true;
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

}  // namespace
}  // namespace brimwick::ops

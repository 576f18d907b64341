// The metrics listener from the outside: off unless configured, its own address, the
// exposition a scraper reads, and start-up failing whole when it cannot be had.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "client/relay_client.hpp"
#include "e2e/http_probe.hpp"
#include "e2e/relay_process.hpp"

namespace brimwick::e2e {
namespace {

// Matched exactly against the Content-Type of the scrape and of the HEAD answer.
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
// Debian's prometheus package; the test that needs it is skipped without it.
constexpr const char* kPromtool = "/usr/bin/promtool";

// Loopback ports nothing listens on as this returns, found by binding port 0 with
// all of them held at once, so they differ from each other.
template <std::size_t N>
std::array<uint16_t, N> free_ports() {
    // Every socket stays bound until all ports are read, so the kernel cannot hand out the same
    // port twice. They are closed together at the end.
    std::array<int, N> fds{};
    std::array<uint16_t, N> ports{};
    for (std::size_t i = 0; i < N; ++i) {
        fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fds[i], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no free loopback port";
        }
        // Binding port 0 makes the kernel assign a port, which getsockname then reports.
        ports[i] = ntohs(address.sin_port);
    }
    for (int fd : fds) ::close(fd);
    return ports;
}

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A relay on `relay_port` whose configuration serves metrics on `metrics_port`.
std::unique_ptr<RelayProcess> start_with_metrics(const TempDir& dir, uint16_t relay_port, uint16_t metrics_port) {
    const std::string config =
        dir.write("relay.yaml", "metrics:\n  listen: " + loopback(metrics_port) + "\n");
    auto relay = std::make_unique<RelayProcess>(
        RelayOptions{.args = {"--listen", loopback(relay_port), "--config", config}});
    // This is EXPECT, not ASSERT, so the process is still returned and later checks show what went
    // wrong.
    EXPECT_TRUE(relay->wait_for_stderr("metrics listening on http://" + loopback(metrics_port) + "/metrics"))
        << relay->stderr_text();
    return relay;
}

// The sample's value in an exposition, when the line is there.
std::optional<double> sample_value(const std::string& exposition, const std::string& sample) {
    // The leading newline anchors the name at the start of a line, and the trailing space keeps
    // "x" from matching "x_total". For example, in "…\nfoo 3\n" the sample "foo" reads 3. Only the
    // first matching line counts.
    const std::string head = "\n" + sample + " ";
    const auto at = exposition.find(head);
    if (at == std::string::npos) return std::nullopt;
    return std::stod(exposition.substr(at + head.size()));
}

TEST(Metrics, ScrapedOnItsOwnAddressOnly) {
    const auto [relay_port, metrics_port] = free_ports<2>();
    TempDir dir;
    auto relay = start_with_metrics(dir, relay_port, metrics_port);

    auto idle = exchange(metrics_port, request_text("GET", "/metrics"));
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(idle->status, 200u);
    EXPECT_EQ(idle->header("Content-Type"), kContentType);
    // Matched as a whole line, so a count such as 10 cannot pass.
    EXPECT_NE(idle->body.find("\nbrimwick_websocket_connections 0\n"), std::string::npos) << idle->body;

    auto peer = RelayClient::connect("127.0.0.1", relay_port, relay_target("watched", "cli"), std::chrono::seconds(5));
    ASSERT_TRUE(peer.has_value());
    auto busy = exchange(metrics_port, request_text("GET", "/metrics?ignored=1"));
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->status, 200u);
    EXPECT_NE(busy->body.find("\nbrimwick_websocket_connections 1\n"), std::string::npos) << busy->body;
    EXPECT_NE(busy->body.find("# HELP process_open_fds "), std::string::npos) << busy->body;

    // A connection that has sent nothing yet is an HTTP connection, not a WebSocket one.
    LoopbackConnection silent(relay_port);
    ASSERT_TRUE(silent.connected());
    std::optional<double> http_connections;
    // Polls up to 50 times, 50 ms apart, because the relay may count the new socket after connect
    // returns. A nullopt compares unequal to 1, so a missing sample keeps the loop going.
    for (int attempt = 0; attempt < 50 && http_connections != 1; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto scrape = exchange(metrics_port, request_text("GET", "/metrics"));
        ASSERT_TRUE(scrape.has_value());
        http_connections = sample_value(scrape->body, "brimwick_http_connections");
    }
    EXPECT_EQ(http_connections, 1);

    // The relay's own listener gained no route, and the metrics one serves nothing else.
    struct Case {
        uint16_t port;
        const char* method;
        const char* target;
        unsigned status;
    };
    // The relay port must not serve /metrics, and the metrics port serves only an exact GET or
    // HEAD of /metrics.
    const Case cases[] = {
        {relay_port, "GET", "/metrics", 404},
        {metrics_port, "GET", "/", 404},
        {metrics_port, "GET", "/metrics/", 404},
        {metrics_port, "GET", "/ws?room_id=r&role=cli", 404},
        {metrics_port, "POST", "/metrics", 405},
    };
    for (const auto& c : cases) {
        auto answer = exchange(c.port, request_text(c.method, c.target));
        ASSERT_TRUE(answer.has_value()) << c.method << " " << c.target;
        EXPECT_EQ(answer->status, c.status) << c.port << " " << c.method << " " << c.target;
    }

    // HEAD: the exposition's headers without it.
    LoopbackConnection head(metrics_port);
    ASSERT_TRUE(head.send(request_text("HEAD", "/metrics")));
    auto head_answer = head.read_response(true);
    ASSERT_TRUE(head_answer.has_value());
    EXPECT_EQ(head_answer->status, 200u);
    EXPECT_EQ(head_answer->header("Content-Type"), kContentType);
    // With head_request set, an empty body here means the answer's Content-Length was not read as
    // body bytes.
    EXPECT_TRUE(head_answer->body.empty());
}

// Returns the client only when the first frame after Join is a JoinAccepted. A failed connect, a
// failed send or any other first event gives nullptr.
std::unique_ptr<RelayClient> joined(uint16_t port, const std::string& room, Role role) {
    auto client = RelayClient::connect("127.0.0.1", port, relay_target(room, wire_name(role)), std::chrono::seconds(5));
    if (!client) return nullptr;
    Join join;
    join.room_id = room;
    join.role = role;
    join.device_pubkey.fill(role == Role::Cli ? 0xC1 : 0xA1);
    join.supports_join_accepted = true;  // an app may join only once the cli is in
    if (!(*client)->send_frame(join)) return nullptr;
    auto accepted = (*client)->receive_frame(std::chrono::seconds(5));
    if (accepted.kind != ClientEvent::Kind::Frame || !std::holds_alternative<JoinAccepted>(accepted.frame)) {
        return nullptr;
    }
    return std::move(client).value();
}

// Every relayed frame is timed once, when the partner's socket took it: the delay
// histogram counts what the frame counters count, and nothing the relay wrote itself.
TEST(Metrics, ForwardDelayTimesEveryRelayedFrame) {
    const auto [relay_port, metrics_port] = free_ports<2>();
    TempDir dir;
    auto relay = start_with_metrics(dir, relay_port, metrics_port);
    auto cli = joined(relay_port, "timed", Role::Cli);
    auto app = joined(relay_port, "timed", Role::App);
    ASSERT_TRUE(cli && app);

    constexpr uint64_t kFrames = 40;
    uint64_t acked = 0;
    for (uint64_t seq = 1; seq <= kFrames; ++seq) {
        Data data{.room_id = "timed", .direction = Direction::CliToApp, .seq = seq, .nonce = {}, .ciphertext = {1, 2}};
        ASSERT_TRUE(cli->send_frame(data));
        // Skips any other frames until the Data frame. A non-frame event such as a timeout also
        // ends the loop, and the ack is sent anyway.
        for (auto event = app->receive_frame(std::chrono::seconds(5)); event.kind == ClientEvent::Kind::Frame;
             event = app->receive_frame(std::chrono::seconds(5))) {
            if (std::holds_alternative<Data>(event.frame)) break;
        }
        ASSERT_TRUE(app->send_frame(Ack{.room_id = "timed", .direction = Direction::CliToApp, .seq = seq}));
    }
    // Counts Acks until all kFrames are back. A timeout or close ends the loop early, and the
    // ASSERT below then fails.
    for (auto event = cli->receive_frame(std::chrono::seconds(5)); event.kind == ClientEvent::Kind::Frame;
         event = cli->receive_frame(std::chrono::seconds(5))) {
        if (std::holds_alternative<Ack>(event.frame) && ++acked == kFrames) break;
    }
    ASSERT_EQ(acked, kFrames);

    // A frame is counted just after its send returns, which may be after the peer read it.
    std::string text;
    // 40 data frames plus 40 acks are 80 relayed frames, each timed once, so the count must reach
    // 2 × kFrames = 80. Retries up to 50 times, 100 ms apart.
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto scrape = exchange(metrics_port, request_text("GET", "/metrics"));
        ASSERT_TRUE(scrape.has_value());
        text = scrape->body;
        if (sample_value(text, "brimwick_forward_delay_seconds_count") == 2 * kFrames) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(sample_value(text, "brimwick_forward_delay_seconds_count"), 2 * kFrames) << text;
    // The +Inf bucket holds every observation, so it must equal the count.
    EXPECT_EQ(sample_value(text, "brimwick_forward_delay_seconds_bucket{le=\"+Inf\"}"), 2 * kFrames) << text;
    EXPECT_EQ(sample_value(text, "brimwick_frames_relayed_total{direction=\"cli_to_app\",type=\"data\"}"), kFrames);
    EXPECT_EQ(sample_value(text, "brimwick_frames_relayed_total{direction=\"app_to_cli\",type=\"ack\"}"), kFrames);
    const auto sum = sample_value(text, "brimwick_forward_delay_seconds_sum");
    ASSERT_TRUE(sum.has_value()) << text;
    EXPECT_GT(*sum, 0.0);
}

// Prometheus's own linter over a real scrape: format, HELP texts, counter suffixes.
TEST(Metrics, ExpositionPassesPromtool) {
    // access with X_OK checks that the binary exists and can be executed.
    if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << "no " << kPromtool << " on this machine";
    const auto [relay_port, metrics_port] = free_ports<2>();
    TempDir dir;
    auto relay = start_with_metrics(dir, relay_port, metrics_port);
    auto scrape = exchange(metrics_port, request_text("GET", "/metrics"));
    ASSERT_TRUE(scrape.has_value());
    const std::string file = dir.write("scrape.txt", scrape->body);

    // The scrape reaches promtool through stdin from a file. 2>&1 sends its complaints into the
    // pipe as well.
    const std::string command = std::string(kPromtool) + " check metrics < " + file + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string complaints;
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) complaints += chunk.data();
    // pclose returns the shell's wait status, which is 0 only for a normal exit with code 0.
    EXPECT_EQ(::pclose(pipe), 0) << complaints << "\n" << scrape->body;
    EXPECT_EQ(complaints, "");
}

TEST(Metrics, NoListenerUnlessConfigured) {
    const auto [relay_port, spare_port] = free_ports<2>();
    TempDir dir;
    // A config without a metrics section, so no metrics listener should be opened.
    RelayProcess relay({.args = {"--listen", loopback(relay_port), "--config", dir.write("relay.yaml", "limits:\n")}});
    ASSERT_TRUE(relay.wait_for_listening());
    EXPECT_EQ(relay.listening_port(), relay_port);  // the only listening socket
    EXPECT_EQ(relay.stderr_text().find("metrics"), std::string::npos) << relay.stderr_text();
    // Nothing listens on the spare port, so the connect is refused and fd_ stays -1.
    LoopbackConnection nothing(spare_port);
    EXPECT_FALSE(nothing.connected());
}

TEST(Metrics, InvalidAddressIsAConfigurationError) {
    TempDir dir;
    // A host name instead of an IP literal must fail while the config is parsed. The exact message
    // names the line and column of the value.
    const std::string config = dir.write("relay.yaml", "metrics:\n  listen: localhost:9787\n");
    RelayProcess relay({.args = {"--listen", "127.0.0.1:0", "--config", config}});
    ASSERT_EQ(relay.wait_exit(), 1);
    EXPECT_EQ(relay.stderr_text(), "Error: failed to parse " + config +
                                       "\n\nCaused by:\n    metrics.listen: invalid socket address syntax at "
                                       "line 2 column 11\n");
}

TEST(Metrics, TakenPortEndsStartUpLikeTheRelaysOwn) {
    const auto [relay_port, spare_port] = free_ports<2>();
    TempDir dir;
    // A second relay holds spare_port as its own listener, so the metrics bind below finds the
    // address in use.
    RelayProcess occupant({.args = {"--listen", loopback(spare_port)}});
    ASSERT_TRUE(occupant.wait_for_listening());

    const std::string config = dir.write("relay.yaml", "metrics:\n  listen: " + loopback(spare_port) + "\n");
    RelayProcess relay({.args = {"--listen", loopback(relay_port), "--config", config}});
    ASSERT_EQ(relay.wait_exit(), 1);
    // The whole of stderr is compared, including the line printed before the bind failure.
    EXPECT_EQ(relay.stderr_text(), "xfyun.rtasr.enabled: false\n"
                                   "Error: failed to bind metrics listener on " +
                                       loopback(spare_port) +
                                       "\n\nCaused by:\n    Address already in use (os error 98)\n");
}

}  // namespace
}  // namespace brimwick::e2e

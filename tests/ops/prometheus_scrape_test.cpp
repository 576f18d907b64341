// Debian's Prometheus server scrapes a running relay's metrics listener, and what it
// stored is read back through its query API after a real exchange: the counters a
// dashboard or an alert would use rise by exactly what the peers sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "client/relay_client.hpp"
#include "e2e/http_probe.hpp"
#include "e2e/relay_process.hpp"
#include "ops/haproxy_process.hpp"
#include "ops/ops_support.hpp"

namespace brimwick::ops {
namespace {

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr auto kWait = std::chrono::seconds(10);
// Prometheus needs a few seconds to start and scrapes once a second here; every poll
// below is bounded by this.
constexpr auto kPrometheusWait = std::chrono::seconds(60);

// The value of a single-sample instant query, or nullopt when there is none (yet).
std::optional<double> query(uint16_t port, const std::string& expression) {
    const std::string target =
        "/api/v1/query?query=" + boost::urls::encode(expression, boost::urls::unreserved_chars);
    auto answer = e2e::exchange(port, e2e::request_text("GET", target));
    if (!answer || answer->status != 200) return std::nullopt;
    boost::system::error_code ec;
    const auto json = boost::json::parse(answer->body, ec);
    if (ec) return std::nullopt;
    const auto* result = json.as_object().at("data").as_object().at("result").if_array();
    if (!result || result->size() != 1) return std::nullopt;
    const auto& value = result->at(0).as_object().at("value").as_array();
    return std::stod(std::string(value.at(1).as_string()));
}

// Polls until `expression` reads `expected`; returns the last reading.
std::optional<double> wait_for_value(uint16_t port, const std::string& expression, double expected) {
    std::optional<double> last;
    const auto deadline = std::chrono::steady_clock::now() + kPrometheusWait;
    while (std::chrono::steady_clock::now() < deadline) {
        last = query(port, expression);
        if (last && *last == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return last;
}

std::unique_ptr<RelayClient> joined(uint16_t port, Join join) {
    join.supports_join_accepted = true;
    auto connected = RelayClient::connect("127.0.0.1", port, relay_target(join.room_id, wire_name(join.role)), kWait);
    if (!connected) return nullptr;
    auto client = std::move(connected).value();
    if (!client->send_frame(join) || !frame_as<JoinAccepted>(client->receive_frame(kWait))) return nullptr;
    return client;
}

TEST(PrometheusScrape, CountersRiseByExactlyWhatWasSent) {
    if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << "no " << kPrometheus << " (apt-get install prometheus)";
    // Every port chosen up front, all at once so that they differ: the relay listens on
    // two, and which one a look at its sockets finds first is not defined.
    e2e::TempDir dir;
    const std::vector<uint16_t> ports = free_loopback_ports(3);
    const uint16_t relay_port = ports[0];
    const uint16_t metrics_port = ports[1];
    const uint16_t prometheus_port = ports[2];
    e2e::RelayProcess relay(
        {.args = {"--listen", "127.0.0.1:" + std::to_string(relay_port), "--config",
                  dir.write("relay.yaml", "metrics:\n  listen: 127.0.0.1:" + std::to_string(metrics_port) + "\n")}});
    ASSERT_TRUE(relay.wait_for_stderr("metrics listening on")) << relay.stderr_text();

    const std::string config = dir.write("prometheus.yml",
                                         "global:\n  scrape_interval: 1s\n"
                                         "scrape_configs:\n  - job_name: brimwick-relay\n"
                                         "    static_configs:\n      - targets: [\"127.0.0.1:" +
                                             std::to_string(metrics_port) + "\"]\n");
    ForegroundProcess prometheus(kPrometheus,
                                 {"--config.file=" + config, "--storage.tsdb.path=" + dir.path() + "/data",
                                  "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                                 {}, dir, "prometheus");
    ASSERT_TRUE(prometheus.wait_accepting(prometheus_port, kPrometheusWait)) << prometheus.stderr_text();
    ASSERT_EQ(wait_for_value(prometheus_port, "up{job=\"brimwick-relay\"}", 1), 1) << prometheus.stderr_text();

    auto cli = joined(relay_port, make_join("scraped-room", Role::Cli, 0xC1));
    ASSERT_TRUE(cli);
    auto app = joined(relay_port, make_join("scraped-room", Role::App, 0xA1));
    ASSERT_TRUE(app);
    constexpr int kFrames = 7;
    for (int seq = 1; seq <= kFrames; ++seq) {
        Data data = data_frame("scraped-room", Direction::CliToApp, static_cast<uint64_t>(seq), 0x5A);
        ASSERT_TRUE(cli->send_frame(data));
    }
    int received = 0;
    while (received < kFrames) {
        auto event = app->receive_frame(kWait);
        ASSERT_NE(event.kind, ClientEvent::Kind::TimedOut) << "after " << received << " data frames";
        if (frame_as<Data>(event)) ++received;
    }

    EXPECT_EQ(wait_for_value(prometheus_port,
                             "brimwick_frames_relayed_total{type=\"data\",direction=\"cli_to_app\"}", kFrames),
              kFrames);
    EXPECT_EQ(wait_for_value(prometheus_port, "brimwick_frames_relayed_total{type=\"data\",direction=\"app_to_cli\"}", 0),
              0);
    EXPECT_EQ(wait_for_value(prometheus_port, "sum(brimwick_joins_total{outcome=\"accepted\"})", 2), 2);
    EXPECT_EQ(wait_for_value(prometheus_port, "brimwick_rooms_paired", 1), 1);
}

}  // namespace
}  // namespace brimwick::ops

// The exposition as a scraper reads it: the figures of a registry with a paired room
// and an evicted peer, the naming rules every family keeps, and the routes of the
// metrics listener.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "metrics/exposition.hpp"
#include "metrics/metrics_server.hpp"
#include "metrics/process_metrics.hpp"
#include "rooms/registry.hpp"
#include "unit/rooms/registry_test_support.hpp"

namespace brimwick {
namespace {

using testing_support::bytes32;
using testing_support::data_frame;
using testing_support::JoinOptions;
using testing_support::make_join;
using testing_support::TestPeer;

// "name{labels}" -> value, for every sample line.
std::map<std::string, std::string> samples(const std::string& text) {
    // Splits each non-comment line at its last space, so label values that contain spaces stay
    // inside the key. For example, x{a="b"} 3 maps x{a="b"} to "3"; if a key repeats, the later
    // value wins.
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() == '#') continue;
        const auto space = line.rfind(' ');
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

// A relay with room "paired" holding both peers and room "lonely" whose app was
// evicted as a slow consumer, one 300-byte frame discarded with it.
class ExpositionTest : public ::testing::Test {
protected:
    // The peer's key argument is built from conn_id, so each of the four peers passes a different
    // one; a refused join fails the test right here.
    TestPeer join(const std::string& room, Role role, uint64_t conn_id, JoinOptions options = {}) {
        auto [peer, request] = make_join(room, role, conn_id, bytes32(static_cast<uint8_t>(conn_id)), options);
        EXPECT_TRUE(join_room(*state.rooms, std::move(request)));
        return std::move(peer);
    }

    // Builds a registry with both roles in "paired" and in "lonely". The lonely app's queue has
    // capacity 1: after the join notices are drained, the 10-byte frame fills it and the 300-byte
    // frame, finding it full, evicts the app. The capture started here is ended after the sends
    // and its text is dropped.
    void SetUp() override {
        ::testing::internal::CaptureStderr();  // the eviction's warning lines
        peers.push_back(join("paired", Role::Cli, 1));
        peers.push_back(join("paired", Role::App, 2));
        peers.push_back(join("lonely", Role::Cli, 3));
        peers.push_back(join("lonely", Role::App, 4, {.capacity = 1}));
        // Draining first leaves the capacity-1 queue empty, so exactly the second data frame
        // overflows it.
        for (auto& peer : peers) peer.frames();  // the join notices: the queues start empty
        forward_frame(*state.rooms, "lonely", Role::Cli, 3, data_frame(10));
        forward_frame(*state.rooms, "lonely", Role::Cli, 3, data_frame(300));
        ::testing::internal::GetCapturedStderr();
        // Counters are set directly to known values. rooms_expired is 0 while the total is 2, so
        // the exposition has to report the running total, not the count since the last stats line.
        state.active_connections->store(4);
        state.rooms_expired_total->store(2);
        state.rooms_expired->store(0);  // the stats line just took its count
    }

    RelayState state = make_relay_state(RelayConfig{});
    std::vector<TestPeer> peers;
};

TEST_F(ExpositionTest, SamplesAreTheRelaysFigures) {
    const auto values = samples(expose_metrics(read_metrics(state)));
    // The room gauges count both rooms, but only one as paired, because the lonely room lost its
    // app. High water 1 is the full capacity-1 queue, and the discarded bytes are exactly the
    // evicting frame. Samples not listed are ignored.
    const std::map<std::string, std::string> expected = {
        {"brimwick_build_info{version=\"v0.1.2\"}", "1"},
        {"brimwick_websocket_connections", "4"},
        {"brimwick_rooms", "2"},
        {"brimwick_rooms_paired", "1"},
        {"brimwick_evictions_total{reason=\"slow_consumer\"}", "1"},
        {"brimwick_slow_consumer_discarded_bytes_total", "300"},
        {"brimwick_outbound_queue_high_water", "1"},
        {"brimwick_rooms_expired_total", "2"},
        {"brimwick_outbound_held_bytes", "0"},  // these test queues weigh nothing
        {"brimwick_outbound_held_bytes_limit", "268435456"},
        {"brimwick_websocket_connections_limit", "4096"},
        {"brimwick_http_connections", "0"},
        // The 10-byte frame reached the lonely app; the 300-byte one evicted it.
        {"brimwick_frames_relayed_total{direction=\"cli_to_app\",type=\"data\"}", "1"},
        {"brimwick_frames_relayed_total{direction=\"app_to_cli\",type=\"ack\"}", "0"},
        {"brimwick_payload_bytes_relayed_total{direction=\"cli_to_app\"}", "10"},
        {"brimwick_joins_total{outcome=\"accepted\",role=\"cli\"}", "2"},
        {"brimwick_joins_total{outcome=\"accepted\",role=\"app\"}", "2"},
        {"brimwick_joins_total{outcome=\"peer_not_registered\",role=\"app\"}", "0"},
        {"brimwick_replacements_total{role=\"cli\"}", "0"},
        {"brimwick_evictions_total{reason=\"replaced\"}", "0"},
    };
    for (const auto& [sample, value] : expected) {
        auto found = values.find(sample);
        // ASSERT stops at the first missing sample, since there is no value to compare.
        ASSERT_NE(found, values.end()) << sample;
        EXPECT_EQ(found->second, value) << sample;
    }
    // Reading is not taking: the census the stats line reports is left as it was.
    const StatsSnapshot census = snapshot_stats(*state.rooms);
    EXPECT_EQ(census.slow_consumer_evictions_total, 1u);
    EXPECT_EQ(census.slow_consumer_discarded_bytes, 300u);
}

// The histogram a scraper reads is cumulative over the relay's per-bucket counts.
TEST(ForwardDelayExposition, BucketsAccumulateUpToTheCount) {
    // The relay keeps separate counts per bucket, and the exposition must add them up. The
    // le=0.0005 bucket still shows 3 because nothing falls between 50 us and 0.5 ms; le=0.001 adds
    // the 2 to reach 5; +Inf reaches the total of 6, which includes the one above 2 s.
    MetricsReadings readings;
    readings.forward_delay.buckets[0] = 3;   // up to 50 us
    readings.forward_delay.buckets[4] = 2;   // up to 1 ms
    readings.forward_delay.buckets[12] = 1;  // above 2 s
    readings.forward_delay.count = 6;
    // 2,500,000,000 ns must render as 2.5 in the seconds-based _sum sample.
    readings.forward_delay.sum_nanoseconds = 2'500'000'000;
    const auto values = samples(expose_metrics(readings));
    const std::map<std::string, std::string> expected = {
        {"brimwick_forward_delay_seconds_bucket{le=\"5e-05\"}", "3"},
        {"brimwick_forward_delay_seconds_bucket{le=\"0.0005\"}", "3"},
        {"brimwick_forward_delay_seconds_bucket{le=\"0.001\"}", "5"},
        {"brimwick_forward_delay_seconds_bucket{le=\"2\"}", "5"},
        {"brimwick_forward_delay_seconds_bucket{le=\"+Inf\"}", "6"},
        {"brimwick_forward_delay_seconds_count", "6"},
        {"brimwick_forward_delay_seconds_sum", "2.5"},
    };
    for (const auto& [sample, value] : expected) {
        auto found = values.find(sample);
        ASSERT_NE(found, values.end()) << sample;
        EXPECT_EQ(found->second, value) << sample;
    }
}

TEST_F(ExpositionTest, ProcessFiguresDescribeThisProcess) {
    // Process figures are read live from the test process, so only bounds that any running process
    // meets are checked.
    const auto values = samples(expose_metrics(read_metrics(state)));
    for (const char* name : {"process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                             "process_cpu_seconds_total", "process_start_time_seconds"}) {
        ASSERT_TRUE(values.contains(name)) << name;
    }
    EXPECT_GT(std::stod(values.at("process_resident_memory_bytes")), 0);
    EXPECT_GE(std::stod(values.at("process_open_fds")), 3);  // the standard streams at least
    // The descriptor limit cannot be lower than the number of descriptors already open.
    EXPECT_GE(std::stod(values.at("process_max_fds")), std::stod(values.at("process_open_fds")));
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double started = std::stod(values.at("process_start_time_seconds"));
    // One second of slack allows for clock reads on either side of the exposition.
    EXPECT_LE(started, now + 1);
    EXPECT_GT(started, now - 24 * 3600);  // a test binary is not a day old
}

// HELP and TYPE on every family; counters, and only counters, end in _total; no
// room id anywhere.
TEST_F(ExpositionTest, EveryFamilyFollowsTheNamingRules) {
    // Splits on white space. For "# TYPE name kind", rest is the kind. For "# HELP name text",
    // only the first word of the text lands in rest, which is enough to show that help text is
    // present.
    const std::string text = expose_metrics(read_metrics(state));
    std::map<std::string, std::string> types;
    std::map<std::string, bool> helped;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string hash, kind, name, rest;
        words >> hash >> kind >> name >> rest;
        if (hash != "#") continue;
        if (kind == "TYPE") types[name] = rest;
        if (kind == "HELP") helped[name] = !rest.empty();
    }
    // The count of families is fixed, so adding or removing a family means changing this number.
    ASSERT_EQ(types.size(), 27u) << text;
    for (const auto& [name, type] : types) {
        EXPECT_TRUE(helped[name]) << name;
        EXPECT_TRUE(name.starts_with("brimwick_") || name.starts_with("process_")) << name;
        EXPECT_EQ(name.ends_with("_total"), type == "counter") << name << " " << type;
    }
    // The search includes the closing quote because the family name brimwick_rooms_paired contains
    // "paired" without one; a room label value would be followed by a quote.
    EXPECT_EQ(text.find("paired\""), std::string::npos);
    EXPECT_EQ(text.find("lonely"), std::string::npos);
}

TEST(ProcessMetrics, StartTimeIsFieldTwentyTwoWhateverTheCommandName) {
    // The pid and the name in parentheses are fields 1 and 2, S is field 3 and the 18 numbers are
    // fields 4 to 21, so the value appended after fields sits at field 22.
    const std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18";
    struct Case {
        std::string stat;
        std::optional<uint64_t> ticks;
    };
    // Text after field 22 is optional. A line that stops before field 22, a non-numeric field 22,
    // or a line with no parenthesised name all give nullopt.
    const Case cases[] = {
        {"42 (relay)" + fields + " 777 19 20\n", 777},
        {"42 (a) (b c)" + fields + " 777 19 20\n", 777},  // the last ')' ends the name
        {"42 (relay)" + fields + " 777\n", 777},
        {"42 (relay)" + fields, std::nullopt},  // cut short
        {"42 (relay)" + fields + " x7 19\n", std::nullopt},
        {"no command name", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_start_ticks(c.stat), c.ticks) << c.stat;

    // The boot time is the number on the "btime" line; text without that line gives nullopt.
    EXPECT_EQ(parse_boot_time("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000u);
    EXPECT_EQ(parse_boot_time("cpu  1 2 3\nprocesses 5\n"), std::nullopt);
}

// Only the exact, case-sensitive path /metrics answers, and any query string is ignored. GET and
// HEAD give 200, other methods on that path give 405, and every other path gives 404 whatever the
// method. The counter shows the exposition callback runs once for each 200 reply, HEAD included,
// and never for a refused request.
TEST(MetricsRoutes, OnlyTheMetricsPathAnswersWithTheExposition) {
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
    };
    const Case cases[] = {
        {"GET", "/metrics", 200},     {"HEAD", "/metrics", 200}, {"GET", "/metrics?x=1", 200},
        {"POST", "/metrics", 405},    {"GET", "/", 404},         {"GET", "/metrics/", 404},
        {"GET", "/METRICS", 404},     {"GET", "/ws", 404},       {"DELETE", "/other", 404},
    };
    for (const auto& c : cases) {
        int exposed = 0;
        HttpReply reply = answer_metrics_request(c.method, c.target, [&] {
            ++exposed;
            return std::string("x 1\n");
        });
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(exposed, c.status == 200 ? 1 : 0) << c.method << " " << c.target;
        if (c.status == 200) {
            EXPECT_EQ(reply.content_type, kMetricsContentType);
        } else {
            // Refused replies carry no body.
            EXPECT_TRUE(reply.body.empty());
        }
        if (c.status == 405) {
            EXPECT_EQ(reply.headers, (decltype(reply.headers){{"Allow", "GET,HEAD"}}));
        }
    }
}

}  // namespace
}  // namespace brimwick

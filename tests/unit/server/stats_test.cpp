/*
 * Checks the relay's stats line: how it rounds its CPU and memory figures to one decimal, and the
 * fixed order of its keys, with the expired-room count between the census fields and the eviction
 * counters.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/stats_line.hpp"

namespace brimwick {
namespace {

// Rounding uses the value the double really holds, not its decimal spelling: 0.35 is stored just
// below the half, so it gives 0.3, while 0.45 is stored just above and gives 0.5. Exact halves
// such as 0.25 and 0.75 go to the even digit, and negative zero prints without a sign.
TEST(StatsLine, OneDecimalRoundsTheExactBinaryValue) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "0.0"},
        {0.25, "0.2"},   // exact tie: even digit
        {0.75, "0.8"},   // exact tie: even digit
        {2.25, "2.2"},
        {2.5, "2.5"},
        {0.35, "0.3"},   // 0.34999999999999997779...
        {0.45, "0.5"},   // 0.45000000000000001110...
        {0.05, "0.1"},   // 0.05000000000000000277...
        {0.15, "0.1"},   // 0.14999999999999999444...
        {99.95, "100.0"},
        {static_cast<double>(0.35f), "0.3"},  // the float is 0.34999999403953552246...
        {static_cast<double>(12.25f), "12.2"},
        {1e20, "100000000000000000000.0"},
        {1e-300, "0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_one_decimal(c.value), c.text) << c.value;
}

TEST(StatsLine, KeysInOrder) {
    // The discarded-bytes count is the largest uint64_t, so the line must print all of its digits.
    const StatsSnapshot snapshot{.rooms_total = 3,
                                 .cli_connected_total = 2,
                                 .app_connected_total = 1,
                                 .cli_paired = 1,
                                 .cli_idle = 1,
                                 .app_paired = 1,
                                 .app_without_cli = 0,
                                 .slow_consumer_evictions_total = 7,
                                 .slow_consumer_evictions_cli = 3,
                                 .slow_consumer_evictions_app = 4,
                                 .slow_consumer_discarded_bytes = 18446744073709551615u,
                                 .outbound_queue_high_water = 64};
    // The CPU figure is a float holding exactly 250.25, so it rounds to 250.2; the final argument,
    // 9, appears as rooms_expired_last_interval.
    EXPECT_EQ(stats_line(250.25f, 12.75, snapshot, 9),
              "relay stats: cpu_percent=250.2 memory_rss_mb=12.8 rooms_total=3 "
              "cli_connected_total=2 app_connected_total=1 cli_paired=1 cli_idle=1 app_paired=1 "
              "app_without_cli=0 rooms_expired_last_interval=9 slow_consumer_evictions_total=7 "
              "slow_consumer_evictions_cli=3 slow_consumer_evictions_app=4 "
              "slow_consumer_discarded_bytes=18446744073709551615 outbound_queue_high_water=64");
}

}  // namespace
}  // namespace brimwick

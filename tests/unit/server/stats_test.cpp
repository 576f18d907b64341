#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/process_stats.hpp"
#include "server/stats_line.hpp"

namespace brimwick {
namespace {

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
    EXPECT_EQ(stats_line(250.25f, 12.75, snapshot, 9),
              "relay stats: cpu_percent=250.2 memory_rss_mb=12.8 rooms_total=3 "
              "cli_connected_total=2 app_connected_total=1 cli_paired=1 cli_idle=1 app_paired=1 "
              "app_without_cli=0 rooms_expired_last_interval=9 slow_consumer_evictions_total=7 "
              "slow_consumer_evictions_cli=3 slow_consumer_evictions_app=4 "
              "slow_consumer_discarded_bytes=18446744073709551615 outbound_queue_high_water=64");
}

TEST(ProcessStats, CpuPercentFromTwoSamples) {
    const struct {
        uint64_t process_delta;
        uint64_t machine_delta;
        uint32_t cpus;
        float percent;
    } cases[] = {
        {100, 400, 4, 100.0f},  // one CPU kept busy on a four-CPU machine
        {50, 400, 4, 50.0f},
        {300, 400, 4, 300.0f},  // above 100 on a multi-CPU machine
        {900, 400, 4, 400.0f},  // capped at 100 per CPU
        {10, 0, 4, 0.0f},       // the machine's clock did not move
        {0, 600, 2, 0.0f},
    };
    for (const auto& c : cases) {
        const ProcessSample before{.process_cpu_ticks = 1000, .machine_cpu_ticks = 50000};
        const ProcessSample after{.process_cpu_ticks = 1000 + c.process_delta,
                                  .machine_cpu_ticks = 50000 + c.machine_delta};
        EXPECT_FLOAT_EQ(cpu_percent(before, after, c.cpus), c.percent)
            << c.process_delta << "/" << c.machine_delta;
    }
    EXPECT_DOUBLE_EQ(rss_megabytes(3 * 1024 * 1024 + 512 * 1024), 3.5);
}

TEST(ProcessStats, ParsesProcFiles) {
    // A command name may hold spaces and parentheses; fields count from the last ')'.
    EXPECT_EQ(parse_process_cpu_ticks(
                  "1234 (a) b (c)) S 1 1234 1234 0 -1 4194560 500 0 0 0 170 30 0 0 20 0 9 0"),
              200u);
    EXPECT_EQ(parse_process_cpu_ticks("1234 (x) S 1"), std::nullopt);

    const auto machine = parse_machine_cpu(
        "cpu  100 1 50 1000 7 0 2 3 40 0\n"
        "cpu0 50 0 25 500 3 0 1 1 20 0\n"
        "cpu1 50 1 25 500 4 0 1 2 20 0\n"
        "intr 12345\n"
        "cpu_hotplug 1\n");
    ASSERT_TRUE(machine.has_value());
    EXPECT_EQ(machine->total_ticks, 100u + 1 + 50 + 1000 + 7 + 0 + 2 + 3);
    EXPECT_EQ(machine->cpu_count, 2u);
    EXPECT_EQ(parse_machine_cpu("intr 1\n"), std::nullopt);

    EXPECT_EQ(parse_resident_pages("5000 1200 300 10 0 900 0\n"), 1200u);
}

TEST(ProcessStats, SamplesThisProcess) {
    ProcessStatsSampler sampler(static_cast<int>(::getpid()));
    ASSERT_TRUE(sampler.refresh());
    EXPECT_EQ(sampler.cpu_percent(), 0.0f) << "no earlier sample to measure from";
    ASSERT_TRUE(sampler.refresh());
    EXPECT_GT(sampler.rss_bytes().value_or(0), 0u);
    EXPECT_GE(sampler.cpu_percent().value_or(-1.0f), 0.0f);

    ProcessStatsSampler missing(-1);
    EXPECT_FALSE(missing.refresh());
    EXPECT_EQ(missing.cpu_percent(), std::nullopt);
}

}  // namespace
}  // namespace brimwick

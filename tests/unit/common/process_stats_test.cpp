/*
 * Tests the process statistics code. Pure functions parse /proc text and turn two samples into a
 * CPU percentage, and ProcessStatsSampler reads a live process by pid. The parsers and the
 * arithmetic get fixed strings and numbers; only SamplesThisProcess touches the real system, using
 * this test's own pid.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "common/process_stats.hpp"

namespace brimwick {
namespace {

// The percentage is the process delta over the machine delta, times 100, times the CPU count:
// 100/400 on 4 CPUs gives 100. It is capped at 100 per CPU, so 900/400 would give 900 but is held
// at 400. A zero machine delta gives 0 instead of a division by zero.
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
    // Bytes are divided by 1024*1024, so 3.5 MiB gives 3.5.
    EXPECT_DOUBLE_EQ(rss_megabytes(3 * 1024 * 1024 + 512 * 1024), 3.5);
}

TEST(ProcessStats, ParsesProcFiles) {
    // A command name may hold spaces and parentheses; fields count from the last ')'.
    EXPECT_EQ(parse_process_cpu_ticks(
                  "1234 (a) b (c)) S 1 1234 1234 0 -1 4194560 500 0 0 0 170 30 0 0 20 0 9 0"),
              200u);
    // With too few fields after the ')', there are no CPU tick fields to read, so the result is
    // nullopt.
    EXPECT_EQ(parse_process_cpu_ticks("1234 (x) S 1"), std::nullopt);

    // The total sums the first eight numbers of the aggregate "cpu" line and leaves out the last
    // two. cpu_count counts only "cpuN" lines, so "cpu_hotplug" is not counted.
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
    // The first refresh has nothing to measure against, so the result is 0 rather than absent. A
    // pid of -1 fails refresh and leaves the percentage absent.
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

/*
 * Tests the pieces that decide how many worker threads to run. Quota parsers turn cgroup v2
 * cpu.max text, or a v1 quota and period pair, into whole CPUs. worker_count caps the affinity
 * count by that quota, with a floor of one. find_cpu_cgroup locates the process's CPU cgroup
 * directory from mountinfo and proc_cgroup text. The parsers take file contents as strings, so
 * each case is a literal; only the last test reads the running machine.
 */
#include "app/worker_count.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brimwick {
namespace {

// The quota is divided by the period and rounded down: 400000/50000 gives 8 and 150000/100000
// gives 1. "max", a zero period, a negative quota or a wrong field count give no limit.
TEST(CpuQuota, CgroupV2CpuMaxGivesWholeCpus) {
    struct Case {
        const char* text;
        std::optional<uint64_t> cpus;
    };
    const Case cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2},
        {"150000 100000", 1},  // rounded down
        {"50000 100000", 0},   // less than one CPU; the worker count still gives one
        {"400000 50000", 8},
        {"100000 0", std::nullopt},
        {"", std::nullopt},
        {"max", std::nullopt},
        {"1 2 3", std::nullopt},
        {"-1 100000", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cpu_max_limit(c.text), c.cpus) << '"' << c.text << '"';
    }
}

// The v1 form takes quota and period as two texts. A quota of -1, a zero period or empty text
// gives no limit, and 300000/100000 gives 3.
TEST(CpuQuota, CgroupV1CfsQuotaGivesWholeCpus) {
    EXPECT_EQ(cfs_quota_limit("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cfs_quota_limit("300000\n", "100000\n"), 3u);
    EXPECT_EQ(cfs_quota_limit("50000", "100000"), 0u);
    EXPECT_EQ(cfs_quota_limit("100000", "0"), std::nullopt);
    EXPECT_EQ(cfs_quota_limit("", ""), std::nullopt);
}

// The count is the affinity count lowered to the quota if one is set, then raised to at least one.
// So {4,2} gives 2 and {2,8} gives 2, and both a zero quota and a zero affinity count give 1.
TEST(WorkerCount, IsTheAffinityCountCappedByTheQuotaAndAtLeastOne) {
    struct Case {
        unsigned affinity;
        std::optional<uint64_t> quota;
        unsigned workers;
    };
    const Case cases[] = {
        {4, std::nullopt, 4}, {4, 2, 2}, {2, 8, 2}, {4, 0, 1}, {0, std::nullopt, 1}, {1, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(worker_count(c.affinity, c.quota), c.workers)
            << c.affinity << " cpus, quota " << c.quota.value_or(999);
    }
}

constexpr const char* kV2Host =
    "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
    "25 22 0:22 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";

// The hybrid layout: v1 controllers beside an empty v2 hierarchy.
constexpr const char* kHybrid =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// The directory is the mount point joined with the group path taken relative to the mount's root
// field. A mount rooted at /docker/abc turns /docker/abc/worker into /sys/fs/cgroup/worker, while
// /docker/abcdef, sharing only a text prefix, gives none. In the hybrid layout, V1 follows the
// line naming the cpu controller and V2 the "0::" line; "\040" in a mount path reads as a space.
TEST(CpuCgroup, FindsTheProcessGroupDirectory) {
    struct Case {
        const char* mountinfo;
        const char* proc_cgroup;
        CgroupVersion version;
        std::optional<std::string> dir;
    };
    const Case cases[] = {
        {kV2Host, "0::/user.slice/session-2.scope\n", CgroupVersion::V2,
         "/sys/fs/cgroup/user.slice/session-2.scope"},
        {kV2Host, "0::/\n", CgroupVersion::V2, "/sys/fs/cgroup"},
        {kV2Host, "0::/user.slice\n", CgroupVersion::V1, std::nullopt},
        // A group outside this cgroup namespace has no directory we can read.
        {kV2Host, "0::/../../other\n", CgroupVersion::V2, std::nullopt},
        // A container that sees only its own part of the hierarchy.
        {"40 30 0:22 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
         "0::/docker/abc/worker\n", CgroupVersion::V2, "/sys/fs/cgroup/worker"},
        {"40 30 0:22 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
         "0::/docker/abcdef\n", CgroupVersion::V2, std::nullopt},
        {kHybrid, "4:memory:/x\n3:cpu,cpuacct:/job/7\n0::/\n", CgroupVersion::V1,
         "/sys/fs/cgroup/cpu,cpuacct/job/7"},
        {kHybrid, "3:cpu,cpuacct:/job/7\n0::/\n", CgroupVersion::V2, "/sys/fs/cgroup/unified"},
        {kHybrid, "3:cpuacct:/\n", CgroupVersion::V1, std::nullopt},
        {"25 1 0:22 / /mnt/cgroup\\040v2 rw - cgroup2 cgroup2 rw\n", "0::/a\n", CgroupVersion::V2,
         "/mnt/cgroup v2/a"},
        {"", "0::/\n", CgroupVersion::V2, std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = find_cpu_cgroup(c.mountinfo, c.proc_cgroup, c.version);
        std::optional<std::string> dir;
        if (found) dir = found->dir;
        EXPECT_EQ(dir, c.dir) << c.proc_cgroup;
    }
}

// This reads the real machine's limits, so only the bounds are checked. The upper bound is skipped
// when hardware_concurrency reports 0.
TEST(WorkerCount, OnThisMachineIsBetweenOneAndTheProcessorCount) {
    unsigned workers = available_workers();
    EXPECT_GE(workers, 1u);
    if (std::thread::hardware_concurrency() > 0) {
        EXPECT_LE(workers, std::thread::hardware_concurrency());
    }
}

}  // namespace
}  // namespace brimwick

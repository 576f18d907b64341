// How many worker threads the runtime gets: one per processor this process may
// actually use, which is the CPU-affinity mask capped by any control-group CPU quota.
// The parsing is split from the file reading so it can be tested on fixtures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimwick {

// The whole CPUs a quota allows, rounded down; nullopt when unlimited.
// cgroup v2 "cpu.max": "max 100000" or "150000 100000".
std::optional<uint64_t> cpu_max_limit(std::string_view cpu_max);
// cgroup v1: cpu.cfs_quota_us ("-1" when unlimited) and cpu.cfs_period_us.
std::optional<uint64_t> cfs_quota_limit(std::string_view quota_us, std::string_view period_us);

// At least one, at most the affinity count, at most the quota (a quota below one
// CPU still gets one worker).
unsigned worker_count(unsigned affinity_count, std::optional<uint64_t> quota_limit);

enum class CgroupVersion { V1, V2 };

// The directory of this process's CPU control group, from /proc/self/mountinfo and
// /proc/self/cgroup, together with the mount point it lives under; nullopt when the
// hierarchy is not mounted or the group is not visible from this mount namespace.
struct CgroupDir {
    std::string mount_point;
    std::string dir;
};
std::optional<CgroupDir> find_cpu_cgroup(std::string_view mountinfo, std::string_view proc_cgroup,
                                         CgroupVersion version);

// Reads the system: sched_getaffinity, then the quotas of the process's CPU cgroup
// and each of its ancestors (v2 and v1), the tightest winning.
unsigned available_workers();

}  // namespace brimwick

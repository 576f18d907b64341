/*
 * Works out the worker count from the running system. available_workers reads /proc/self/mountinfo
 * and /proc/self/cgroup once, finds the process's CPU control-group directory for v2 and for v1,
 * and walks from that directory up to its mount point reading each quota file. The tightest quota
 * found then caps the CPU count from the affinity mask. The helpers work on text already read, and
 * any unreadable file or unmatched line becomes nullopt, which leaves the affinity count uncapped.
 */
#include "app/worker_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

namespace brimwick {
namespace {

// Returns an empty view when the text is all blanks, so callers never see npos arithmetic.
std::string_view trim(std::string_view s) {
    const char* blanks = " \t\r\n";
    auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// Keeps empty fields: "a,,b" gives "a", "", "b", a trailing separator adds a final "", and ""
// gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Accepts digits only, so "-1" and "+5" fail. Capping the length at 19 digits keeps the value
// below 10^19, which fits in uint64_t.
std::optional<uint64_t> parse_decimal(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// Integer division rounds down: "150000" over "100000" gives 1, and "50000" over "100000" gives 0.
// A zero period yields nullopt instead of a division.
std::optional<uint64_t> whole_cpus(std::string_view quota, std::string_view period) {
    auto q = parse_decimal(quota);
    auto p = parse_decimal(period);
    if (!q || !p || *p == 0) return std::nullopt;
    return *q / *p;
}

// Matches whole items only: "cpu,cpuacct" contains "cpu", but "cpuacct" alone does not.
bool list_contains(std::string_view comma_list, std::string_view item) {
    for (auto part : split(comma_list, ',')) {
        if (part == item) return true;
    }
    return false;
}

// mountinfo escapes blanks and backslashes in paths as \ooo.
std::string unescape_octal(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        auto digit = [&](size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '7'; };
        if (s[i] == '\\' && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Each line is "id:controllers:path". The v2 entry is "0::/path", and a v1 entry must list cpu
// among its controllers. The path is everything after the second colon, so colons inside it
// survive. The first matching line wins.
std::optional<std::string> group_path(std::string_view proc_cgroup, CgroupVersion version) {
    for (auto line : split(proc_cgroup, '\n')) {
        auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        auto id = line.substr(0, first);
        auto controllers = line.substr(first + 1, second - first - 1);
        auto path = line.substr(second + 1);
        bool match = version == CgroupVersion::V2 ? (id == "0" && controllers.empty())
                                                  : list_contains(controllers, "cpu");
        if (match) return std::string(path);
    }
    return std::nullopt;
}

// Yields nullopt only when the file cannot be opened. An empty file gives an empty string.
std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A directory that lacks the quota files, or in v1 lacks either one of them, contributes no limit.
std::optional<uint64_t> read_limit(const std::string& dir, CgroupVersion version) {
    if (version == CgroupVersion::V2) {
        auto text = read_small_file(dir + "/cpu.max");
        return text ? cpu_max_limit(*text) : std::nullopt;
    }
    auto quota = read_small_file(dir + "/cpu.cfs_quota_us");
    auto period = read_small_file(dir + "/cpu.cfs_period_us");
    return quota && period ? cfs_quota_limit(*quota, *period) : std::nullopt;
}

// An absent limit defers to the other one, and two absent limits stay absent.
std::optional<uint64_t> tightest(std::optional<uint64_t> a, std::optional<uint64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// A quota set on any ancestor applies to us as well.
std::optional<uint64_t> hierarchy_limit(const CgroupDir& group, CgroupVersion version) {
    std::optional<uint64_t> limit;
    std::string dir = group.dir;
    // Example: mount /sys/fs/cgroup and dir /sys/fs/cgroup/a/b. This reads .../a/b, then .../a,
    // then /sys/fs/cgroup itself. It stops there because the length no longer exceeds the mount
    // point's length.
    for (;;) {
        limit = tightest(limit, read_limit(dir, version));
        auto parent = dir.rfind('/');
        if (dir.size() <= group.mount_point.size() || parent == 0 || parent == std::string::npos) {
            return limit;
        }
        dir.erase(parent);
    }
}

// Counts the CPUs in this thread's affinity mask. If there is none, or the mask cannot be read, it
// falls back to the number of online processors, and to 1 if that is unknown.
unsigned affinity_count() {
    // The mask can be larger than cpu_set_t on very large machines; grow until it fits.
    for (size_t cpus = CPU_SETSIZE; cpus <= (size_t{1} << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        int rc = ::sched_getaffinity(0, bytes, set);
        int count = CPU_COUNT_S(bytes, set);
        CPU_FREE(set);
        if (rc == 0) return static_cast<unsigned>(std::max(count, 0));
        // EINVAL means the kernel's mask is larger than the set passed in, so the loop doubles the
        // size. Up to 65536 CPUs are tried. Any other error leaves the loop.
        if (errno != EINVAL) break;
    }
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace

// "max 100000" gives nullopt, and "150000 100000" gives 1. The split is on single spaces, so a
// doubled space yields three fields and counts as no quota.
std::optional<uint64_t> cpu_max_limit(std::string_view cpu_max) {
    auto fields = split(trim(cpu_max), ' ');
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    return whole_cpus(fields[0], fields[1]);
}

std::optional<uint64_t> cfs_quota_limit(std::string_view quota_us, std::string_view period_us) {
    // "-1" (unlimited) and anything unreadable fail to parse and count as no quota.
    return whole_cpus(trim(quota_us), trim(period_us));
}

// Affinity 8 with quota 2 gives 2. Affinity 8 with quota 0 gives 1. With no quota, the result is
// the affinity count, or 1 if that is 0.
unsigned worker_count(unsigned affinity_count, std::optional<uint64_t> quota_limit) {
    uint64_t count = affinity_count;
    if (quota_limit) count = std::min(count, *quota_limit);
    return static_cast<unsigned>(std::max<uint64_t>(count, 1));
}

std::optional<CgroupDir> find_cpu_cgroup(std::string_view mountinfo, std::string_view proc_cgroup,
                                         CgroupVersion version) {
    // A relative or empty group path cannot be placed under a mount point, so it is rejected.
    auto path = group_path(proc_cgroup, version);
    if (!path || path->empty() || path->front() != '/') return std::nullopt;
    // A group outside our cgroup namespace shows as "/../..": it has no directory here.
    for (auto segment : split(*path, '/')) {
        if (segment == "..") return std::nullopt;
    }
    // Before " - " come the mount id, parent id, device, root and mount point. After it come the
    // filesystem type, the source and the superblock options, where v1 lists its controllers.
    for (auto line : split(mountinfo, '\n')) {
        auto separator = line.find(" - ");
        if (separator == std::string_view::npos) continue;
        auto before = split(line.substr(0, separator), ' ');
        auto after = split(line.substr(separator + 3), ' ');
        if (before.size() < 5 || after.size() < 3) continue;
        bool match = version == CgroupVersion::V2
                         ? after[0] == "cgroup2"
                         : after[0] == "cgroup" && list_contains(after[2], "cpu");
        if (!match) continue;

        // The root is the part of the hierarchy this mount shows. With root "/docker/x", the group
        // "/docker/x/y" lies at "<mount>/y". The boundary check stops "/docker/x2" from matching.
        std::string root = unescape_octal(before[3]);
        std::string mount_point = unescape_octal(before[4]);
        std::string relative;
        if (root == "/") {
            relative = *path;
        } else if (path->starts_with(root) &&
                   (path->size() == root.size() || (*path)[root.size()] == '/')) {
            relative = path->substr(root.size());
        } else {
            continue;  // this mount shows another part of the hierarchy
        }
        while (!relative.empty() && relative.back() == '/') relative.pop_back();
        while (mount_point.size() > 1 && mount_point.back() == '/') mount_point.pop_back();
        // Trailing slashes are trimmed so that hierarchy_limit's length comparison against
        // mount_point stops at the right directory. The group "/" gives dir equal to mount_point.
        return CgroupDir{mount_point, mount_point + relative};
    }
    return std::nullopt;
}

// Both versions are tried because a host can mount v1 and v2 hierarchies together. If either /proc
// file is unreadable, only the affinity mask counts.
unsigned available_workers() {
    std::optional<uint64_t> limit;
    auto mountinfo = read_small_file("/proc/self/mountinfo");
    auto proc_cgroup = read_small_file("/proc/self/cgroup");
    if (mountinfo && proc_cgroup) {
        for (auto version : {CgroupVersion::V2, CgroupVersion::V1}) {
            if (auto group = find_cpu_cgroup(*mountinfo, *proc_cgroup, version)) {
                limit = tightest(limit, hierarchy_limit(*group, version));
            }
        }
    }
    return worker_count(affinity_count(), limit);
}

}  // namespace brimwick

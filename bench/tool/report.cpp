/*
 * Gathers the figures a run reports and formats them for people and for scripts. Per-process CPU
 * and resident memory come from read_process_sample, and kernel memory comes from /proc/meminfo
 * and /proc/net/sockstat. CpuWindow pairs a CPU sample taken at begin with one taken at end,
 * turning the difference into percent of one core for the tool and the server. The remaining
 * helpers pick percentiles, format numbers, print the table and JSON line, and throttle progress
 * lines to stderr.
 */
#include "report.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/process_stats.hpp"

namespace brimwick::bench {
namespace {

std::optional<ProcessSample> sample_of(int pid) { return read_process_sample(pid); }

std::optional<ProcessSample> sample_of(const std::string& pid) {
    int number = 0;
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), number);
    // The whole string must parse as an integer, so an empty pid, "1234x" or an out-of-range
    // number gives nullopt rather than a wrong pid.
    if (ec != std::errc() || end != pid.data() + pid.size()) return std::nullopt;
    return sample_of(number);
}

std::optional<double> cpu_seconds(const std::optional<ProcessSample>& sample) {
    if (!sample) return std::nullopt;
    // Converts ticks to seconds: 250 ticks at 100 ticks per second is 2.5 CPU seconds.
    return static_cast<double>(sample->process_cpu_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

std::optional<double> cpu_seconds_of(const std::string& pid) { return cpu_seconds(sample_of(pid)); }

std::optional<KernelMemory> kernel_memory() {
    KernelMemory memory;
    bool slab = false, tcp = false;
    std::ifstream meminfo("/proc/meminfo");
    // Each meminfo line reads as a key, a number and a unit that ignore drops. The loop stops at
    // Slab:, the only figure it needs.
    for (std::string key; meminfo >> key;) {
        double kib = 0;
        meminfo >> kib;
        if (key == "Slab:") {
            memory.slab_bytes = kib * 1024;
            slab = true;
            break;
        }
        meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    // "TCP: inuse 5 orphan 0 tw 0 alloc 7 mem 1": mem counts pages.
    std::ifstream sockstat("/proc/net/sockstat");
    for (std::string line; std::getline(sockstat, line);) {
        if (line.rfind("TCP:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        for (std::string name; fields >> name;) {
            double value = 0;
            fields >> value;
            if (name == "mem") {
                // For example, 7 pages of 4096 bytes gives 28672 bytes.
                memory.tcp_buffer_bytes = value * static_cast<double>(sysconf(_SC_PAGESIZE));
                tcp = true;
            }
        }
    }
    // Both figures must be found; a missing file or line gives nullopt rather than a partial
    // result with a zero.
    if (!slab || !tcp) return std::nullopt;
    return memory;
}

std::optional<double> rss_bytes(const std::string& pid) {
    auto sample = sample_of(pid);
    if (!sample) return std::nullopt;
    return static_cast<double>(sample->rss_bytes);
}

void CpuWindow::begin() {
    start = Clock::now();
    self_start = cpu_seconds(sample_of(static_cast<int>(getpid())));
    if (!server_pid.empty()) server_start = cpu_seconds(sample_of(server_pid));
}

std::pair<double, double> CpuWindow::end() const {
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    auto self = cpu_seconds(sample_of(static_cast<int>(getpid())));
    // Percent of one core: 1.5 CPU seconds over 3 s of wall time is 50, and a value above 100
    // means more than one core was busy. An unreadable own sample counts as 0.
    double tool = wall > 0 ? 100.0 * (self.value_or(0) - self_start.value_or(0)) / wall : 0;
    double server = -1;
    if (!server_pid.empty()) {
        auto s = cpu_seconds(sample_of(server_pid));
        // Only set when both server samples were read; otherwise it stays -1.
        if (s && server_start && wall > 0) server = 100.0 * (*s - *server_start) / wall;
    }
    return {tool, server};
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    // Nearest rank: for 10 values, p = 0.99 gives ceil(9.9) = 10, which is index 9, the largest. p
    // = 0 clamps up to rank 1, the smallest. nth_element places only that element, so the vector
    // ends up partly reordered.
    std::size_t k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    k = std::clamp<std::size_t>(k, 1, v.size()) - 1;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

std::string fmt(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

void print_table(const std::string& title, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::printf("%s\n", title.c_str());
    for (auto& [k, v] : rows) std::printf("  %-28s %s\n", k.c_str(), v.c_str());
}

std::string json_line(const Options& o, const std::vector<std::pair<std::string, std::string>>& numbers) {
    std::string line = "{\"scenario\":\"" + o.scenario + "\",\"label\":\"" + o.label + "\"";
    for (auto& [k, v] : numbers) line += ",\"" + k + "\":" + v;
    return line + "}";
}

void Progress::tick(const std::string& text) {
    // Silent when disabled or for runs under 4 s, and prints at most one line per second.
    if (!o.progress || o.duration < 4) return;
    auto now = Clock::now();
    if (now - last < 1s) return;
    last = now;
    std::fprintf(stderr, "  [%s %4.0fs] %s\n", o.scenario.c_str(), std::chrono::duration<double>(now - start).count(),
                 text.c_str());
}

}  // namespace brimwick::bench

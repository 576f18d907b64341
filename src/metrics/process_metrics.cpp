/*
 * Gathers this process's standard figures: resident memory and CPU time from read_process_sample,
 * the start time from /proc/self/stat and /proc/stat, the number of open descriptors from
 * /proc/self/fd, and the soft RLIMIT_NOFILE limit. The two parsers take text rather than paths, so
 * they can be tested without a proc file system. The start time is computed once, at the first
 * call, and then reused.
 */
#include "metrics/process_metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>

#include "common/process_stats.hpp"

namespace brimwick {
namespace {

// Fields after the command name start at field 3 (the state); the start time is 22.
constexpr int kStartTimeFieldAfterName = 22 - 3;

// The whole text must be digits: "", "12x", a sign, or a value above the uint64_t range all give
// nullopt.
std::optional<uint64_t> parse_u64(std::string_view text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reads up to the end of the stream instead of trusting a file size, so files whose reported size
// is zero still read in full.
std::optional<std::string> read_small_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::optional<uint64_t> parse_start_ticks(std::string_view stat) {
    // The last ')' is taken because the command name may itself hold ')': in "7 (a) b) S 1 ...",
    // the fields start after "b)".
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // Field 0 here is the state, field 3 of the file; field 19 here is field 22, the start time.
    for (int field = 0;; ++field) {
        const auto start = rest.find_first_not_of(' ');
        // Text that ends before field 19 gives nullopt.
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        // A field ends at a space, at a newline, or at the end of the text.
        const auto end = std::min(rest.find_first_of(" \n"), rest.size());
        if (field == kStartTimeFieldAfterName) return parse_u64(rest.substr(0, end));
        rest.remove_prefix(end);
    }
}

std::optional<uint64_t> parse_boot_time(std::string_view stat) {
    constexpr std::string_view kKey = "btime ";
    for (std::size_t at = 0; at < stat.size();) {
        const auto end = std::min(stat.find('\n', at), stat.size());
        const std::string_view line = stat.substr(at, end - at);
        // The number must fill the rest of the line: "btime 100" gives 100, while "btime 100 x"
        // gives nullopt.
        if (line.starts_with(kKey)) return parse_u64(line.substr(kKey.size()));
        // Skips past the newline; after the last line, at reaches the size or beyond, and the loop
        // ends.
        at = end + 1;
    }
    return std::nullopt;
}

namespace {

// Seconds since the epoch at which this process started: the boot time plus the start
// in ticks since boot.
std::optional<double> read_start_time_seconds(long ticks_per_second) {
    const auto own_stat = read_small_file("/proc/self/stat");
    const auto machine_stat = read_small_file("/proc/stat");
    if (!own_stat || !machine_stat) return std::nullopt;
    const auto start_ticks = parse_start_ticks(*own_stat);
    const auto boot_time = parse_boot_time(*machine_stat);
    if (!start_ticks || !boot_time) return std::nullopt;
    // For example, a boot time of 1000 s and a start of 250 ticks at 100 ticks per second give
    // 1002.5.
    return static_cast<double>(*boot_time) + static_cast<double>(*start_ticks) / static_cast<double>(ticks_per_second);
}

}  // namespace

std::optional<ProcessReadings> read_process_readings() {
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return std::nullopt;
    // It never changes, and /proc/stat grows with the number of CPUs and interrupts:
    // read once, at the first scrape, not at every one.
    static const std::optional<double> start_time_seconds = read_start_time_seconds(ticks_per_second);
    const auto sample = read_process_sample(static_cast<int>(::getpid()));
    if (!sample || !start_time_seconds) return std::nullopt;

    ProcessReadings r;
    r.resident_memory_bytes = static_cast<double>(sample->rss_bytes);
    // For example, 350 ticks at 100 ticks per second give 3.5 seconds.
    r.cpu_seconds = static_cast<double>(sample->process_cpu_ticks) / static_cast<double>(ticks_per_second);
    r.start_time_seconds = *start_time_seconds;
    std::error_code ec;
    // The listing holds a descriptor open on the directory, so the count includes it; if the
    // listing fails, the loop stops with the count so far.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        r.open_fds += 1;
    }
    rlimit limit{};
    // If getrlimit fails, max_fds keeps the value ProcessReadings starts with.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // An unlimited soft limit is reported as +Inf.
        r.max_fds = limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                                    : static_cast<double>(limit.rlim_cur);
    }
    return r;
}

}  // namespace brimwick

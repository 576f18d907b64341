/*
 * Reads /proc/<pid>/stat, /proc/<pid>/statm and /proc/stat, and derives CPU use and resident
 * memory from them. read_process_sample reads all three files, then parses them, and fails as a
 * whole if any step fails. ProcessStatsSampler keeps the last two good samples, so cpu_percent
 * measures from one successful refresh to the next. The parsers take text, so they run without the
 * files.
 */
#include "common/process_stats.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace brimwick {
namespace {

std::optional<std::string> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // nullopt when the file cannot be opened or the stream breaks while being copied.
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buffer).str();
}

// Splits off the next space-separated field.
std::string_view next_field(std::string_view& text) {
    // Only spaces and tabs are skipped, so a leading newline yields an empty field: an empty
    // result means the line has no more fields.
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    const size_t end = text.find_first_of(" \t\n");
    std::string_view field = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return field;
}

std::optional<uint64_t> parse_u64(std::string_view field) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The whole field must be digits. An empty field, a sign, trailing text or overflow each give
    // nullopt.
    if (ec != std::errc() || end != field.data() + field.size() || field.empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

float cpu_percent(const ProcessSample& previous, const ProcessSample& current, uint32_t cpu_count) {
    // Returns 0 when the machine ticks did not advance or there are no CPUs, which avoids dividing
    // by zero.
    if (current.machine_cpu_ticks <= previous.machine_cpu_ticks || cpu_count == 0) return 0.0f;
    const uint64_t process_delta = current.process_cpu_ticks >= previous.process_cpu_ticks
                                       ? current.process_cpu_ticks - previous.process_cpu_ticks
                                       : 0;
    const float machine_delta =
        static_cast<float>(current.machine_cpu_ticks - previous.machine_cpu_ticks);
    const float cpus = static_cast<float>(cpu_count);
    // Previous machine 1000, current 1400, 4 CPUs, process delta 50: 50 / (400 / 4) × 100 = 50
    // percent.
    const float percent = static_cast<float>(process_delta) / (machine_delta / cpus) * 100.0f;
    return std::min(percent, 100.0f * cpus);
}

double rss_megabytes(uint64_t rss_bytes) { return static_cast<double>(rss_bytes) / 1024.0 / 1024.0; }

std::optional<uint64_t> parse_process_cpu_ticks(std::string_view proc_pid_stat) {
    // "pid (comm) state ppid ...": the command name ends at the last ')'.
    const size_t close = proc_pid_stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = proc_pid_stat.substr(close + 1);
    // Field 3 (state) is the first after the name; utime and stime are fields 14 and 15.
    for (int field = 3; field < 14; ++field) {
        if (next_field(rest).empty()) return std::nullopt;
    }
    const auto utime = parse_u64(next_field(rest));
    const auto stime = parse_u64(next_field(rest));
    if (!utime || !stime) return std::nullopt;
    return *utime + *stime;
}

std::optional<MachineCpu> parse_machine_cpu(std::string_view proc_stat) {
    std::optional<MachineCpu> result;
    uint32_t cpus = 0;
    while (!proc_stat.empty()) {
        const size_t eol = proc_stat.find('\n');
        std::string_view line = proc_stat.substr(0, eol);
        proc_stat.remove_prefix(eol == std::string_view::npos ? proc_stat.size() : eol + 1);

        std::string_view name = next_field(line);
        // If several "cpu" lines appear, the last one wins. A non-numeric column makes the whole
        // result nullopt.
        if (name == "cpu") {
            uint64_t total = 0;
            for (int i = 0; i < 8; ++i) {  // user nice system idle iowait irq softirq steal
                std::string_view field = next_field(line);
                if (field.empty()) break;  // older kernels report fewer columns
                auto value = parse_u64(field);
                if (!value) return std::nullopt;
                total += *value;
            }
            result = MachineCpu{.total_ticks = total};
        } else if (name.starts_with("cpu") && parse_u64(name.substr(3))) {
            ++cpus;
        }
    }
    // Both the aggregate line and at least one per-CPU line are required.
    if (!result || cpus == 0) return std::nullopt;
    result->cpu_count = cpus;
    return result;
}

std::optional<uint64_t> parse_resident_pages(std::string_view proc_pid_statm) {
    next_field(proc_pid_statm);  // total program size
    return parse_u64(next_field(proc_pid_statm));
}

std::optional<ProcessSample> read_process_sample(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto stat = read_whole_file(dir + "/stat");
    const auto statm = read_whole_file(dir + "/statm");
    const auto machine = read_whole_file("/proc/stat");
    if (!stat || !statm || !machine) return std::nullopt;

    const auto process_ticks = parse_process_cpu_ticks(*stat);
    const auto pages = parse_resident_pages(*statm);
    const auto cpu = parse_machine_cpu(*machine);
    // 2500 resident pages with a 4096-byte page give 10,240,000 bytes.
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (!process_ticks || !pages || !cpu || page_size <= 0) return std::nullopt;
    return ProcessSample{.process_cpu_ticks = *process_ticks,
                         .machine_cpu_ticks = cpu->total_ticks,
                         .cpu_count = cpu->cpu_count,
                         .rss_bytes = *pages * static_cast<uint64_t>(page_size)};
}

bool ProcessStatsSampler::refresh() {
    auto sample = read_process_sample(pid_);
    // previous_ moves only when latest_ held a sample. After a failed refresh, the next good one
    // is compared with the last good one, and the span covers the gap.
    if (latest_) previous_ = latest_;
    latest_ = sample;
    return sample.has_value();
}

std::optional<float> ProcessStatsSampler::cpu_percent() const {
    if (!latest_) return std::nullopt;
    // A single sample has nothing to compare against, so it gives 0 rather than nullopt.
    if (!previous_) return 0.0f;
    return brimwick::cpu_percent(*previous_, *latest_, latest_->cpu_count);
}

std::optional<uint64_t> ProcessStatsSampler::rss_bytes() const {
    if (!latest_) return std::nullopt;
    return latest_->rss_bytes;
}

}  // namespace brimwick

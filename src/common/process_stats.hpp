// CPU use and resident memory of one process, read from the proc file system: the
// relay's stats line and the benchmark tool take their figures from here. Reads a few
// small files per sample; knows nothing of the relay, so never touches its state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brimwick {

// CPU times in clock ticks (USER_HZ), as the proc file system reports them.
struct ProcessSample {
    uint64_t process_cpu_ticks = 0;  // utime + stime of the process
    uint64_t machine_cpu_ticks = 0;  // all CPUs' time, busy or idle, since boot
    uint32_t cpu_count = 0;          // CPUs behind machine_cpu_ticks
    uint64_t rss_bytes = 0;
};

// The process's share of the machine between two samples, in percent of one CPU:
// process time ÷ (machine time ÷ CPUs) × 100, at most 100 × CPUs; 0 when the machine
// time did not advance.
float cpu_percent(const ProcessSample& previous, const ProcessSample& current, uint32_t cpu_count);

// Resident size in MiB.
double rss_megabytes(uint64_t rss_bytes);

// Parsers of the three proc files, separated from the reading for tests.
// /proc/<pid>/stat: utime + stime (fields 14 and 15, counted after the parenthesised
// command name, which may itself hold spaces and parentheses).
std::optional<uint64_t> parse_process_cpu_ticks(std::string_view proc_pid_stat);
struct MachineCpu {
    uint64_t total_ticks = 0;
    uint32_t cpu_count = 0;
};
// /proc/stat: the sum of the aggregate "cpu" line's user, nice, system, idle, iowait,
// irq, softirq and steal (guest time is already inside user and nice), and the number
// of "cpuN" lines.
std::optional<MachineCpu> parse_machine_cpu(std::string_view proc_stat);
// /proc/<pid>/statm: the resident page count (second field).
std::optional<uint64_t> parse_resident_pages(std::string_view proc_pid_statm);

// Reads one sample of process `pid`; nullopt when the figures cannot be had.
std::optional<ProcessSample> read_process_sample(int pid);

// Keeps the previous sample of one process so that each refresh yields the CPU use
// since the one before.
class ProcessStatsSampler {
public:
    explicit ProcessStatsSampler(int pid) : pid_(pid) {}

    // Takes a new sample; false when the process's figures cannot be read.
    bool refresh();

    // From the last two samples; nullopt when the latest refresh failed (the stats line
    // then shows 0.0). The first refresh has no predecessor and gives 0 CPU.
    std::optional<float> cpu_percent() const;
    std::optional<uint64_t> rss_bytes() const;

private:
    int pid_;
    std::optional<ProcessSample> previous_;
    std::optional<ProcessSample> latest_;
};

}  // namespace brimwick

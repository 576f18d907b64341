// What a run reports: the tool's and the server's CPU over the measured window, the
// server's resident memory, percentiles, the human table and the JSON line that
// scripts/bench reads (its keys and number formats are that script's interface).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "event_loop.hpp"
#include "options.hpp"

namespace brimwick::bench {

// Resident bytes of process `pid`; nullopt when its figures cannot be read.
std::optional<double> rss_bytes(const std::string& pid);

// CPU seconds (user + system) process `pid` has used; nullopt when unreadable.
std::optional<double> cpu_seconds_of(const std::string& pid);

// The kernel's memory that grows with open sockets, machine-wide: slab caches (socket,
// inode, file and epoll objects) from /proc/meminfo, and the pages TCP has charged for
// socket buffers from /proc/net/sockstat. On loopback each relay connection has two
// sockets on this machine, the relay's and the tool's.
struct KernelMemory {
    double slab_bytes = 0;
    double tcp_buffer_bytes = 0;
};
std::optional<KernelMemory> kernel_memory();

// CPU used by the tool and by the server between begin() and end().
struct CpuWindow {
    explicit CpuWindow(std::string pid) : server_pid(std::move(pid)) {}
    std::string server_pid;
    std::optional<double> self_start, server_start;  // CPU seconds, user + system
    Clock::time_point start;
    void begin();
    // Percent of one core used by the tool and by the server since begin(); the
    // server's is -1 when it cannot be read.
    std::pair<double, double> end() const;
};

// The value at quantile `p` (0..1) of `v`, whose order it changes; 0 when empty.
double percentile(std::vector<double>& v, double p);

std::string fmt(double v, int digits = 1);

void print_table(const std::string& title, const std::vector<std::pair<std::string, std::string>>& rows);

std::string json_line(const Options& o, const std::vector<std::pair<std::string, std::string>>& numbers);

// Progress on stderr once a second for runs longer than a few seconds.
struct Progress {
    const Options& o;
    Clock::time_point start = Clock::now(), last = Clock::now();
    void tick(const std::string& text);
};

}  // namespace brimwick::bench

// The standard process_* figures of this process, read from the proc file system and
// the descriptor limit. Knows nothing of the relay.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "metrics/exposition.hpp"

namespace brimwick {

// /proc/<pid>/stat: the start time in clock ticks after boot (field 22, counted past
// the parenthesised command name, which may hold spaces and parentheses).
std::optional<uint64_t> parse_start_ticks(std::string_view proc_pid_stat);

// /proc/stat: the boot time in seconds since the epoch (the "btime" line).
std::optional<uint64_t> parse_boot_time(std::string_view proc_stat);

// This process now; nullopt when its proc files cannot be read.
std::optional<ProcessReadings> read_process_readings();

}  // namespace brimwick

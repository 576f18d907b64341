// The process's only diagnostic output: whole lines on standard error under one lock.
// Never buffers: when a call returns, its line has been handed to the kernel.
#pragma once

#include <string>
#include <string_view>

namespace brimwick {

inline constexpr std::string_view kLevelDebug = "DEBUG";
inline constexpr std::string_view kLevelInfo = "INFO";
inline constexpr std::string_view kLevelWarn = "WARN";

// "[{timestamp}] {level} brimwick: {message}"; DEBUG only while debug_enabled().
void log_line(std::string_view level, std::string_view message);
void log_info(std::string_view message);
void log_warn(std::string_view message);
// "WARN brimwick: {message}", the short form of the forwarding paths.
void log_warn_untimed(std::string_view message);

// BRIMWICK_DEBUG, read afresh on every call.
bool debug_enabled();
// Pure form of the switch rule, for tests: true for 1/true/yes/on after trimming.
bool debug_value_enabled(std::string_view value);

// Local "%Y-%m-%d %H:%M:%S", or the epoch seconds when that cannot be produced.
std::string local_timestamp();

// Writes text plus a newline under the standard-error lock. For the lines that
// are not log lines (the configuration line and the start-up error report).
void write_stderr_line(std::string_view text);

}  // namespace brimwick

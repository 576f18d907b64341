/*
 * Formats the periodic stats log line as space-separated key=value pairs after a fixed prefix.
 * format_one_decimal renders the two floating-point figures with snprintf to one decimal.
 * stats_line appends those first, then each snapshot counter through std::to_string in a fixed
 * order, with the interval's expired-room count placed among them.
 */
#include "server/stats_line.hpp"

#include <cstdio>
#include <string_view>

namespace brimwick {

std::string format_one_decimal(double value) {
    // -0.0 compares equal to 0.0, so this assignment replaces a negative zero with a positive one.
    if (value == 0.0) value = 0.0;  // no "-0.0"
    // glibc's printf converts from the exact binary value and, in the default rounding
    // mode, breaks exact ties to even; "%f" never switches to an exponent.
    char buffer[400];  // the longest finite double in %.1f is 311 characters
    const int n = std::snprintf(buffer, sizeof buffer, "%.1f", value);
    // A negative return is an encoding error; the key still gets a number instead of an empty
    // value.
    if (n < 0) return "0.0";
    return std::string(buffer, static_cast<size_t>(n));
}

std::string stats_line(float cpu_percent, double memory_rss_mb, const StatsSnapshot& s,
                       uint64_t rooms_expired_last_interval) {
    std::string line = "relay stats:";
    // Each pair is preceded by one space, so the prefix is followed by " cpu_percent=" and the
    // line has no trailing space.
    const auto add = [&line](std::string_view key, const std::string& value) {
        line += ' ';
        line += key;
        line += '=';
        line += value;
    };
    add("cpu_percent", format_one_decimal(static_cast<double>(cpu_percent)));
    add("memory_rss_mb", format_one_decimal(memory_rss_mb));
    add("rooms_total", std::to_string(s.rooms_total));
    add("cli_connected_total", std::to_string(s.cli_connected_total));
    add("app_connected_total", std::to_string(s.app_connected_total));
    add("cli_paired", std::to_string(s.cli_paired));
    add("cli_idle", std::to_string(s.cli_idle));
    add("app_paired", std::to_string(s.app_paired));
    add("app_without_cli", std::to_string(s.app_without_cli));
    add("rooms_expired_last_interval", std::to_string(rooms_expired_last_interval));
    add("slow_consumer_evictions_total", std::to_string(s.slow_consumer_evictions_total));
    add("slow_consumer_evictions_cli", std::to_string(s.slow_consumer_evictions_cli));
    add("slow_consumer_evictions_app", std::to_string(s.slow_consumer_evictions_app));
    add("slow_consumer_discarded_bytes", std::to_string(s.slow_consumer_discarded_bytes));
    add("outbound_queue_high_water", std::to_string(s.outbound_queue_high_water));
    return line;
}

}  // namespace brimwick

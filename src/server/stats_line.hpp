// The text of the periodic "relay stats:" log line. Pure formatting: the figures are
// gathered by the stats task.
#pragma once

#include <cstdint>
#include <string>

#include "rooms/stats_snapshot.hpp"

namespace brimwick {

// One digit after the point, rounded to nearest on the value's exact binary expansion
// with exact ties to the even digit; never an exponent. 0.25 gives "0.2", 2.5 "2.5".
std::string format_one_decimal(double value);

// "relay stats: cpu_percent=... memory_rss_mb=... rooms_total=... ..." in the fixed
// key order, integers in plain decimal.
std::string stats_line(float cpu_percent, double memory_rss_mb, const StatsSnapshot& snapshot,
                       uint64_t rooms_expired_last_interval);

}  // namespace brimwick

// The registry's figures for the stats line: a plain record, so that the line's
// formatting needs neither the registry nor its locks.
#pragma once

#include <cstdint>

namespace brimwick {

struct StatsSnapshot {
    uint64_t rooms_total = 0;
    uint64_t cli_connected_total = 0;
    uint64_t app_connected_total = 0;
    uint64_t cli_paired = 0;
    uint64_t cli_idle = 0;
    uint64_t app_paired = 0;
    uint64_t app_without_cli = 0;
    uint64_t slow_consumer_evictions_total = 0;
    uint64_t slow_consumer_evictions_cli = 0;
    uint64_t slow_consumer_evictions_app = 0;
    uint64_t slow_consumer_discarded_bytes = 0;
    uint64_t outbound_queue_high_water = 0;
    bool operator==(const StatsSnapshot&) const = default;
};

}  // namespace brimwick

// The Prometheus exposition: which figures the relay reports to a scraper and under
// which names. Everything is read at scrape time from state the relay keeps anyway;
// nothing here counts on the data plane, resets a counter or names a room.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <array>

#include "http/ws_handler.hpp"
#include "rooms/registry.hpp"
#include "rooms/stats_snapshot.hpp"
#include "server/relay_state.hpp"
#include "session/forward_delay.hpp"
#include "session/session.hpp"
#include "speech/rtasr_endpoint.hpp"

namespace brimwick {

// Text exposition format 0.0.4, the one every Prometheus server reads.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The standard process figures, in the units their names carry.
struct ProcessReadings {
    double resident_memory_bytes = 0;
    double open_fds = 0;
    double max_fds = 0;
    double cpu_seconds = 0;
    double start_time_seconds = 0;  // since the Unix epoch
};

// One scrape's figures, gathered before any text is written.
struct MetricsReadings {
    uint64_t websocket_connections = 0;
    uint64_t websocket_connections_limit = 0;
    uint64_t http_connections = 0;
    uint64_t connection_descriptor_budget = 0;
    StatsSnapshot census;  // rooms and the registry's slow-consumer counters
    uint64_t rooms_expired_total = 0;
    uint64_t outbound_held_bytes = 0;
    uint64_t outbound_held_bytes_limit = 0;
    RelayedTotals relayed;
    JoinTotals joins;
    SessionTotals sessions;
    ForwardDelayTotals forward_delay;
    std::array<uint64_t, kWsRefusalKinds> ws_refusals{};
    std::array<uint64_t, kRtasrOutcomeKinds> rtasr_outcomes{};
    std::optional<ProcessReadings> process;  // absent when /proc cannot be read
};

// Reads the relay's figures and this process's; takes the registry's shard locks for
// reading only, one at a time, as the stats line does.
MetricsReadings read_metrics(const RelayState& state);

// The readings as exposition text: every family with its HELP and TYPE lines.
std::string expose_metrics(const MetricsReadings& readings);

}  // namespace brimwick

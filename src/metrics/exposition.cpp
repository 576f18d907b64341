#include "metrics/exposition.hpp"

#include <atomic>
#include <sstream>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "http/status.hpp"
#include "metrics/process_metrics.hpp"
#include "rooms/peer_channel.hpp"
#include "rooms/registry.hpp"

namespace brimwick {
namespace {

// A fresh registry per scrape: every figure is a reading of state kept elsewhere, so
// there is nothing to keep between scrapes, and a counter is set by one increment.
void add_gauge(prometheus::Registry& registry, const std::string& name, const std::string& help,
               double value, const prometheus::Labels& labels = {}) {
    prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add(labels).Set(value);
}

void add_counter(prometheus::Registry& registry, const std::string& name, const std::string& help,
                 double value, const prometheus::Labels& labels = {}) {
    prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add(labels).Increment(value);
}

double as_double(uint64_t value) { return static_cast<double>(value); }

}  // namespace

MetricsReadings read_metrics(const RelayState& state) {
    MetricsReadings r;
    r.websocket_connections = state.active_connections->load(std::memory_order_relaxed);
    r.census = snapshot_stats(*state.rooms);
    r.rooms_expired_total = state.rooms_expired_total->load(std::memory_order_relaxed);
    const HeldBytes& held = *state.rooms->held_bytes();
    r.outbound_held_bytes = held.held.load(std::memory_order_relaxed);
    r.outbound_held_bytes_limit = held.limit;
    r.process = read_process_readings();
    return r;
}

std::string expose_metrics(const MetricsReadings& r) {
    prometheus::Registry registry;
    add_gauge(registry, "brimwick_build_info", "The relay's version; always 1.", 1,
              {{"version", std::string(kServerVersion)}});
    add_gauge(registry, "brimwick_websocket_connections",
              "WebSocket connections admitted and not yet ended.", as_double(r.websocket_connections));
    add_gauge(registry, "brimwick_rooms", "Rooms that exist now.", as_double(r.census.rooms_total));
    add_gauge(registry, "brimwick_rooms_paired", "Rooms holding both a cli and an app peer.",
              as_double(r.census.cli_paired));
    add_counter(registry, "brimwick_evictions_total", "Peers evicted, by reason.",
                as_double(r.census.slow_consumer_evictions_total), {{"reason", "slow_consumer"}});
    add_counter(registry, "brimwick_slow_consumer_discarded_bytes_total",
                "Bytes of frames thrown away with peers evicted as slow consumers.",
                as_double(r.census.slow_consumer_discarded_bytes));
    add_gauge(registry, "brimwick_outbound_queue_high_water",
              "The most frames ever waiting for one peer at once.",
              as_double(r.census.outbound_queue_high_water));
    add_counter(registry, "brimwick_rooms_expired_total", "Rooms removed after being idle too long.",
                as_double(r.rooms_expired_total));
    add_gauge(registry, "brimwick_outbound_held_bytes",
              "Bytes waiting for all peers together: queued frames, unsent output, unfinished messages.",
              as_double(r.outbound_held_bytes));
    add_gauge(registry, "brimwick_outbound_held_bytes_limit",
              "The bound on brimwick_outbound_held_bytes; a forward past it evicts the peer as slow.",
              as_double(r.outbound_held_bytes_limit));
    if (r.process) {
        const ProcessReadings& p = *r.process;
        add_gauge(registry, "process_resident_memory_bytes", "Resident memory size in bytes.",
                  p.resident_memory_bytes);
        add_gauge(registry, "process_open_fds", "Number of open file descriptors.", p.open_fds);
        add_gauge(registry, "process_max_fds", "Maximum number of open file descriptors.", p.max_fds);
        add_counter(registry, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                    p.cpu_seconds);
        add_gauge(registry, "process_start_time_seconds",
                  "Start time of the process since unix epoch in seconds.", p.start_time_seconds);
    }
    return prometheus::TextSerializer().Serialize(registry.Collect());
}

}  // namespace brimwick

/*
 * Gathers the relay's figures in one pass and renders them as Prometheus text. read_metrics copies
 * atomics, limits and registry totals into a MetricsReadings. expose_metrics then builds a
 * throwaway prometheus::Registry, adds one labelled series per value and serialises it. A counter
 * is recreated with a single Increment of its running total, so it rises only as far as the total
 * it copies. The label arrays follow WsRefusal and the rtasr outcome order index by index, so a
 * new enumerator needs a label at the same position.
 */
#include "metrics/exposition.hpp"

#include <atomic>
#include <sstream>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "http/connection_table.hpp"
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
    // Callers repeat a name with other labels to build families of several series, and rely on the
    // registry returning the existing family for a name it already holds.
    prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add(labels).Set(value);
}

void add_counter(prometheus::Registry& registry, const std::string& name, const std::string& help,
                 double value, const prometheus::Labels& labels = {}) {
    prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add(labels).Increment(value);
}

// Totals above 2^53 lose their low-order digits in this conversion.
double as_double(uint64_t value) { return static_cast<double>(value); }

// Label values, indexed by the enumeration each array follows.
constexpr std::array<const char*, kWsRefusalKinds> kWsRefusalLabels = {
    "invalid_query",  "method_not_get", "no_connection_upgrade", "no_upgrade_websocket", "unsupported_version",
    "missing_key",    "cannot_upgrade", "global_limit",          "per_address_limit",
};
// The refusal codes the endpoint answers with, so that a graph and a client's error agree.
const std::array<std::string, kRtasrOutcomeKinds> kRtasrOutcomeLabels = {
    "signed",
    std::string(kRtasrErrorDisabled),
    std::string(kRtasrErrorInvalidRoomId),
    std::string(kRtasrErrorInvalidAdmission),
    std::string(kRtasrErrorRoomNotFound),
    std::string(kRtasrErrorRoomUnprotected),
    std::string(kRtasrErrorUnauthorized),
    std::string(kRtasrErrorRateLimited),
    "invalid_body",
};

// Called once per role, so each outcome ends up with one series per role, and the replacements
// family with one series per role.
void add_join_counters(prometheus::Registry& registry, const char* role, const JoinTotals::PerRole& joins) {
    const std::string help = "Joins, by role and outcome: accepted or the refusal's reason.";
    add_counter(registry, "brimwick_joins_total", help, as_double(joins.accepted), {{"role", role}, {"outcome", "accepted"}});
    add_counter(registry, "brimwick_joins_total", help, as_double(joins.peer_not_registered),
                {{"role", role}, {"outcome", "peer_not_registered"}});
    add_counter(registry, "brimwick_joins_total", help, as_double(joins.admission_rejected),
                {{"role", role}, {"outcome", "admission_rejected"}});
    add_counter(registry, "brimwick_joins_total", help, as_double(joins.notification_undeliverable),
                {{"role", role}, {"outcome", "notification_undeliverable"}});
    add_counter(registry, "brimwick_joins_total", help, as_double(joins.app_session_taken),
                {{"role", role}, {"outcome", "app_session_taken"}});
    add_counter(registry, "brimwick_replacements_total",
                "Older connections of a role put out by a newer join of the same role.",
                as_double(joins.replaced_older), {{"role", role}});
}

// Frames are counted for both data and ack frames; payload bytes are counted for data frames only,
// in each direction.
void add_relayed_counters(prometheus::Registry& registry, const RelayedTotals& relayed) {
    const std::string frames = "Frames handed to the partner's queue, by type and direction.";
    add_counter(registry, "brimwick_frames_relayed_total", frames, as_double(relayed.data_cli_to_app),
                {{"type", "data"}, {"direction", "cli_to_app"}});
    add_counter(registry, "brimwick_frames_relayed_total", frames, as_double(relayed.data_app_to_cli),
                {{"type", "data"}, {"direction", "app_to_cli"}});
    add_counter(registry, "brimwick_frames_relayed_total", frames, as_double(relayed.ack_cli_to_app),
                {{"type", "ack"}, {"direction", "cli_to_app"}});
    add_counter(registry, "brimwick_frames_relayed_total", frames, as_double(relayed.ack_app_to_cli),
                {{"type", "ack"}, {"direction", "app_to_cli"}});
    const std::string bytes = "Ciphertext bytes of the data frames relayed, by direction.";
    add_counter(registry, "brimwick_payload_bytes_relayed_total", bytes, as_double(relayed.payload_bytes_cli_to_app),
                {{"direction", "cli_to_app"}});
    add_counter(registry, "brimwick_payload_bytes_relayed_total", bytes, as_double(relayed.payload_bytes_app_to_cli),
                {{"direction", "app_to_cli"}});
}

// These are the session-wide totals from session_totals(), split by the limit that closed the
// connection, plus heartbeat timeouts as a family of their own.
void add_session_counters(prometheus::Registry& registry, const SessionTotals& sessions) {
    const std::string help = "Connections closed for going over an inbound limit, by limit.";
    add_counter(registry, "brimwick_inbound_refusals_total", help, as_double(sessions.oversized),
                {{"reason", "oversized"}});
    add_counter(registry, "brimwick_inbound_refusals_total", help, as_double(sessions.rate_limited),
                {{"reason", "rate_limited"}});
    add_counter(registry, "brimwick_inbound_refusals_total", help, as_double(sessions.text_flooding),
                {{"reason", "text_flooding"}});
    add_counter(registry, "brimwick_inbound_refusals_total", help, as_double(sessions.control_flooding),
                {{"reason", "control_flooding"}});
    add_counter(registry, "brimwick_heartbeat_timeouts_total", "Peers closed for answering no ping in time.",
                as_double(sessions.heartbeat_timeouts));
}

// The stored per-bucket counts are replayed in one call. ObserveMultiple expects one increment per
// bound plus one for the +Inf bucket, so delays.buckets must keep that length.
void add_forward_delay(prometheus::Registry& registry, const ForwardDelayTotals& delays) {
    prometheus::Histogram::BucketBoundaries bounds;
    for (const Clock::duration bound : kForwardDelayBounds) {
        // Bounds become seconds as doubles; for example, a 5 ms bound becomes 0.005.
        bounds.push_back(std::chrono::duration<double>(bound).count());
    }
    const std::vector<double> increments(delays.buckets.begin(), delays.buckets.end());
    prometheus::BuildHistogram()
        .Name("brimwick_forward_delay_seconds")
        .Help("Time from a relayed frame's arrival to the hand-off of its bytes to the partner's socket.")
        .Register(registry)
        .Add({}, bounds)
        .ObserveMultiple(increments, std::chrono::duration<double>(std::chrono::nanoseconds(delays.sum_nanoseconds)).count());
}

}  // namespace

// Each figure is read on its own, the atomics with relaxed loads, so a scrape is not one snapshot:
// a count may move between two reads.
MetricsReadings read_metrics(const RelayState& state) {
    MetricsReadings r;
    r.websocket_connections = state.active_connections->load(std::memory_order_relaxed);
    r.websocket_connections_limit = state.config->limits.max_concurrent_connections;
    r.http_connections = state.http_connections->open();
    r.connection_descriptor_budget = state.http_connections->descriptor_budget();
    r.census = snapshot_stats(*state.rooms);
    r.rooms_expired_total = state.rooms_expired_total->load(std::memory_order_relaxed);
    // The held-bytes record is used without a check, so the registry is expected to always have
    // one.
    const HeldBytes& held = *state.rooms->held_bytes();
    r.outbound_held_bytes = held.held.load(std::memory_order_relaxed);
    r.outbound_held_bytes_limit = held.limit;
    r.relayed = relayed_totals(*state.rooms);
    r.joins = join_totals(*state.rooms);
    r.sessions = session_totals();
    r.forward_delay = forward_delay_totals();
    r.ws_refusals = ws_refusal_totals();
    r.rtasr_outcomes = rtasr_outcome_totals();
    r.process = read_process_readings();
    return r;
}

std::string expose_metrics(const MetricsReadings& r) {
    prometheus::Registry registry;
    // A constant 1 that carries the version as a label, so the version can be joined onto other
    // series.
    add_gauge(registry, "brimwick_build_info", "The relay's version; always 1.", 1,
              {{"version", std::string(kServerVersion)}});
    add_gauge(registry, "brimwick_websocket_connections",
              "WebSocket connections admitted and not yet ended.", as_double(r.websocket_connections));
    add_gauge(registry, "brimwick_websocket_connections_limit",
              "The bound on brimwick_websocket_connections (limits.max_concurrent_connections).",
              as_double(r.websocket_connections_limit));
    add_gauge(registry, "brimwick_http_connections",
              "Connections accepted and not upgraded to WebSocket: requests being read or answered, and idle ones.",
              as_double(r.http_connections));
    add_gauge(registry, "brimwick_connection_descriptors_limit",
              "Descriptors HTTP and WebSocket connections may hold together; at it the oldest idle HTTP "
              "connection is closed for a new one.",
              as_double(r.connection_descriptor_budget));
    add_gauge(registry, "brimwick_rooms", "Rooms that exist now.", as_double(r.census.rooms_total));
    add_gauge(registry, "brimwick_rooms_paired", "Rooms holding both a cli and an app peer.",
              as_double(r.census.cli_paired));
    const std::string evictions = "Peers evicted, by reason.";
    add_counter(registry, "brimwick_evictions_total", evictions, as_double(r.census.slow_consumer_evictions_total),
                {{"reason", "slow_consumer"}});
    // Replacements that were take-overs are counted only under taken_over. For example, 4 cli and
    // 3 app replacements with 2 app take-overs report 5 replaced and 2 taken_over. The subtraction
    // is unsigned, so it relies on app_taken_over never exceeding the summed replacements.
    add_counter(registry, "brimwick_evictions_total", evictions,
                as_double(r.joins.cli.replaced_older + r.joins.app.replaced_older - r.joins.app_taken_over),
                {{"reason", "replaced"}});
    add_counter(registry, "brimwick_evictions_total", evictions, as_double(r.joins.app_taken_over),
                {{"reason", "taken_over"}});
    add_join_counters(registry, "cli", r.joins.cli);
    add_join_counters(registry, "app", r.joins.app);
    add_relayed_counters(registry, r.relayed);
    add_session_counters(registry, r.sessions);
    add_forward_delay(registry, r.forward_delay);
    // Every reason gets a series, zero included, so each reason appears in every scrape. For
    // example, index 7 is GlobalLimit and carries the label global_limit.
    for (size_t i = 0; i < kWsRefusalKinds; ++i) {
        add_counter(registry, "brimwick_admission_refusals_total", "/ws upgrades refused, by reason.",
                    as_double(r.ws_refusals[i]), {{"reason", kWsRefusalLabels[i]}});
    }
    // Index i labels rtasr_outcome_totals()[i]: "signed" first, then the endpoint's refusal codes,
    // then "invalid_body" last.
    for (size_t i = 0; i < kRtasrOutcomeKinds; ++i) {
        add_counter(registry, "brimwick_rtasr_requests_total",
                    "Speech-URL requests, by outcome: signed, the refusal code, or a refused body.",
                    as_double(r.rtasr_outcomes[i]), {{"outcome", kRtasrOutcomeLabels[i]}});
    }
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
    // When /proc could not be read, the process_* families are left out rather than reported as
    // zero.
    if (r.process) {
        const ProcessReadings& p = *r.process;
        add_gauge(registry, "process_resident_memory_bytes", "Resident memory size in bytes.",
                  p.resident_memory_bytes);
        add_gauge(registry, "process_open_fds", "Number of open file descriptors.", p.open_fds);
        add_gauge(registry, "process_max_fds", "Maximum number of open file descriptors.", p.max_fds);
        // CPU time only grows, so it is reported like the other counters, by one increment of the
        // total read.
        add_counter(registry, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                    p.cpu_seconds);
        add_gauge(registry, "process_start_time_seconds",
                  "Start time of the process since unix epoch in seconds.", p.start_time_seconds);
    }
    // Every family registered above goes into one text body, each with its HELP and TYPE lines.
    return prometheus::TextSerializer().Serialize(registry.Collect());
}

}  // namespace brimwick

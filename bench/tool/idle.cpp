// idle: N joined connections in N/2 rooms, opened in two halves; the server's
// resident memory per connection is the slope between the two, and so are the tool's
// and the kernel's. With --hold, every connection is then held joined for that long
// while the relay's heartbeat runs: Pings answered, connections ended (none should
// be), and the server CPU the heartbeat costs; --silent K connections stop answering,
// and the relay should end exactly those.
#include "scenarios.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "connection.hpp"
#include "peers.hpp"
#include "protocol/codec.hpp"
#include "report.hpp"
#include "sources.hpp"

namespace brimwick::bench {
namespace {

// Handshakes in flight at once while the connections open.
constexpr std::size_t kConcurrentHandshakes = 32;
// How long the server gets to finish its joins and first Pings before a memory reading.
constexpr auto kSettle = 1500ms;
// How long the last pair of a range may take to join once all were started.
constexpr auto kJoinDeadline = 30s;
// How long the relay gets to end every stream once the tool has sent its Closes.
constexpr auto kCloseDeadline = 15s;
// Seconds between progress lines while holding.
constexpr auto kHoldProgress = 5s;

// What grows with the connections, read at a point of the run.
struct Reading {
    std::optional<double> server_rss, tool_rss;
    std::optional<KernelMemory> kernel;
};

Reading read_now(const Options& o) {
    return {o.server_pid.empty() ? std::nullopt : rss_bytes(o.server_pid), rss_bytes(std::to_string(getpid())),
            kernel_memory()};
}

// Bytes per connection between two readings; nullopt when either is missing.
std::optional<double> slope(std::optional<double> from, std::optional<double> to, double connections) {
    if (!from || !to || connections <= 0) return std::nullopt;
    return (*to - *from) / connections;
}

std::string number_or_null(std::optional<double> v, int digits = 0) { return v ? fmt(*v, digits) : "null"; }
std::string number_or_na(std::optional<double> v, int digits = 0) { return v ? fmt(*v, digits) : "n/a"; }

struct Hold {
    double seconds = 0;
    uint64_t pings_answered = 0;
    uint32_t min_pings = 0;         // the fewest Pings any one connection answered
    uint64_t ended = 0;             // answering connections no longer open at the end
    uint64_t silent_ended = 0;      // silent ones the relay ended, as it should all
    std::optional<double> server_cpu_s, tool_cpu_s;
};

}  // namespace

int run_idle(const Options& o, const tcp::endpoint& endpoint) {
    asio::io_context io(1);
    const std::size_t rooms = static_cast<std::size_t>(o.connections / 2);
    std::vector<Pair> pairs(rooms);
    const std::string prefix = unique_prefix();
    SourceAddresses sources(o.sources);
    // From the start of the upgrade to peer_joined: an app's is its own join; a cli's
    // also waits for its app, so it is the time to pair a room.
    std::vector<double> join_ms, pair_ms;
    join_ms.reserve(rooms);
    pair_ms.reserve(rooms);
    auto wire = [&join_ms, &pair_ms](Pair& pair) {
        Pair* p = &pair;
        for (Conn* conn : {pair.cli.get(), pair.app.get()}) {
            const bool is_cli = conn == pair.cli.get();
            conn->on_message([p, is_cli, &join_ms, &pair_ms](Conn& c, std::span<const uint8_t> bytes) {
                switch (kind_of(bytes)) {
                    case Kind::PeerJoined: {
                        bool& ready = is_cli ? p->cli_ready : p->app_ready;
                        if (!ready) {
                            (is_cli ? pair_ms : join_ms).push_back(static_cast<double>(now_ns() - c.upgrade_started_ns()) / 1e6);
                        }
                        ++counters.joins;
                        ready = true;
                        break;
                    }
                    case Kind::Evicted: ++counters.evictions; break;
                    case Kind::Error: ++counters.errors; break;
                    default: break;
                }
            });
        }
    };
    Reading base, half, full;
    Hold hold;
    bool ok = false;
    // Opens rooms [from, to) with a bounded number of handshakes at once.
    auto open_range = [&](std::size_t from, std::size_t to) -> asio::awaitable<bool> {
        std::size_t next = from, running = 0;
        while (next < to || running > 0) {
            while (next < to && running < kConcurrentHandshakes) {
                pairs[next].room = prefix + std::to_string(next);
                ++running;
                asio::co_spawn(io, open_pair(io, endpoint, pairs[next], wire, &sources),
                               [&running](std::exception_ptr, bool) { --running; });
                ++next;
            }
            co_await sleep_for(2ms);
        }
        co_return co_await wait_until(
            [&] { return std::all_of(pairs.begin() + from, pairs.begin() + to, [](const Pair& p) { return p.ready(); }); },
            kJoinDeadline);
    };
    auto hold_all = [&]() -> asio::awaitable<void> {
        std::vector<Conn*> conns;
        conns.reserve(rooms * 2);
        for (Pair& p : pairs) conns.insert(conns.end(), {p.cli.get(), p.app.get()});
        // The last to join fall silent: they have the least time left for the relay to notice.
        const std::size_t answering = conns.size() - static_cast<std::size_t>(o.silent);
        for (std::size_t i = answering; i < conns.size(); ++i) conns[i]->stop_answering_pings();
        std::vector<uint32_t> pings_before;
        pings_before.reserve(conns.size());
        for (const Conn* c : conns) pings_before.push_back(c->pings());
        const uint64_t answered_before = counters.pings_answered;
        const auto server_before = o.server_pid.empty() ? std::nullopt : cpu_seconds_of(o.server_pid);
        const auto tool_before = cpu_seconds_of(std::to_string(getpid()));
        const auto start = Clock::now();
        const auto end = start + std::chrono::milliseconds(static_cast<int64_t>(o.hold * 1000));
        auto last_progress = start;
        while (Clock::now() < end) {
            co_await sleep_for(std::min<Clock::duration>(end - Clock::now(), 200ms));
            if (o.progress && Clock::now() - last_progress >= kHoldProgress) {
                last_progress = Clock::now();
                std::fprintf(stderr, "  [idle] held %.0fs: %llu open, %llu Pings answered\n",
                             std::chrono::duration<double>(last_progress - start).count(),
                             static_cast<unsigned long long>(std::count_if(conns.begin(), conns.end(), [](const Conn* c) { return c->open(); })),
                             static_cast<unsigned long long>(counters.pings_answered - answered_before));
            }
        }
        hold.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const auto server_after = o.server_pid.empty() ? std::nullopt : cpu_seconds_of(o.server_pid);
        const auto tool_after = cpu_seconds_of(std::to_string(getpid()));
        if (server_before && server_after) hold.server_cpu_s = *server_after - *server_before;
        if (tool_before && tool_after) hold.tool_cpu_s = *tool_after - *tool_before;
        hold.pings_answered = counters.pings_answered - answered_before;
        hold.min_pings = answering > 0 ? UINT32_MAX : 0;
        for (std::size_t i = 0; i < conns.size(); ++i) {
            const bool ended = !conns[i]->open();
            if (i < answering) {
                hold.min_pings = std::min(hold.min_pings, conns[i]->pings() - pings_before[i]);
                hold.ended += ended;
            } else {
                hold.silent_ended += ended;
            }
        }
        // A WebSocket close from every connection still open, then wait for the relay to
        // end each stream: sockets torn down by the tool's exit with a Ping unread would
        // reach the relay as resets, and its log would show them as failures.
        for (Conn* c : conns) {
            if (c->open()) c->send_close(1000);
        }
        co_await wait_until(
            [&] { return std::none_of(conns.begin(), conns.end(), [](const Conn* c) { return c->open() || c->writing(); }); },
            kCloseDeadline);
    };
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            base = read_now(o);
            if (!co_await open_range(0, rooms / 2)) co_return;
            co_await sleep_for(kSettle);
            half = read_now(o);
            if (o.progress) std::fprintf(stderr, "  [idle] %zu connections joined\n", rooms);
            if (!co_await open_range(rooms / 2, rooms)) co_return;
            co_await sleep_for(kSettle);
            full = read_now(o);
            if (o.progress) std::fprintf(stderr, "  [idle] %zu connections joined\n", rooms * 2);
            if (o.hold > 0) co_await hold_all();
            ok = true;
        },
        180 + o.hold);
    for (const auto& [cause, count] : failures()) {
        std::fprintf(stderr, "brimwick-bench: %llu connections failed: %s\n", static_cast<unsigned long long>(count),
                     cause.c_str());
    }
    if (!ok) {
        std::fprintf(stderr, "brimwick-bench: not every connection joined (%llu of %zu; errors=%llu)\n",
                     static_cast<unsigned long long>(counters.joins), rooms * 2,
                     static_cast<unsigned long long>(counters.errors));
        return 1;
    }
    const double added = static_cast<double>(rooms * 2 - rooms / 2 * 2);
    auto kib = [](std::optional<double> v) { return v ? std::optional<double>(*v / 1024) : std::nullopt; };
    const auto server_slope = slope(half.server_rss, full.server_rss, added);
    const auto tool_slope = slope(half.tool_rss, full.tool_rss, added);
    std::optional<double> slab_slope, tcp_slope;
    if (half.kernel && full.kernel) {
        slab_slope = slope(half.kernel->slab_bytes, full.kernel->slab_bytes, added);
        tcp_slope = slope(half.kernel->tcp_buffer_bytes, full.kernel->tcp_buffer_bytes, added);
    }
    const double p50 = percentile(join_ms, 0.5), p99 = percentile(join_ms, 0.99);
    const double pair_p50 = percentile(pair_ms, 0.5), pair_p99 = percentile(pair_ms, 0.99);
    // Server CPU-seconds per 1,000 connections per minute of holding.
    std::optional<double> heartbeat_cpu;
    if (hold.server_cpu_s && hold.seconds > 0) {
        heartbeat_cpu = *hold.server_cpu_s / (static_cast<double>(rooms * 2) / 1000) / (hold.seconds / 60);
    }
    std::vector<std::pair<std::string, std::string>> rows = {
        {"source addresses", std::to_string(std::max<std::size_t>(sources.size(), 1))},
        {"server RSS before KiB", number_or_na(kib(base.server_rss))},
        {"server RSS at N/2 KiB", number_or_na(kib(half.server_rss))},
        {"server RSS at N KiB", number_or_na(kib(full.server_rss))},
        {"bytes per connection", server_slope ? fmt(*server_slope, 0) : "n/a (needs --server-pid)"},
        {"tool bytes per connection", number_or_na(tool_slope)},
        {"kernel slab bytes per conn", number_or_na(slab_slope)},
        {"kernel TCP buffer bytes/conn", number_or_na(tcp_slope)},
        {"join ms p50/p99 (app)", fmt(p50, 2) + "/" + fmt(p99, 2)},
        {"pair ms p50/p99 (cli)", fmt(pair_p50, 2) + "/" + fmt(pair_p99, 2)},
        {"evictions/errors/closes", std::to_string(counters.evictions) + "/" + std::to_string(counters.errors) + "/" +
                                        std::to_string(counters.closes)}};
    if (o.hold > 0) {
        rows.insert(rows.end(),
                    {{"held seconds", fmt(hold.seconds, 1)},
                     {"Pings answered while held", std::to_string(hold.pings_answered)},
                     {"fewest Pings on a connection", std::to_string(hold.min_pings)},
                     {"connections ended while held", std::to_string(hold.ended)},
                     {"silent ones ended", std::to_string(hold.silent_ended) + " of " + std::to_string(o.silent)},
                     {"server CPU s while held", number_or_na(hold.server_cpu_s, 2)},
                     {"server CPU s /1k conns/min", number_or_na(heartbeat_cpu, 4)},
                     {"tool CPU s while held", number_or_na(hold.tool_cpu_s, 2)}});
    }
    print_table("idle " + o.label + " (connections=" + std::to_string(o.connections) + ")", rows);
    std::vector<std::pair<std::string, std::string>> numbers = {
        {"connections", std::to_string(o.connections)},
        {"sources", std::to_string(std::max<std::size_t>(sources.size(), 1))},
        {"rss_base_kib", number_or_null(kib(base.server_rss))},
        {"rss_half_kib", number_or_null(kib(half.server_rss))},
        {"rss_full_kib", number_or_null(kib(full.server_rss))},
        {"bytes_per_connection", number_or_null(server_slope)},
        {"tool_bytes_per_connection", number_or_null(tool_slope)},
        {"kernel_slab_bytes_per_connection", number_or_null(slab_slope)},
        {"kernel_tcp_bytes_per_connection", number_or_null(tcp_slope)},
        {"join_p50_ms", fmt(p50, 3)},
        {"join_p99_ms", fmt(p99, 3)},
        {"pair_p50_ms", fmt(pair_p50, 3)},
        {"pair_p99_ms", fmt(pair_p99, 3)},
        {"errors", std::to_string(counters.errors)}};
    if (o.hold > 0) {
        numbers.insert(numbers.end(), {{"hold_s", fmt(hold.seconds, 1)},
                                       {"pings_answered", std::to_string(hold.pings_answered)},
                                       {"min_pings", std::to_string(hold.min_pings)},
                                       {"ended", std::to_string(hold.ended)},
                                       {"silent", std::to_string(o.silent)},
                                       {"silent_ended", std::to_string(hold.silent_ended)},
                                       {"server_cpu_s_hold", number_or_null(hold.server_cpu_s, 3)},
                                       {"server_cpu_s_per_1k_per_min", number_or_null(heartbeat_cpu, 5)},
                                       {"tool_cpu_s_hold", number_or_null(hold.tool_cpu_s, 3)}});
    }
    std::printf("%s\n", json_line(o, numbers).c_str());
    const bool kept = hold.ended == 0 && hold.silent_ended == static_cast<uint64_t>(o.silent);
    return o.hold == 0 || kept ? 0 : 1;
}

}  // namespace brimwick::bench

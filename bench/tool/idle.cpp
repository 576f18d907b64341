// idle: N joined connections in N/2 rooms, opened in two halves; the server's
// resident memory per connection is the slope between the two.
#include "scenarios.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "connection.hpp"
#include "peers.hpp"
#include "protocol/codec.hpp"
#include "report.hpp"

namespace brimwick::bench {

int run_idle(const Options& o, const tcp::endpoint& endpoint) {
    asio::io_context io(1);
    const std::size_t rooms = static_cast<std::size_t>(o.connections / 2);
    std::vector<Pair> pairs(rooms);
    const std::string prefix = unique_prefix();
    auto wire = [](Pair& pair) {
        Pair* p = &pair;
        for (Conn* conn : {pair.cli.get(), pair.app.get()}) {
            const bool is_cli = conn == pair.cli.get();
            conn->on_message([p, is_cli](Conn&, std::span<const uint8_t> bytes) {
                switch (kind_of(bytes)) {
                    case Kind::PeerJoined:
                        ++counters.joins;
                        (is_cli ? p->cli_ready : p->app_ready) = true;
                        break;
                    case Kind::Evicted: ++counters.evictions; break;
                    case Kind::Error: ++counters.errors; break;
                    default: break;
                }
            });
        }
    };
    std::optional<double> rss_base, rss_half, rss_full;
    bool ok = false;
    // Opens rooms [from, to) with a bounded number of handshakes at once.
    auto open_range = [&](std::size_t from, std::size_t to) -> asio::awaitable<bool> {
        constexpr std::size_t kConcurrent = 32;
        std::size_t next = from, running = 0;
        while (next < to || running > 0) {
            while (next < to && running < kConcurrent) {
                pairs[next].room = prefix + std::to_string(next);
                ++running;
                asio::co_spawn(io, open_pair(io, endpoint, pairs[next], wire),
                               [&running](std::exception_ptr, bool) { --running; });
                ++next;
            }
            co_await sleep_for(2ms);
        }
        co_return co_await wait_until(
            [&] { return std::all_of(pairs.begin() + from, pairs.begin() + to, [](const Pair& p) { return p.ready(); }); },
            30s);
    };
    auto settle_and_measure = [&]() -> asio::awaitable<std::optional<double>> {
        co_await sleep_for(1500ms);  // let the server finish its joins and first pings
        co_return o.server_pid.empty() ? std::nullopt : rss_bytes(o.server_pid);
    };
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            if (!o.server_pid.empty()) rss_base = rss_bytes(o.server_pid);
            if (!co_await open_range(0, rooms / 2)) co_return;
            rss_half = co_await settle_and_measure();
            if (o.progress) std::fprintf(stderr, "  [idle] %zu connections joined\n", rooms);
            if (!co_await open_range(rooms / 2, rooms)) co_return;
            rss_full = co_await settle_and_measure();
            ok = true;
        },
        180);
    if (!ok) {
        std::fprintf(stderr, "brimwick-bench: not every connection joined (errors=%llu)\n",
                     static_cast<unsigned long long>(counters.errors));
        return 1;
    }
    const double half_conns = static_cast<double>(rooms / 2 * 2), full_conns = static_cast<double>(rooms * 2);
    double slope = -1;
    if (rss_half && rss_full) slope = (*rss_full - *rss_half) / (full_conns - half_conns);
    auto kib = [](std::optional<double> v) { return v ? fmt(*v / 1024, 0) : std::string("n/a"); };
    print_table("idle " + o.label + " (connections=" + std::to_string(o.connections) + ")",
                {{"server RSS before KiB", kib(rss_base)},
                 {"server RSS at N/2 KiB", kib(rss_half)},
                 {"server RSS at N KiB", kib(rss_full)},
                 {"bytes per connection", slope < 0 ? "n/a (needs --server-pid)" : fmt(slope, 0)},
                 {"evictions/errors/closes", std::to_string(counters.evictions) + "/" + std::to_string(counters.errors) +
                                                 "/" + std::to_string(counters.closes)}});
    std::printf("%s\n", json_line(o, {{"connections", std::to_string(o.connections)},
                                      {"rss_base_kib", kib(rss_base) == "n/a" ? "null" : kib(rss_base)},
                                      {"rss_half_kib", kib(rss_half) == "n/a" ? "null" : kib(rss_half)},
                                      {"rss_full_kib", kib(rss_full) == "n/a" ? "null" : kib(rss_full)},
                                      {"bytes_per_connection", slope < 0 ? "null" : fmt(slope, 0)},
                                      {"errors", std::to_string(counters.errors)}})
                            .c_str());
    return 0;
}

}  // namespace brimwick::bench

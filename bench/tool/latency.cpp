// latency: data frames at a fixed total rate, each stamped with its send time, and
// the app's one-way delay for each, gathered per second of the measured window.
#include "scenarios.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "connection.hpp"
#include "peers.hpp"
#include "protocol/codec.hpp"
#include "report.hpp"

namespace brimwick::bench {

// Opens each pair in turn, cli first, and waits up to 10 s for all of them to join. It then sends
// paced data frames from cli to app, which acks each one. Returns 1 when not every pair joined;
// otherwise it prints the table and the JSON line and returns 0.
int run_latency(const Options& o, const tcp::endpoint& endpoint) {
    asio::io_context io(1);
    std::vector<Pair> pairs(static_cast<std::size_t>(o.pairs));
    const std::string prefix = unique_prefix();
    // Read by the app handlers: only frames that arrive while it is true are sampled.
    bool measuring = false;
    Clock::time_point measure_start;
    // Bucketed by whole seconds since measure_start, so an arrival 2.7 s in goes to per_second[2].
    std::vector<std::vector<double>> per_second;  // microseconds, by second of the run
    // One frame per pair, reused: each send rewrites its seq and the first 8 payload bytes.
    std::vector<std::shared_ptr<OuterFrame>> data_frames;

    auto wire = [&](Pair& pair) {
        Pair* p = &pair;
        pair.cli->on_message([p](Conn&, std::span<const uint8_t> bytes) {
            switch (kind_of(bytes)) {
                case Kind::PeerJoined: ++counters.joins; p->cli_ready = true; break;
                case Kind::Ack: ++counters.acks_received; break;
                case Kind::Evicted: ++counters.evictions; break;
                case Kind::Error: ++counters.errors; break;
                default: break;
            }
        });
        // Captures measuring, measure_start and per_second by reference; these live until
        // run_bounded returns.
        pair.app->on_message([&, p](Conn& app, std::span<const uint8_t> bytes) {
            Kind kind = kind_of(bytes);
            if (kind == Kind::Data) {
                const int64_t arrived = now_ns();
                auto decoded = decode_frame(bytes);
                if (!decoded || !std::holds_alternative<Data>(decoded.value())) {
                    ++counters.errors;
                    return;
                }
                const Data& d = std::get<Data>(decoded.value());
                ++counters.data_received;
                int64_t stamp = 0;
                // The first 8 bytes carry the sender's now_ns(); a shorter payload leaves stamp at
                // 0 and is not sampled.
                if (d.ciphertext.size() >= 8) std::memcpy(&stamp, d.ciphertext.data(), 8);
                if (measuring && stamp > 0) {
                    auto second = static_cast<std::size_t>(
                        std::chrono::duration<double>(Clock::now() - measure_start).count());
                    if (second >= per_second.size()) per_second.resize(second + 1);
                    // Sender and receiver share one process and clock: a stamp of 1,000,000 ns
                    // that arrives at 1,045,000 ns records 45 us.
                    per_second[second].push_back(static_cast<double>(arrived - stamp) / 1000.0);
                }
                // The ack echoes seq back to the cli, which counts acks_received.
                app.send_frame(Ack{p->room, Direction::AppToCli, d.seq});
            } else if (kind == Kind::PeerJoined) {
                ++counters.joins;
                p->app_ready = true;
            } else if (kind == Kind::Evicted) {
                ++counters.evictions;
            } else if (kind == Kind::Error) {
                ++counters.errors;
            }
        });
    };

    // A second value below zero marks server CPU as unknown, and the table shows n/a.
    std::pair<double, double> cpu{0, -1};
    bool all_ready = false;
    uint64_t sent_total = 0;
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                pairs[i].room = prefix + std::to_string(i);
                // Pairs open one after another, not concurrently.
                co_await open_pair(io, endpoint, pairs[i], wire, nullptr, /*cli_first=*/true);
                data_frames.push_back(std::make_shared<OuterFrame>(
                    Data{pairs[i].room, Direction::CliToApp, 0, {}, std::vector<uint8_t>(o.size, 0x33)}));
            }
            all_ready = co_await wait_until(
                [&] { return std::all_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.ready(); }); },
                10s);
            if (!all_ready) co_return;
            // Paced sending: each tick sends what the fixed rate owes so far, spread
            // over the pairs in turn; the warm-up runs at the same rate unmeasured.
            asio::steady_timer tick(io);
            const auto begin = Clock::now();
            const auto warm_end = begin + std::chrono::milliseconds(static_cast<int64_t>(o.warmup * 1000));
            const auto end = warm_end + std::chrono::milliseconds(static_cast<int64_t>(o.duration * 1000));
            CpuWindow window{o.server_pid};
            Progress progress{o};
            uint64_t sent = 0;
            std::size_t next_pair = 0;
            for (;;) {
                auto now = Clock::now();
                if (now >= end) break;
                if (!measuring && now >= warm_end) {
                    measuring = true;
                    measure_start = now;
                    window.begin();
                }
                // What is owed is elapsed time times rate: 0.5 s at 20000/s owes 10000 in total. A
                // late tick catches up in one burst.
                auto owed = static_cast<uint64_t>(std::chrono::duration<double>(now - begin).count() * o.rate);
                while (sent < owed) {
                    Pair& pair = pairs[next_pair];
                    auto& frame = *data_frames[next_pair];
                    // Frames go round the pairs in turn.
                    next_pair = (next_pair + 1) % pairs.size();
                    auto& d = std::get<Data>(frame);
                    ++d.seq;
                    int64_t stamp = now_ns();
                    // Stamped at send time, so the delay includes the tool's own write queueing.
                    std::memcpy(d.ciphertext.data(), &stamp, 8);
                    pair.cli->send_frame(frame);
                    ++sent;
                }
                if (measuring) progress.tick("received=" + std::to_string(counters.data_received));
                // A tick every 200 us sets how finely the rate is spread.
                tick.expires_after(200us);
                co_await tick.async_wait(kTuple);
            }
            sent_total = sent;
            cpu = window.end();
            // Sampling stops before the 200 ms drain, so late arrivals are not counted.
            measuring = false;
            co_await sleep_for(200ms);  // frames in flight are not measured
        },
        o.warmup + o.duration + 60);
    if (!all_ready) {
        std::fprintf(stderr, "brimwick-bench: pairs did not all join\n");
        return 1;
    }
    std::vector<double> all, p99s;
    for (auto& second : per_second) {
        // At 1000/s a full second holds about 1000 samples; seconds under 100 are left out of
        // every statistic.
        if (second.size() < 100) continue;  // a partial last second says little
        all.insert(all.end(), second.begin(), second.end());
        // The median of the per-second p99s is less swayed by one bad second than the overall p99.
        p99s.push_back(percentile(second, 0.99));
    }
    double p50 = percentile(all, 0.5), p99 = percentile(all, 0.99), p999 = percentile(all, 0.999);
    // With no samples, max reports 0.
    double max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    double median_p99 = percentile(p99s, 0.5);
    print_table("latency " + o.label + " (pairs=" + std::to_string(o.pairs) + " size=" + std::to_string(o.size) +
                    " rate=" + fmt(o.rate, 0) + "/s)",
                {{"samples", std::to_string(all.size())},
                 {"p50 us", fmt(p50)},
                 {"p99 us", fmt(p99)},
                 {"p99.9 us", fmt(p999)},
                 {"max us", fmt(max)},
                 {"median per-second p99 us", fmt(median_p99)},
                 {"evictions/errors/closes", std::to_string(counters.evictions) + "/" + std::to_string(counters.errors) +
                                                 "/" + std::to_string(counters.closes)},
                 {"tool cpu %", fmt(cpu.first)},
                 {"server cpu %", cpu.second < 0 ? "n/a" : fmt(cpu.second)}});
    std::printf("%s\n", json_line(o, {{"rate", fmt(o.rate, 0)},
                                      {"size", std::to_string(o.size)},
                                      {"sent", std::to_string(sent_total)},
                                      {"samples", std::to_string(all.size())},
                                      {"p50_us", fmt(p50)},
                                      {"p99_us", fmt(p99)},
                                      {"p999_us", fmt(p999)},
                                      {"max_us", fmt(max)},
                                      {"median_p99_us", fmt(median_p99)},
                                      {"evictions", std::to_string(counters.evictions)},
                                      {"errors", std::to_string(counters.errors)},
                                      {"tool_cpu_pct", fmt(cpu.first)},
                                      {"server_cpu_pct", fmt(cpu.second)}})
                            .c_str());
    // Returns 0 whatever the error and eviction counts were; those only appear in the output.
    return 0;
}

}  // namespace brimwick::bench

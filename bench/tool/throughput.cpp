// throughput: P pairs, each cli keeping at most W data frames unacknowledged and the
// app acknowledging each; relayed frames per second count data and acks both.
#include "scenarios.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "connection.hpp"
#include "peers.hpp"
#include "protocol/codec.hpp"
#include "report.hpp"

namespace brimwick::bench {

int run_throughput(const Options& o, const tcp::endpoint& endpoint) {
    // A concurrency hint of 1 tells asio that one thread runs this context. The handlers below
    // share sent, sending and counters without locks.
    asio::io_context io(1);
    std::vector<Pair> pairs(static_cast<std::size_t>(o.pairs));
    const std::string prefix = unique_prefix();
    // Cleared when the measured window ends, so acks that still arrive stop triggering new sends.
    bool sending = true;
    // Data frames sent by all pairs together, checked against --max-frames both in send_more and
    // in the measuring loop.
    uint64_t sent = 0;
    std::vector<uint8_t> ciphertext(o.size, 0x5a);

    auto wire = [&](Pair& pair) {
        // One Data frame per pair, reused for every send with its seq bumped and the same
        // o.size-byte ciphertext.
        auto data = std::make_shared<OuterFrame>(Data{pair.room, Direction::CliToApp, 0, {}, ciphertext});
        // Data frames this pair has sent but not yet had acknowledged. Held by shared_ptr so
        // send_more and the cli handler share it after this lambda returns.
        auto in_flight = std::make_shared<int>(0);
        auto send_more = [&, data, in_flight](Conn& cli) {
            // Fills the window: with window 16 and 10 in flight, one call sends 6 frames, after
            // which each ack usually lets exactly one more out.
            while (sending && *in_flight < o.window && sent < o.max_frames) {
                auto& d = std::get<Data>(*data);
                // The frame was built with seq 0, so the first frame sent carries 1.
                ++d.seq;
                cli.send_frame(*data);
                ++*in_flight;
                ++sent;
            }
        };
        Pair* p = &pair;
        pair.cli->on_message([&, p, in_flight, send_more](Conn& cli, std::span<const uint8_t> bytes) {
            switch (kind_of(bytes)) {
                case Kind::Ack:
                    ++counters.acks_received;
                    --*in_flight;
                    send_more(cli);
                    break;
                // Sending starts only here; until the cli sees peer_joined, send_more is never
                // called for this pair.
                case Kind::PeerJoined:
                    ++counters.joins;
                    p->cli_ready = true;
                    send_more(cli);
                    break;
                case Kind::Evicted: ++counters.evictions; break;
                case Kind::Error: ++counters.errors; break;
                default: break;
            }
        });
        pair.app->on_message([&, p](Conn& app, std::span<const uint8_t> bytes) {
            switch (kind_of(bytes)) {
                case Kind::Data: {
                    // kind_of may have matched the name alone, so the frame is decoded in full to
                    // read its seq and payload size.
                    auto decoded = decode_frame(bytes);
                    if (!decoded || !std::holds_alternative<Data>(decoded.value())) {
                        ++counters.errors;
                        break;
                    }
                    const Data& d = std::get<Data>(decoded.value());
                    ++counters.data_received;
                    counters.payload_bytes += d.ciphertext.size();
                    // Echoes the frame's seq back to the cli, whose handler then frees one slot of
                    // its window.
                    app.send_frame(Ack{p->room, Direction::AppToCli, d.seq});
                    break;
                }
                case Kind::PeerJoined:
                    ++counters.joins;
                    p->app_ready = true;
                    break;
                case Kind::Evicted: ++counters.evictions; break;
                case Kind::Error: ++counters.errors; break;
                default: break;
            }
        });
    };

    Counters at_start{}, at_end{};
    double seconds = 0;
    std::pair<double, double> cpu{0, -1};
    bool all_ready = false;
    // The run is bounded by warmup plus duration plus 60 s, which leaves room for opening the
    // pairs and the 10 s join wait.
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                pairs[i].room = prefix + std::to_string(i);
                // With cli_first, each app connects only after the relay has answered its cli's
                // Ping, and pairs are opened one after another. A failed open is counted in errors
                // and then caught by the wait below.
                co_await open_pair(io, endpoint, pairs[i], wire, nullptr, /*cli_first=*/true);
            }
            // Every pair has 10 s to see peer_joined on both sides; otherwise the coroutine ends
            // and the run reports failure.
            all_ready = co_await wait_until(
                [&] { return std::all_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.ready(); }); },
                10s);
            if (!all_ready) co_return;
            // Frames flow during warmup but are excluded from the results, because the counters
            // are snapshotted only after it.
            co_await sleep_for(std::chrono::milliseconds(static_cast<int64_t>(o.warmup * 1000)));
            CpuWindow window{o.server_pid};
            window.begin();
            at_start = counters;
            Progress progress{o};
            auto end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(o.duration * 1000));
            uint64_t last = counters.data_received + counters.acks_received;
            // Polls every 50 ms until the duration passes or max_frames have been sent.
            while (Clock::now() < end && sent < o.max_frames) {
                co_await sleep_for(50ms);
                uint64_t total = counters.data_received + counters.acks_received;
                progress.tick("relayed frames=" + std::to_string(total - last));
            }
            at_end = counters;
            // Measured from the CPU window's start, so the frame rate and the CPU percentages
            // cover the same span.
            seconds = std::chrono::duration<double>(Clock::now() - window.start).count();
            cpu = window.end();
            sending = false;
        },
        o.warmup + o.duration + 60);
    if (!all_ready) {
        std::fprintf(stderr, "brimwick-bench: pairs did not all join (errors=%llu)\n",
                     static_cast<unsigned long long>(counters.errors));
        return 1;
    }
    // Both directions count, so one data frame and its ack are two relayed frames. For example,
    // 200000 data frames and 200000 acks over 2 s gives 200000 frames/s.
    double frames = static_cast<double>((at_end.data_received - at_start.data_received) +
                                        (at_end.acks_received - at_start.acks_received));
    double fps = frames / seconds;
    // Only data payload bytes count, in decimal megabytes per second.
    double mbps = static_cast<double>(at_end.payload_bytes - at_start.payload_bytes) / seconds / 1e6;
    // Evictions, errors and closes come from the counters over the whole run, including setup and
    // warmup, while the rates use the at_start/at_end difference.
    print_table("throughput " + o.label + " (pairs=" + std::to_string(o.pairs) + " size=" + std::to_string(o.size) +
                    " window=" + std::to_string(o.window) + ")",
                {{"relayed frames/s", fmt(fps, 0)},
                 {"payload MB/s", fmt(mbps, 1)},
                 {"seconds", fmt(seconds, 2)},
                 {"evictions/errors/closes", std::to_string(counters.evictions) + "/" + std::to_string(counters.errors) +
                                                 "/" + std::to_string(counters.closes)},
                 {"tool cpu %", fmt(cpu.first)},
                 {"server cpu %", cpu.second < 0 ? "n/a" : fmt(cpu.second)}});
    std::printf("%s\n", json_line(o, {{"pairs", std::to_string(o.pairs)},
                                      {"size", std::to_string(o.size)},
                                      {"window", std::to_string(o.window)},
                                      {"frames_per_s", fmt(fps, 0)},
                                      {"payload_mb_per_s", fmt(mbps, 2)},
                                      {"evictions", std::to_string(counters.evictions)},
                                      {"errors", std::to_string(counters.errors)},
                                      {"closes", std::to_string(counters.closes)},
                                      {"tool_cpu_pct", fmt(cpu.first)},
                                      {"server_cpu_pct", fmt(cpu.second)}})
                            .c_str());
    return 0;
}

}  // namespace brimwick::bench

// churn: C workers each join a pair, close it from both sides and start over; joins
// per second while the relay creates and drops rooms.
#include "scenarios.hpp"

#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "connection.hpp"
#include "peers.hpp"
#include "protocol/codec.hpp"
#include "report.hpp"

namespace brimwick::bench {

// Runs o.workers coroutines on one io_context, each looping over fresh rooms until stopped or the
// shared iteration cap is hit, then prints a table and a JSON line and returns 1 only when failed
// pairs outnumber completed ones.
int run_churn(const Options& o, const tcp::endpoint& endpoint) {
    asio::io_context io(1);
    const std::string prefix = unique_prefix();
    uint64_t pairs_done = 0, failures = 0;
    int iterations = 0;
    bool stop = false;
    // A negative second value means no server CPU figure, which the table shows as "n/a".
    std::pair<double, double> cpu{0, -1};
    double seconds = 0;

    auto worker = [&](int id) -> asio::awaitable<void> {
        // iterations is shared by all workers, so max_iterations caps total rounds across workers,
        // not rounds per worker.
        for (int round = 0; !stop && iterations < o.max_iterations; ++round) {
            ++iterations;
            Pair pair;
            // Room names are unique per worker and round, e.g. worker 3 in round 7 joins prefix +
            // "3-7".
            pair.room = prefix + std::to_string(id) + "-" + std::to_string(round);
            auto wire = [](Pair& pr) {
                // Handlers hold a raw pointer to this round's pair, so the round must not end
                // while a read loop can still deliver a message.
                Pair* p = &pr;
                for (Conn* conn : {pr.cli.get(), pr.app.get()}) {
                    // is_cli picks which ready flag a PeerJoined message sets on that side.
                    const bool is_cli = conn == pr.cli.get();
                    conn->on_message([p, is_cli](Conn&, std::span<const uint8_t> bytes) {
                        Kind kind = kind_of(bytes);
                        if (kind == Kind::PeerJoined) (is_cli ? p->cli_ready : p->app_ready) = true;
                        else if (kind == Kind::Error) ++counters.errors;
                        else if (kind == Kind::Evicted) ++counters.evictions;
                    });
                }
            };
            // ended is captured by reference in on_end handlers, so the wait loop below has to
            // drain before this round's locals go away.
            int ended = 0;
            bool opened = co_await open_pair(io, endpoint, pair, wire);
            if (pair.app) pair.app->on_end([&ended] { ++ended; });
            if (pair.cli) pair.cli->on_end([&ended] { ++ended; });
            // A pair counts as joined only when both sides have seen PeerJoined within 5s; a
            // failed open skips the wait.
            bool joined = opened && co_await wait_until([&] { return pair.ready(); }, 5s);
            if (joined) {
                // Each pair is two joins, one per side.
                counters.joins += 2;
                ++pairs_done;
            } else {
                ++failures;
            }
            // A WebSocket close from both sides, then wait for the relay to end both streams.
            int started = 0;
            // started counts only sockets still open; a side that already ended may have bumped
            // ended, which is why the waits test ended >= started.
            for (Conn* conn : {pair.app.get(), pair.cli.get()}) {
                if (conn && conn->open()) {
                    conn->send_close(1000);
                    ++started;
                }
            }
            co_await wait_until([&] { return ended >= started; }, 3s);
            // Forced close for any side the relay did not end within the 3s wait.
            if (pair.app) pair.app->close();
            if (pair.cli) pair.cli->close();
            // Let the read loops and writes see the closed sockets before the pair goes away.
            while (ended < started || (pair.app && pair.app->writing()) || (pair.cli && pair.cli->writing())) {
                co_await sleep_for(1ms);
            }
        }
    };

    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            CpuWindow window{o.server_pid};
            window.begin();
            int running = o.workers;
            for (int id = 0; id < o.workers; ++id) {
                // The handler decrements running whether the worker returned or threw; the
                // exception is dropped.
                asio::co_spawn(io, worker(id), [&running](std::exception_ptr) { --running; });
            }
            Progress progress{o};
            // duration is in seconds, e.g. 2.5 becomes 2500ms.
            auto end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(o.duration * 1000));
            while (Clock::now() < end && running > 0) {
                co_await sleep_for(20ms);
                progress.tick("pairs=" + std::to_string(pairs_done));
            }
            seconds = std::chrono::duration<double>(Clock::now() - window.start).count();
            cpu = window.end();
            // stop is set only after the measurement, so workers finish their current round during
            // the 10s drain.
            stop = true;
            co_await wait_until([&] { return running == 0; }, 10s);
        },
        o.duration + 30);
    // Two joins per pair, e.g. 500 pairs over 10s gives 100 joins/s.
    double joins_per_s = static_cast<double>(pairs_done * 2) / seconds;
    print_table("churn " + o.label + " (workers=" + std::to_string(o.workers) + ")",
                {{"joins/s", fmt(joins_per_s, 0)},
                 {"pairs", std::to_string(pairs_done)},
                 {"failed pairs", std::to_string(failures)},
                 {"evictions/errors/closes", std::to_string(counters.evictions) + "/" + std::to_string(counters.errors) +
                                                 "/" + std::to_string(counters.closes)},
                 {"tool cpu %", fmt(cpu.first)},
                 {"server cpu %", cpu.second < 0 ? "n/a" : fmt(cpu.second)}});
    std::printf("%s\n", json_line(o, {{"workers", std::to_string(o.workers)},
                                      {"joins_per_s", fmt(joins_per_s, 0)},
                                      {"pairs", std::to_string(pairs_done)},
                                      {"failed_pairs", std::to_string(failures)},
                                      {"errors", std::to_string(counters.errors)},
                                      {"tool_cpu_pct", fmt(cpu.first)},
                                      {"server_cpu_pct", fmt(cpu.second)}})
                            .c_str());
    // e.g. 3 pairs with 4 failures returns 1; equal counts return 0.
    return failures > pairs_done ? 1 : 0;
}

}  // namespace brimwick::bench

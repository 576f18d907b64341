/*
 * Gives the scenarios a clock and their waits on one io_context. run_bounded spawns the body
 * alongside a guard timer, and whichever finishes first stops the context. sleep_for waits on a
 * steady_timer, and wait_until polls its predicate every 5 ms.
 */
#include "event_loop.hpp"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace brimwick::bench {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void run_bounded(asio::io_context& io, std::function<asio::awaitable<void>()> body, double limit_s) {
    // Set when the body returns, so a guard timer that fires afterwards prints nothing.
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await body();
            done = true;
            io.stop();
        },
        asio::detached);
    asio::steady_timer guard(io, std::chrono::milliseconds(static_cast<int64_t>(limit_s * 1000)));
    guard.async_wait([&](boost::system::error_code ec) {
        if (!ec && !done) {
            std::fprintf(stderr, "brimwick-bench: time limit reached, stopping\n");
            io.stop();
        }
    });
    io.run();
}

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kTuple);
}

asio::awaitable<bool> wait_until(std::function<bool()> ready, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!ready()) {
        // Polling every 5 ms can overrun the timeout by about one sleep before false is returned.
        if (Clock::now() > deadline) co_return false;
        co_await sleep_for(5ms);
    }
    co_return true;
}

}  // namespace brimwick::bench

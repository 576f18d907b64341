// The one thread and io_context every scenario runs on: a hard time limit around a
// scenario's body, and the waits its steps are made of. Owns no connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brimwick::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Errors come back as values: a failed step is counted, never thrown through the loop.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

int64_t now_ns();

// Runs `body` on the io_context with a hard time limit, then stops everything.
void run_bounded(asio::io_context& io, std::function<asio::awaitable<void>()> body, double limit_s);

asio::awaitable<void> sleep_for(Clock::duration d);

// Waits until `ready()` or the timeout; true when ready.
asio::awaitable<bool> wait_until(std::function<bool()> ready, std::chrono::milliseconds timeout);

}  // namespace brimwick::bench

// A room's two peers as the scenarios use them: a cli and an app connection that
// join the same room, and what kind of relay frame each received. Room names carry a
// per-run prefix, so runs against one relay never meet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "connection.hpp"
#include "event_loop.hpp"
#include "sources.hpp"

namespace brimwick::bench {

// The relay frames the scenarios tell apart; the rest is Other.
enum class Kind { Data, Ack, PeerJoined, Evicted, Error, Other };
Kind kind_of(std::span<const uint8_t> bytes);

struct Pair {
    std::string room;
    std::unique_ptr<Conn> cli, app;
    bool cli_ready = false, app_ready = false;
    bool ready() const { return cli_ready && app_ready; }
};

// Connects and joins cli then app (an app may only join a room its cli is in); the
// pair is ready when both saw peer_joined. `wire_handlers` sets both connections'
// message handlers before anything arrives. Each connection takes the next of
// `sources` when given. With `cli_first`, the app connects only once the relay has
// answered a Ping sent behind the cli's join (see open_pair).
asio::awaitable<bool> open_pair(asio::io_context& io, const tcp::endpoint& endpoint, Pair& pair,
                                const std::function<void(Pair&)>& wire_handlers, SourceAddresses* sources = nullptr,
                                bool cli_first = false);

// "bench-<pid>-<time>-": the start of every room name of this run.
std::string unique_prefix();

}  // namespace brimwick::bench

#include "peers.hpp"

#include <unistd.h>

#include <cstring>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "protocol/codec.hpp"

namespace brimwick::bench {
namespace {

std::string target_for(const std::string& room, Role role) {
    return "/ws?room_id=" + room + "&role=" + std::string(role == Role::Cli ? "cli" : "app");
}

OuterFrame join_frame(const std::string& room, Role role) {
    Join join;
    join.room_id = room;
    join.role = role;
    join.device_pubkey.fill(role == Role::Cli ? 0x11 : 0x22);
    return join;
}

// Longer than any join takes; a relay that never answers leaves the pair unready.
constexpr std::chrono::seconds kCliJoinWait{5};

}  // namespace

// The variant name is the first key of the outer map; checking it first keeps the
// tool from decoding frames it only counts.
Kind kind_of(std::span<const uint8_t> bytes) {
    auto starts = [&](std::string_view name) {
        if (bytes.size() < 2 + name.size() || bytes[0] != 0x81) return false;
        if (bytes[1] != (0xa0 | name.size())) return false;
        return std::memcmp(bytes.data() + 2, name.data(), name.size()) == 0;
    };
    if (starts("data")) return Kind::Data;
    if (starts("ack")) return Kind::Ack;
    if (starts("peer_joined")) return Kind::PeerJoined;
    if (starts("evicted")) return Kind::Evicted;
    if (starts("error")) return Kind::Error;
    // Peers may use other encodings of the same frame: fall back to the decoder.
    auto decoded = decode_frame(bytes);
    if (!decoded) return Kind::Other;
    const OuterFrame& frame = decoded.value();
    if (std::holds_alternative<Data>(frame)) return Kind::Data;
    if (std::holds_alternative<Ack>(frame)) return Kind::Ack;
    if (std::holds_alternative<PeerJoined>(frame)) return Kind::PeerJoined;
    if (std::holds_alternative<Evicted>(frame)) return Kind::Evicted;
    if (std::holds_alternative<Error>(frame)) return Kind::Error;
    return Kind::Other;
}

// The app's upgrade takes a round trip after the cli's join has been written, which
// the relay has usually handled by then; on a loaded machine it may not have (the two
// connections may be served by different threads), and the refused join shows as an
// error and a pair that never gets ready. Scenarios that need every pair wait for the
// answer to a Ping behind the join instead; the churn scenario keeps the overlap,
// which is part of what it measures.
asio::awaitable<bool> open_pair(asio::io_context& io, const tcp::endpoint& endpoint, Pair& pair,
                                const std::function<void(Pair&)>& wire_handlers, SourceAddresses* sources,
                                bool cli_first) {
    pair.app = std::make_unique<Conn>(io);
    pair.cli = std::make_unique<Conn>(io);
    wire_handlers(pair);
    for (Role role : {Role::Cli, Role::App}) {
        Conn& conn = role == Role::App ? *pair.app : *pair.cli;
        auto source = sources ? sources->next() : std::nullopt;
        if (!co_await conn.connect(endpoint, target_for(pair.room, role), source)) {
            ++counters.errors;
            co_return false;
        }
        conn.send_frame(join_frame(pair.room, role));
        asio::co_spawn(io, conn.read_loop(), asio::detached);
        if (role == Role::Cli && cli_first) {
            conn.send_ping();
            co_await wait_until([&conn] { return conn.pongs() > 0 || !conn.open(); }, kCliJoinWait);
        }
    }
    co_return true;
}

std::string unique_prefix() {
    return "bench-" + std::to_string(getpid()) + "-" + std::to_string(now_ns() % 1000000000) + "-";
}

}  // namespace brimwick::bench

// Cost of the relay's per-frame work outside the codec: handing a frame to the other
// peer of a room (one hash, one shard lock, one queue offer), timing it for metrics,
// and the inbound checks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "protocol/codec.hpp"
#include "protocol/relay_in_place.hpp"
#include "rooms/outbound_bytes.hpp"
#include "rooms/registry.hpp"
#include "session/forward_delay.hpp"
#include "session/inbound_limiter.hpp"
#include "websocket/frame_writer.hpp"

namespace brimwick {
namespace {

const std::string kRoomPrefix = "3f9c2a7e-5b1d-4e8a-9c0f-2d6b8e1a4c7f-";

struct JoinedPair {
    Receiver<QueuedFrame> cli_rx;
    Receiver<QueuedFrame> app_rx;
    Receiver<EvictReason> cli_sig;
    Receiver<EvictReason> app_sig;
};

// `weighed`: the queues are bounded in bytes as a session's are, so every offer weighs
// its frame and touches the server-wide account.
JoinedPair join_pair(RoomRegistry& registry, const std::string& room, uint64_t first_conn, bool weighed = false) {
    JoinedPair pair;
    for (Role role : {Role::Cli, Role::App}) {
        auto [out_tx, out_rx] = weighed ? make_channel<QueuedFrame>(64, nullptr,
                                                                    outbound_byte_bounds(LimitsConfig{},
                                                                                         registry.held_bytes()))
                                        : make_channel<QueuedFrame>(64);
        auto [sig_tx, sig_rx] = make_channel<EvictReason>(1);
        JoinRequest request;
        request.room_id = room;
        request.role = role;
        request.conn_id = first_conn + (role == Role::App);
        request.outbound = std::move(out_tx);
        request.signal = std::move(sig_tx);
        if (!join_room(registry, std::move(request)).has_value()) std::abort();
        (role == Role::Cli ? pair.cli_rx : pair.app_rx) = std::move(out_rx);
        (role == Role::Cli ? pair.cli_sig : pair.app_sig) = std::move(sig_rx);
    }
    while (pair.cli_rx.try_take()) {
    }
    while (pair.app_rx.try_take()) {
    }
    return pair;
}

// One cli forwarding 128-byte data frames to its app, which takes each one at once.
// The frame taken out is the next one sent, so the loop allocates no frame memory and
// measures the registry and the queue, not the frame's encoding. With several
// threads each has a room of its own: contention only where rooms share a shard.
void BM_ForwardFrame(benchmark::State& state) {
    static RoomRegistry registry;
    static std::atomic<uint64_t> next_conn{1};
    const std::string room = kRoomPrefix + std::to_string(state.thread_index());
    const uint64_t conn = next_conn.fetch_add(2);
    JoinedPair pair = join_pair(registry, room, conn);
    QueuedFrame frame = queued_frame(Data{.room_id = room,
                                          .direction = Direction::CliToApp,
                                          .seq = 1,
                                          .nonce = {},
                                          .ciphertext = std::vector<uint8_t>(128, 0x5A)});
    const Instant now = Clock::now();
    for (auto _ : state) {
        forward_frame(registry, room, Role::Cli, conn,
                      RelayedFrame{.encoded = std::move(frame), .is_data = true, .ciphertext_bytes = 128}, now);
        auto taken = pair.app_rx.try_take();
        if (!taken) {
            state.SkipWithError("frame not delivered");
            break;
        }
        frame = std::move(*taken);
    }
    state.SetItemsProcessed(state.iterations());
    leave_room(registry, room, Role::App, conn + 1);
    leave_room(registry, room, Role::Cli, conn);
}
BENCHMARK(BM_ForwardFrame)->Threads(1)->Threads(2)->UseRealTime();

// The relay's whole path for 128-byte data frames as the two sessions run it, the
// sockets left out: the sender's messages checked and handed to the registry, then the
// partner's turn taking them from its byte-bounded queue, writing each after its
// WebSocket header and reporting what it holds. The written bytes are dropped as a send
// would. Args: frames the sender forwards per turn (one when peers take turns; 16 is
// a sender's most per turn), and whether the queued buffers come from and go back to
// the thread's pool as a session's do (0: a fresh buffer per frame).
void BM_RelayDataFrame(benchmark::State& state) {
    static RoomRegistry registry;
    static std::atomic<uint64_t> next_conn{1};
    const std::string room = kRoomPrefix + "path-" + std::to_string(state.thread_index());
    const uint64_t conn = next_conn.fetch_add(2);
    const int64_t per_turn = state.range(0);
    const bool pooled = state.range(1) != 0;
    JoinedPair pair = join_pair(registry, room, conn, true);
    const std::vector<uint8_t> message = encode_frame(Data{.room_id = room,
                                                           .direction = Direction::CliToApp,
                                                           .seq = 123456,
                                                           .nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x80, 0xfe, 0xff},
                                                           .ciphertext = std::vector<uint8_t>(128, 0x5A)});
    const std::size_t written = ws::frame_header_size(message.size()) + message.size();
    std::vector<QueuedFrame> batch;
    std::vector<Instant> arrivals;
    std::vector<uint8_t> out;
    QueuedFrameBuffers spare;  // the thread's, as a session's sender and receiver share it
    for (auto _ : state) {
        const Instant now = Clock::now();
        for (int64_t i = 0; i < per_turn; ++i) {
            const auto in_place = check_relay_frame_in_place(message);
            if (!in_place) {
                state.SkipWithError("frame not in the encoder's form");
                break;
            }
            forward_frame(registry, room, Role::Cli, conn,
                          RelayedFrame{.encoded = pooled ? spare.copy(message) : QueuedFrame{message},
                                       .is_data = in_place->is_data,
                                       .ciphertext_bytes = in_place->ciphertext_bytes},
                          now);
        }
        pair.app_rx.take_batch(batch, 64, &arrivals);
        for (const QueuedFrame& frame : batch) {
            ws::append_frame_header(out, ws::Opcode::Binary, frame.bytes.size());
            out.insert(out.end(), frame.bytes.begin(), frame.bytes.end());
        }
        if (pooled)
            spare.recycle(batch);
        else
            batch.clear();
        arrivals.clear();
        pair.app_rx.set_outside_bytes(0);
        if (out.size() != written * static_cast<std::size_t>(per_turn)) {
            state.SkipWithError("frames not delivered whole");
            break;
        }
        out.clear();
    }
    state.SetItemsProcessed(state.iterations() * per_turn);
    state.SetBytesProcessed(state.iterations() * per_turn * 128);
    leave_room(registry, room, Role::App, conn + 1);
    leave_room(registry, room, Role::Cli, conn);
}
BENCHMARK(BM_RelayDataFrame)
    ->ArgsProduct({{1, 16}, {0, 1}})
    ->ArgNames({"per_turn", "pool"})
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

// Timing the frames a send handed on, per batch: a bucket search and per-thread counts
// for each frame. Arg: frames per batch (one when peers take turns, up to 64 in bulk).
void BM_RecordForwardDelays(benchmark::State& state) {
    const Instant handed_off = Clock::now();
    std::vector<Instant> arrivals;
    for (int64_t i = 0; i < state.range(0); ++i) arrivals.push_back(handed_off - std::chrono::microseconds(5 + 7 * i));
    for (auto _ : state) {
        record_forward_delays(arrivals, handed_off);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecordForwardDelays)->Arg(1)->Arg(64);

// The check every inbound binary message passes, with rates that never refuse, so
// each call does the full refill and take. Includes its clock read.
void BM_CheckBinaryMessage(benchmark::State& state) {
    InboundLimiter limiter(std::numeric_limits<uint32_t>::max(),
                           std::numeric_limits<uint64_t>::max(), 1048576, Clock::now());
    for (auto _ : state) {
        auto refusal = limiter.check_binary_message(128);
        benchmark::DoNotOptimize(refusal);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckBinaryMessage);

// The same with the instant supplied, which is the arithmetic alone.
void BM_CheckBinaryMessageGivenInstant(benchmark::State& state) {
    Instant now = Clock::now();
    InboundLimiter limiter(std::numeric_limits<uint32_t>::max(),
                           std::numeric_limits<uint64_t>::max(), 1048576, now);
    for (auto _ : state) {
        now += std::chrono::nanoseconds(100);
        auto refusal = limiter.check_binary_message(128, now);
        benchmark::DoNotOptimize(refusal);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckBinaryMessageGivenInstant);

}  // namespace
}  // namespace brimwick

// Cost of encoding and decoding the frames on the relay's hot path, against the cost
// of copying the ciphertext: both directions should cost less than two such copies.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "protocol/codec.hpp"

namespace brimwick {
namespace {

Data data_frame(size_t ciphertext_bytes) {
    Data d;
    d.room_id = "3f9c2a7e-5b1d-4e8a-9c0f-2d6b8e1a4c7f";
    d.direction = Direction::CliToApp;
    d.seq = 1'234'567;
    for (size_t i = 0; i < d.nonce.size(); ++i) d.nonce[i] = static_cast<uint8_t>(i * 37);
    d.ciphertext.resize(ciphertext_bytes);
    for (size_t i = 0; i < ciphertext_bytes; ++i) d.ciphertext[i] = static_cast<uint8_t>(i * 131);
    return d;
}

Join join_frame() {
    Join j;
    j.room_id = "3f9c2a7e-5b1d-4e8a-9c0f-2d6b8e1a4c7f";
    j.role = Role::App;
    Bytes32 key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 73);  // mixed widths
    j.device_pubkey = key;
    j.pairing_token_proof = key;
    j.relay_admission = key;
    j.supports_join_accepted = true;
    return j;
}

void report(benchmark::State& state, size_t frame_bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(frame_bytes));
    state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
}

// Encoding into a buffer the caller reuses, as a session does for its outbound frames.
void encode_bench(benchmark::State& state, const OuterFrame& frame) {
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out.clear();
        encode_frame(frame, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report(state, out.size());
}

void decode_bench(benchmark::State& state, const OuterFrame& frame) {
    const std::vector<uint8_t> bytes = encode_frame(frame);
    for (auto _ : state) {
        auto decoded = decode_frame(bytes);
        benchmark::DoNotOptimize(decoded);
    }
    if (!decode_frame(bytes)) state.SkipWithError("frame did not decode");
    report(state, bytes.size());
}

void BM_EncodeData(benchmark::State& state) {
    encode_bench(state, data_frame(static_cast<size_t>(state.range(0))));
}
void BM_DecodeData(benchmark::State& state) {
    decode_bench(state, data_frame(static_cast<size_t>(state.range(0))));
}
void BM_EncodeJoin(benchmark::State& state) {
    encode_bench(state, join_frame());
}
void BM_DecodeJoin(benchmark::State& state) {
    decode_bench(state, join_frame());
}

// One copy of the ciphertext into a buffer that already exists.
void BM_MemcpyCiphertext(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> from(n, 0x5a);
    std::vector<uint8_t> to(n);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    report(state, n);
}

// One copy into a fresh vector: the floor for a decoder whose frame owns its bytes.
void BM_CopyCiphertextToNewVector(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> from(n, 0x5a);
    for (auto _ : state) {
        std::vector<uint8_t> to(from.begin(), from.end());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    report(state, n);
}

BENCHMARK(BM_MemcpyCiphertext)->Arg(64)->Arg(16 * 1024);
BENCHMARK(BM_CopyCiphertextToNewVector)->Arg(64)->Arg(16 * 1024);
BENCHMARK(BM_EncodeData)->Arg(64)->Arg(16 * 1024);
BENCHMARK(BM_DecodeData)->Arg(64)->Arg(16 * 1024);
BENCHMARK(BM_EncodeJoin);
BENCHMARK(BM_DecodeJoin);

}  // namespace
}  // namespace brimwick

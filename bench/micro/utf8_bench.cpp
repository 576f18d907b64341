// Cost of validating the UTF-8 of text the relay receives: room ids and other short
// ASCII fields in every join, and text messages and close reasons, which may be long
// and need not be ASCII.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/utf8_validate.hpp"

namespace brimwick {
namespace {

std::vector<uint8_t> repeated(const std::string& piece, size_t bytes) {
    std::vector<uint8_t> out;
    while (out.size() + piece.size() <= bytes) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

// 0: a room id; 1: 1 KiB of ASCII; 2: 1 KiB of three-byte characters with ASCII between.
std::vector<uint8_t> sample(int64_t which) {
    switch (which) {
        case 0: return repeated("3f9c2a7e-5b1d-4e8a-9c0f-2d6b8e1a4c7f", 36);
        case 1: return repeated("the quick brown fox jumps over the lazy dog ", 1024);
        default: return repeated("\xe4\xbd\xa0\xe5\xa5\xbd, \xe4\xb8\x96\xe7\x95\x8c! ", 1024);
    }
}

void BM_ValidateUtf8(benchmark::State& state) {
    const std::vector<uint8_t> text = sample(state.range(0));
    for (auto _ : state) {
        bool valid = is_valid_utf8(text.data(), text.size());
        benchmark::DoNotOptimize(valid);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateUtf8)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace brimwick

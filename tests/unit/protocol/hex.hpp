// Test helper: bytes from a readable spec. Whitespace-separated hex pairs, and text in
// single quotes copied as is: hex("81 a4 'data' 85") is 81 a4 64 61 74 61 85.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brimwick::test {

inline std::vector<uint8_t> hex(std::string_view spec) {
    // nibble maps one hex digit of either case to 0..15; anything else, including a tab or
    // carriage return, throws instead of being skipped.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit in test bytes");
    };
    std::vector<uint8_t> out;
    for (size_t i = 0; i < spec.size();) {
        const char c = spec[i];
        // Only space and newline act as separators, and pairs need not be separated, so "81a4"
        // also yields two bytes.
        if (c == ' ' || c == '\n') {
            ++i;
        } else if (c == '\'') {
            // Quoted text ends at the next quote, so it cannot contain a quote itself; an empty
            // pair '' adds no bytes.
            const size_t close = spec.find('\'', i + 1);
            if (close == std::string_view::npos) throw std::invalid_argument("unclosed quote");
            out.insert(out.end(), spec.begin() + i + 1, spec.begin() + close);
            i = close + 1;
        } else {
            if (i + 1 >= spec.size()) throw std::invalid_argument("odd hex digit count");
            // For "a4", this gives 10 * 16 + 4 = 164.
            out.push_back(static_cast<uint8_t>(nibble(c) * 16 + nibble(spec[i + 1])));
            i += 2;
        }
    }
    return out;
}

inline std::string to_hex(const std::vector<uint8_t>& bytes) {
    // Output is lowercase pairs joined by single spaces, or an empty string for no bytes, so
    // hex(to_hex(b)) gives back b.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace brimwick::test

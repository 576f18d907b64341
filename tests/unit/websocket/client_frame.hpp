// Test helper: the bytes a client puts on the wire for one frame. Every header field a
// test may want to get wrong is a field here, so a case names only what it changes:
//   client_frame({.opcode = 0x1, .payload = "hi", .fin = false})
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimwick::ws::test {

// How the header states the payload length: the shortest form that fits, or forced
// into the 16-bit or 64-bit extended field whatever the length.
enum class LengthForm : uint8_t { Shortest, Bits16, Bits64 };

struct ClientFrame {
    uint8_t opcode = 0x2;
    std::string payload{};
    bool fin = true;
    bool masked = true;
    uint8_t reserved = 0;  // RSV bits as they sit in the first byte: 0x40, 0x20, 0x10
    LengthForm form = LengthForm::Shortest;
    std::optional<uint64_t>
        declared_length{};  // the header states this instead of the payload's size
    std::array<uint8_t, 4> key{0x9e, 0x01, 0x7c, 0xd4};
};

inline std::vector<uint8_t> client_frame(const ClientFrame& f) {
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>((f.fin ? 0x80 : 0) | f.reserved | f.opcode));
    const uint64_t length = f.declared_length.value_or(f.payload.size());
    const uint8_t mask_bit = f.masked ? 0x80 : 0;
    int extended_bytes = 0;
    if (f.form == LengthForm::Bits16 ||
        (f.form == LengthForm::Shortest && length >= 126 && length <= 0xFFFF)) {
        extended_bytes = 2;
    } else if (f.form == LengthForm::Bits64 ||
               (f.form == LengthForm::Shortest && length > 0xFFFF)) {
        extended_bytes = 8;
    }
    if (extended_bytes == 0) {
        out.push_back(static_cast<uint8_t>(mask_bit | length));
    } else {
        out.push_back(static_cast<uint8_t>(mask_bit | (extended_bytes == 2 ? 126 : 127)));
        for (int shift = 8 * (extended_bytes - 1); shift >= 0; shift -= 8) {
            out.push_back(static_cast<uint8_t>(length >> shift));
        }
    }
    if (f.masked) out.insert(out.end(), f.key.begin(), f.key.end());
    for (std::size_t i = 0; i < f.payload.size(); ++i) {
        const auto byte = static_cast<uint8_t>(f.payload[i]);
        out.push_back(f.masked ? static_cast<uint8_t>(byte ^ f.key[i % 4]) : byte);
    }
    return out;
}

// Several frames back to back, as one read may bring them.
inline std::vector<uint8_t> stream(std::initializer_list<std::vector<uint8_t>> frames) {
    std::vector<uint8_t> out;
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

// A Close payload: the code big-endian, then the reason.
inline std::string close_payload(uint16_t code, std::string_view reason = {}) {
    std::string out;
    out += static_cast<char>(code >> 8);
    out += static_cast<char>(code & 0xFF);
    out += reason;
    return out;
}

}  // namespace brimwick::ws::test

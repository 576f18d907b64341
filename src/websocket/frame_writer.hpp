// Server frames: unmasked, always final (the relay never fragments what it sends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "websocket/frame_reader.hpp"

namespace brimwick::ws {

// Appends the header of a final, unmasked frame whose `length` payload bytes the
// caller appends next.
void append_frame_header(std::vector<uint8_t>& out, Opcode opcode, std::size_t length);

// The number of bytes append_frame_header writes for a payload of `length` bytes.
constexpr std::size_t frame_header_size(std::size_t length) {
    return length < 126 ? 2 : length <= 0xFFFF ? 4 : 10;
}

// Appends a whole frame.
void append_frame(std::vector<uint8_t>& out, Opcode opcode, std::span<const uint8_t> payload);

// Appends a Close frame; the reason is cut (at a character boundary) to what fits
// into a control frame. Without a code the Close has an empty payload.
void append_close(std::vector<uint8_t>& out, std::optional<uint16_t> code, std::string_view reason = {});

}  // namespace brimwick::ws

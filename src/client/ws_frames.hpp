// The client's half of WebSocket framing for the project's tools and tests: masked
// frames out, the server's frames in. Plain functions over byte buffers and no I/O;
// the ones a load generator calls per frame (append_masked_frame, parse_server_frame)
// allocate nothing beyond the caller's buffer growing. Never linked into the server,
// whose own framing is in src/websocket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "websocket/frame_reader.hpp"

namespace brimwick {

// The four mask bytes in the order they go on the wire.
using MaskKey = std::array<uint8_t, 4>;

// Opcode byte, length (2, 4 or 10 bytes) and mask key.
inline constexpr std::size_t kMaxMaskedHeaderSize = 14;

constexpr std::size_t masked_header_size(std::size_t length) {
    return (length < 126 ? 2 : length <= 0xFFFF ? 4 : 10) + 4;
}

// Writes the header of a masked frame with `length` payload bytes into `out`, in the
// shortest length form; returns the bytes written (masked_header_size(length)).
std::size_t write_masked_header(std::span<uint8_t, kMaxMaskedHeaderSize> out, ws::Opcode opcode,
                                std::size_t length, const MaskKey& key, bool fin = true);

// Appends a whole masked frame: header, then `payload` masked with `key`.
void append_masked_frame(std::vector<uint8_t>& out, ws::Opcode opcode, std::span<const uint8_t> payload,
                         const MaskKey& key, bool fin = true);

// The whole frame as a new buffer, for tests that build their input up front.
std::vector<uint8_t> masked_frame(ws::Opcode opcode, std::span<const uint8_t> payload, const MaskKey& key,
                                  bool fin = true);

// A Close payload: the code big-endian, then the reason.
std::vector<uint8_t> close_payload(uint16_t code, std::string_view reason = {});

// One frame as the server sent it. `payload` points into the bytes parsed.
struct ServerFrame {
    ws::Opcode opcode = ws::Opcode::Binary;
    bool fin = true;
    std::span<const uint8_t> payload;
    std::size_t size = 0;  // header and payload: where the next frame starts
};

// A header no server may send: the connection cannot be read any further.
struct MalformedFrame {
    std::string_view what;
};

// The frame at the start of `bytes`, nullopt while it has not arrived whole. A frame is
// malformed when it is masked, sets a reserved bit, has an unknown opcode, states its
// length in a longer form than needed or with the top bit set, or is a control frame
// that is fragmented or longer than 125 bytes.
Result<std::optional<ServerFrame>, MalformedFrame> parse_server_frame(std::span<const uint8_t> bytes);

// The status code of a Close payload; nullopt when the Close carries none.
std::optional<uint16_t> close_code_of(std::span<const uint8_t> close_payload);

}  // namespace brimwick

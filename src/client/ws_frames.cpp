/*
 * Frames client data as masked WebSocket frames and reads the server's unmasked frames from byte
 * buffers. masked_frame and append_masked_frame use write_masked_header for the header and then
 * mask the payload straight into the output. parse_server_frame reads one frame at the front of a
 * buffer and reports its size, so a reader loops, dropping `size` bytes each time, and waits for
 * more input while it gets nullopt. Nothing here keeps state between calls.
 */
#include "client/ws_frames.hpp"

#include <cstring>

namespace brimwick {
namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kReservedBits = 0x70;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kControlBit = 0x08;

bool is_known_opcode(uint8_t opcode) {
    // Only the six named opcodes match a case. Any other nibble, such as 3 or 11, falls through to
    // false.
    switch (static_cast<ws::Opcode>(opcode)) {
        case ws::Opcode::Continuation:
        case ws::Opcode::Text:
        case ws::Opcode::Binary:
        case ws::Opcode::Close:
        case ws::Opcode::Ping:
        case ws::Opcode::Pong: return true;
    }
    return false;
}

// XORs eight bytes at a step: a load generator masks every byte it sends, and a byte
// loop would cost it more than the server spends on the same frame.
void mask_into(uint8_t* dst, std::span<const uint8_t> payload, const MaskKey& key) {
    // The key is copied into memory byte by byte and then doubled. key8 therefore holds the key
    // twice in wire order on any host byte order, which matches payload bytes loaded with memcpy.
    uint32_t key4;
    std::memcpy(&key4, key.data(), 4);
    const uint64_t key8 = (static_cast<uint64_t>(key4) << 32) | key4;
    const std::size_t len = payload.size();
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t x;
        std::memcpy(&x, payload.data() + i, 8);
        x ^= key8;
        std::memcpy(dst + i, &x, 8);
    }
    // The tail continues the same four-byte cycle because each step above is a multiple of 4. With
    // 13 bytes, bytes 8 to 12 use key[0], key[1], key[2], key[3], key[0].
    for (; i < len; ++i) dst[i] = payload[i] ^ key[i & 3];
}

Result<std::optional<ServerFrame>, MalformedFrame> malformed(std::string_view what) {
    return unexpected(MalformedFrame{what});
}

}  // namespace

std::size_t write_masked_header(std::span<uint8_t, kMaxMaskedHeaderSize> out, ws::Opcode opcode,
                                std::size_t length, const MaskKey& key, bool fin) {
    std::size_t n = 0;
    // FIN in the top bit, opcode in the low nibble; the mask bit is set on every length form
    // below.
    out[n++] = static_cast<uint8_t>((fin ? kFin : 0) | static_cast<uint8_t>(opcode));
    // Shortest form: 125 takes one byte, 126 to 65535 take marker 126 plus two big-endian bytes,
    // and more takes 127 plus eight. Length 300 gives 0xFE 0x01 0x2C, then the key: 8 bytes, as
    // masked_header_size(300) says.
    if (length < 126) {
        out[n++] = static_cast<uint8_t>(kMaskBit | length);
    } else if (length <= 0xFFFF) {
        out[n++] = kMaskBit | 126;
        out[n++] = static_cast<uint8_t>(length >> 8);
        out[n++] = static_cast<uint8_t>(length);
    } else {
        out[n++] = kMaskBit | 127;
        for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<uint8_t>(uint64_t{length} >> shift);
    }
    std::memcpy(out.data() + n, key.data(), key.size());
    return n + key.size();
}

void append_masked_frame(std::vector<uint8_t>& out, ws::Opcode opcode, std::span<const uint8_t> payload,
                         const MaskKey& key, bool fin) {
    std::array<uint8_t, kMaxMaskedHeaderSize> header;
    const std::size_t header_size = write_masked_header(header, opcode, payload.size(), key, fin);
    const std::size_t at = out.size();
    // One resize covers the whole frame, and the payload is masked straight into place. Bytes
    // already in `out` stay, so several frames can be appended to one buffer.
    out.resize(at + header_size + payload.size());
    std::memcpy(out.data() + at, header.data(), header_size);
    mask_into(out.data() + at + header_size, payload, key);
}

std::vector<uint8_t> masked_frame(ws::Opcode opcode, std::span<const uint8_t> payload, const MaskKey& key,
                                  bool fin) {
    std::vector<uint8_t> out;
    // Reserving the exact size keeps the resize in append_masked_frame from allocating again.
    out.reserve(masked_header_size(payload.size()) + payload.size());
    append_masked_frame(out, opcode, payload, key, fin);
    return out;
}

std::vector<uint8_t> close_payload(uint16_t code, std::string_view reason) {
    std::vector<uint8_t> out(2 + reason.size());
    // Code 1000 is written as 0x03 0xE8; the reason follows as raw bytes.
    out[0] = static_cast<uint8_t>(code >> 8);
    out[1] = static_cast<uint8_t>(code);
    if (!reason.empty()) std::memcpy(out.data() + 2, reason.data(), reason.size());
    return out;
}

Result<std::optional<ServerFrame>, MalformedFrame> parse_server_frame(std::span<const uint8_t> bytes) {
    // Too few bytes for a header is not an error: nullopt tells the caller to read more and try
    // again.
    if (bytes.size() < 2) return std::optional<ServerFrame>{};
    const uint8_t first = bytes[0];
    const uint8_t second = bytes[1];
    // Checked from the header alone, so a broken stream is reported before a bogus
    // length makes the reader wait for bytes that never come.
    if (first & kReservedBits) return malformed("reserved bit set");
    const uint8_t opcode = first & 0x0F;
    if (!is_known_opcode(opcode)) return malformed("unknown opcode");
    if (second & kMaskBit) return malformed("masked server frame");

    uint64_t length = second & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
        if (bytes.size() < 4) return std::optional<ServerFrame>{};
        length = (uint64_t{bytes[2]} << 8) | bytes[3];
        // Shorter lengths must use the shorter form, so marker 126 followed by 0x00 0x05 is
        // rejected.
        if (length < 126) return malformed("16-bit length below 126");
        header = 4;
    } else if (length == 127) {
        if (bytes.size() < 10) return std::optional<ServerFrame>{};
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
        if (length >> 63) return malformed("64-bit length with the top bit set");
        if (length <= 0xFFFF) return malformed("64-bit length below 65536");
        header = 10;
    }
    const bool fin = (first & kFin) != 0;
    // Control opcodes are 8 to 15. They are checked against the header alone, so an oversized Ping
    // is reported without waiting for its payload.
    if (opcode & kControlBit) {
        if (!fin) return malformed("fragmented control frame");
        if (length > ws::kMaxControlPayload) return malformed("control frame over 125 bytes");
    }
    // Each branch above has made sure that bytes.size() is at least `header`, so this subtraction
    // cannot wrap. A 2-byte header, length 5 and 6 bytes on hand give 4 < 5: wait.
    if (bytes.size() - header < length) return std::optional<ServerFrame>{};
    // The payload span points into `bytes`, so it is valid only while the caller's buffer stays
    // unchanged.
    return std::optional<ServerFrame>{ServerFrame{.opcode = static_cast<ws::Opcode>(opcode),
                                                  .fin = fin,
                                                  .payload = bytes.subspan(header, static_cast<std::size_t>(length)),
                                                  .size = header + static_cast<std::size_t>(length)}};
}

std::optional<uint16_t> close_code_of(std::span<const uint8_t> close_payload) {
    // An empty Close payload gives nullopt; any reason after the two code bytes is ignored.
    if (close_payload.size() < 2) return std::nullopt;
    return static_cast<uint16_t>((close_payload[0] << 8) | close_payload[1]);
}

}  // namespace brimwick

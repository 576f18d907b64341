/*
 * Encodes server frames: every header has FIN set and no mask bit, and writes the length in the
 * shortest of the three forms, which is also the only form the reader accepts.
 */
#include "websocket/frame_writer.hpp"

namespace brimwick::ws {

void append_frame_header(std::vector<uint8_t>& out, Opcode opcode, std::size_t length) {
    out.push_back(static_cast<uint8_t>(0x80 | static_cast<uint8_t>(opcode)));
    // For example, a 125-byte payload takes the one-byte form, 126 bytes take 126 followed by 0x00
    // 0x7E, and 65536 bytes take 127 followed by eight bytes.
    if (length < 126) {
        out.push_back(static_cast<uint8_t>(length));
    } else if (length <= 0xFFFF) {
        out.push_back(126);
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(uint64_t{length} >> shift));
    }
}

void append_frame(std::vector<uint8_t>& out, Opcode opcode, std::span<const uint8_t> payload) {
    append_frame_header(out, opcode, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

void append_close(std::vector<uint8_t>& out, std::optional<uint16_t> code, std::string_view reason) {
    if (!code) {
        append_frame_header(out, Opcode::Close, 0);
        return;
    }
    // The payload is the two-byte code plus the reason, so at most 123 reason bytes fit within the
    // 125-byte limit.
    if (reason.size() > kMaxControlPayload - 2) {
        // reason[cut] is the first byte dropped. While it is a UTF-8 continuation byte (10xxxxxx),
        // the cut moves left, so no multi-byte character is split.
        std::size_t cut = kMaxControlPayload - 2;
        while (cut > 0 && (static_cast<uint8_t>(reason[cut]) & 0xC0) == 0x80) --cut;
        reason = reason.substr(0, cut);
    }
    append_frame_header(out, Opcode::Close, 2 + reason.size());
    out.push_back(static_cast<uint8_t>(*code >> 8));
    out.push_back(static_cast<uint8_t>(*code));
    out.insert(out.end(), reason.begin(), reason.end());
}

}  // namespace brimwick::ws

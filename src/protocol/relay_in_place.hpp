// Recognises, in one walk over a message and without decoding it, a data or ack frame
// that is byte for byte what the encoder would write for it (the form every peer using
// the same encoder sends). Such a message can be passed on as it came: re-encoding its
// decoded frame would give the same bytes. It never accepts what decode_frame refuses;
// every other form, valid or not, is left to the decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace brimwick {

// What the relay counts of a frame it passes on as it came.
struct RelayFrameInPlace {
    bool is_data = false;
    uint64_t ciphertext_bytes = 0;  // 0 for ack
    bool operator==(const RelayFrameInPlace&) const = default;
};

// The whole message must be the frame: anything after it (which decode_frame ignores
// but re-encoding drops) makes it another form.
std::optional<RelayFrameInPlace> check_relay_frame_in_place(std::span<const uint8_t> message);

}  // namespace brimwick

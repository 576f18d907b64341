// Validating UTF-8: the text fields of relay frames, WebSocket text messages and close
// reasons. Pure functions over bytes: never read outside [data, data + size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brimwick {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated or stray sequences.
bool is_valid_utf8(const uint8_t* data, size_t size);

inline bool is_valid_utf8(std::span<const uint8_t> bytes) {
    return is_valid_utf8(bytes.data(), bytes.size());
}

}  // namespace brimwick

// UTF-8 validation for the text fields of inbound frames. Pure function over bytes:
// never reads outside [data, data + size).
#pragma once

#include <cstddef>
#include <cstdint>

namespace brimwick {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated or stray sequences.
bool is_valid_utf8(const uint8_t* data, size_t size);

}  // namespace brimwick

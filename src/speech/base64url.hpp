// Strict decoding of the 32-byte values that travel over HTTP as unpadded URL-safe
// Base64. Strict means one spelling per value: anything a lenient decoder would
// quietly repair (padding, the standard alphabet, stray bits) is refused.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/frame.hpp"

namespace brimwick {

// Length of 32 bytes in unpadded Base64: ceil(32 * 8 / 6).
inline constexpr size_t kBase64Url32Length = 43;

// Accepts only A-Z a-z 0-9 "-" "_", no "=", exactly 43 characters, and the 2 bits
// left over in the last character must be zero. Anything else gives nullopt.
std::optional<Bytes32> decode_base64url_32(std::string_view text);

}  // namespace brimwick

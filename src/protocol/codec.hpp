// MessagePack encoding of OuterFrame. The encoder is deterministic; the decoder
// reads in one pass over contiguous bytes, never past the end, never recursing
// deeper than the nesting limit, and copies only the frame's own strings.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "protocol/frame.hpp"

namespace brimwick {

enum class DecodeErrorKind : uint8_t {
    Truncated,
    WrongType,
    WrongLength,
    UnknownVariant,
    MissingBody,
    MissingField,
    DuplicateField,
    InvalidValue,
    InvalidUtf8,
    TooDeep,
};

struct DecodeError {
    DecodeErrorKind kind;
    std::string_view description() const;  // short, for diagnostics only
};

// Appends the encoding of `frame` to `out`.
void encode_frame(const OuterFrame& frame, std::vector<uint8_t>& out);
std::vector<uint8_t> encode_frame(const OuterFrame& frame);

Result<OuterFrame, DecodeError> decode_frame(std::span<const uint8_t> bytes);

}  // namespace brimwick

// MessagePack encoding of OuterFrame. The encoder is deterministic; the decoder
// reads in one pass over contiguous bytes, never past the end, never recursing
// deeper than the nesting limit, and copies only the frame's own strings.
#pragma once

#include <cstddef>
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

// Appends the encoding of `frame` to `out`. Cannot fail for a frame whose text is
// valid UTF-8; reserves the exact size before writing.
void encode_frame(const OuterFrame& frame, std::vector<uint8_t>& out);
std::vector<uint8_t> encode_frame(const OuterFrame& frame);
// The same, for a caller that already has `size` = encoded_size(frame) (a sender that
// checks its size cap first), so the frame is not counted twice.
void encode_frame(const OuterFrame& frame, size_t size, std::vector<uint8_t>& out);

// The number of bytes encode_frame writes for `frame`, computed without writing
// (lets a sender check its size cap before encoding).
size_t encoded_size(const OuterFrame& frame);

// Decodes the first frame in `bytes`; whatever follows it is ignored. Accepts the
// other forms peers may write (array bodies, bin for names and fixed arrays, index
// identifiers, any integer width) and refuses everything else with one error.
Result<OuterFrame, DecodeError> decode_frame(std::span<const uint8_t> bytes);

}  // namespace brimwick

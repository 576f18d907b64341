// Frame decoder: one pass over the message, copying only the frame's own text and
// byte strings. Besides the encoder's form it accepts what the peers' encoders may
// write: array bodies, names as bin, indices for names and keys, the one-entry-map
// form of enumerations, bin for fixed arrays and any integer width.
#include <cstring>
#include <utility>

#include "common/utf8_validate.hpp"
#include "protocol/codec.hpp"
#include "protocol/msgpack_reader.hpp"
#include "protocol/wire_layout.hpp"

namespace brimwick {

namespace {

using wire::Header;
using wire::Reader;
using wire::Type;
using Kind = DecodeErrorKind;

// Containers inside the body (the body is level 1) start at this level.
constexpr unsigned kFieldLevel = 2;

enum class Match : uint8_t { Known, Unknown, NotAnIdentifier };

// Resolves an identifier against `names`: a name as str or bin (exact bytes), or a
// position as an unsigned integer. Signed forms are not identifiers. Consumes the
// payload of a str or bin; any other value is left as it is (NotAnIdentifier).
template <size_t N>
bool match_identifier(Reader& r, const Header& h, const std::array<std::string_view, N>& names,
                      Match& match, size_t& index) {
    if (h.type == Type::Uint) {
        match = h.value < N ? Match::Known : Match::Unknown;
        index = static_cast<size_t>(h.value);
        return true;
    }
    if (h.type != Type::Str && h.type != Type::Bin) {
        match = Match::NotAnIdentifier;
        return true;
    }
    const uint8_t* text;
    if (!r.take(h.value, text)) return false;
    for (size_t i = 0; i < N; ++i) {
        if (names[i].size() == h.value && std::memcmp(names[i].data(), text, h.value) == 0) {
            match = Match::Known;
            index = i;
            return true;
        }
    }
    match = Match::Unknown;
    return true;
}

// Reads a value as an unsigned 64-bit integer: any integer form with a value >= 0.
bool to_unsigned(Reader& r, const Header& h, uint64_t& out) {
    if (h.type == Type::Uint) {
        out = h.value;
        return true;
    }
    if (h.type != Type::Int) return r.fail(Kind::WrongType);
    if (h.as_signed() < 0) return r.fail(Kind::InvalidValue);
    out = h.value;
    return true;
}

// Elements of byte arrays in any integer form other than the two an encoder writes.
[[gnu::noinline]] bool read_wide_byte(Reader& r, uint8_t& out) {
    Header h;
    uint64_t v;
    if (!r.header(h) || !to_unsigned(r, h, v)) return false;
    if (v > 0xff) return r.fail(Kind::InvalidValue);
    out = static_cast<uint8_t>(v);
    return true;
}

inline bool read_byte(Reader& r, uint8_t& out) {
    return r.small_byte(out) || read_wide_byte(r, out);
}

// --- one reader per field type -------------------------------------------------

bool read_value(Reader& r, std::string& out) {
    Header h;
    if (!r.header(h)) return false;
    if (h.type != Type::Str && h.type != Type::Bin) return r.fail(Kind::WrongType);
    const uint8_t* text;
    if (!r.take(h.value, text)) return false;
    if (!is_valid_utf8(text, h.value)) return r.fail(Kind::InvalidUtf8);
    out.assign(reinterpret_cast<const char*>(text), h.value);
    return true;
}

template <typename Enum>
requires std::is_enum_v<Enum>
bool read_value(Reader& r, Enum& out) {
    const auto& names = wire::names_of<Enum>();
    Header h;
    if (!r.header(h)) return false;
    const bool map_form = h.type == Type::Map;
    if (map_form) {
        if (h.value != 1) return r.fail(Kind::WrongLength);
        if (!r.header(h)) return false;
    }
    Match match;
    size_t index;
    if (!match_identifier(r, h, names, match, index)) return false;
    if (match == Match::NotAnIdentifier) return r.fail(Kind::WrongType);
    if (match == Match::Unknown) return r.fail(Kind::InvalidValue);
    if (map_form) {
        Header unit;
        if (!r.header(unit)) return false;
        if (unit.type != Type::Nil) return r.fail(Kind::WrongType);
    }
    out = static_cast<Enum>(index);
    return true;
}

bool read_value(Reader& r, uint64_t& out) {
    Header h;
    return r.header(h) && to_unsigned(r, h, out);
}

bool read_value(Reader& r, bool& out) {
    Header h;
    if (!r.header(h)) return false;
    if (h.type != Type::Bool) return r.fail(Kind::WrongType);
    out = h.value != 0;
    return true;
}

// An array of exactly N byte values, or a bin of at least N bytes whose first N are
// taken (longer bins come from peers that pad; the rest is ignored).
template <size_t N>
bool read_byte_array(Reader& r, const Header& h, std::array<uint8_t, N>& out) {
    if (h.type == Type::Bin) {
        if (h.value < N) return r.fail(Kind::WrongLength);
        const uint8_t* bytes;
        if (!r.take(h.value, bytes)) return false;
        std::memcpy(out.data(), bytes, N);
        return true;
    }
    if (h.type != Type::Array) return r.fail(Kind::WrongType);
    if (h.value != N) return r.fail(Kind::WrongLength);
    if (r.small_bytes(out)) return true;
    for (uint8_t& b : out)
        if (!read_byte(r, b)) return false;
    return true;
}

template <size_t N>
bool read_value(Reader& r, std::array<uint8_t, N>& out) {
    Header h;
    return r.header(h) && read_byte_array(r, h, out);
}

bool read_value(Reader& r, std::optional<Bytes32>& out) {
    Header h;
    if (!r.header(h)) return false;
    if (h.type == Type::Nil) {
        out.reset();
        return true;
    }
    return read_byte_array(r, h, out.emplace());
}

bool read_value(Reader& r, std::vector<uint8_t>& out) {
    Header h;
    if (!r.header(h)) return false;
    if (h.type == Type::Bin) {
        const uint8_t* bytes;
        if (!r.take(h.value, bytes)) return false;
        out.assign(bytes, bytes + h.value);
        return true;
    }
    if (h.type != Type::Array) return r.fail(Kind::WrongType);
    if (!r.check_count(h.value)) return false;
    out.resize(static_cast<size_t>(h.value));
    for (uint8_t& b : out)
        if (!read_byte(r, b)) return false;
    return true;
}

// The `code` of `error` is lenient: a code from a newer peer that this relay does not
// know must not cost the frame its message. Any well-formed value that does not name
// a code leaves it absent; only a malformed value fails the frame.
bool read_value(Reader& r, std::optional<ErrorCode>& out) {
    out.reset();
    Header h;
    if (!r.header(h)) return false;
    Match match = Match::NotAnIdentifier;
    size_t index = 0;
    if (h.type == Type::Map && h.value == 1) {
        Header key;
        if (!r.header(key) || !match_identifier(r, key, kErrorCodeNames, match, index))
            return false;
        if (match == Match::NotAnIdentifier && !r.skip_rest(key, kFieldLevel + 1)) return false;
        Header unit;
        if (!r.header(unit)) return false;
        if (unit.type != Type::Nil) return r.skip_rest(unit, kFieldLevel + 1);
    } else {
        if (!match_identifier(r, h, kErrorCodeNames, match, index)) return false;
        if (match == Match::NotAnIdentifier) return r.skip_rest(h, kFieldLevel);
    }
    if (match == Match::Known) out = static_cast<ErrorCode>(index);
    return true;
}

// --- bodies ---------------------------------------------------------------------

// Reads field `index` of `record`; the fold picks the one tuple entry that matches.
template <typename Record, size_t... I>
bool read_field(Reader& r, Record& record, size_t index, std::index_sequence<I...>) {
    constexpr const auto& fields = wire::Body<Record>::fields;
    bool ok = false;
    (void)((index == I && (ok = read_value(r, record.*std::get<I>(fields).member), true)) || ...);
    return ok;
}

template <typename Record>
bool read_field(Reader& r, Record& record, size_t index) {
    return read_field(r, record, index, std::make_index_sequence<wire::field_count<Record>>{});
}

template <typename Record>
bool read_body(Reader& r, Record& record) {
    using Layout = wire::Body<Record>;
    constexpr size_t kFields = wire::field_count<Record>;
    static_assert(kFields <= 32, "the seen-field mask is 32 bits");
    Header h;
    if (!r.header(h)) return false;
    if (h.type == Type::Map) {
        uint32_t seen = 0;
        // Each entry takes at least two bytes, so a hostile count ends at truncation.
        for (uint64_t entry = 0; entry < h.value; ++entry) {
            Header key;
            Match match;
            size_t index;
            if (!r.header(key) ||
                !match_identifier(r, key, wire::field_names<Record>, match, index))
                return false;
            if (match == Match::NotAnIdentifier) return r.fail(Kind::WrongType);
            if (match == Match::Unknown) {
                // Fields from newer peers are dropped, whatever their shape.
                if (!r.skip_value(kFieldLevel)) return false;
                continue;
            }
            const uint32_t bit = uint32_t{1} << index;
            if (seen & bit) return r.fail(Kind::DuplicateField);
            seen |= bit;
            if (!read_field(r, record, index)) return false;
        }
        if ((seen & Layout::required) != Layout::required) return r.fail(Kind::MissingField);
        return true;
    }
    if (h.type == Type::Array) {
        if (h.value < Layout::array_minimum) return r.fail(Kind::MissingField);
        if (h.value > kFields) return r.fail(Kind::WrongLength);
        for (size_t i = 0; i < h.value; ++i)
            if (!read_field(r, record, i)) return false;
        return true;
    }
    return r.fail(Kind::WrongType);
}

// --- envelope -------------------------------------------------------------------

template <size_t I>
bool read_alternative(Reader& r, OuterFrame& frame) {
    using Record = std::variant_alternative_t<I, OuterFrame>;
    auto& record = frame.emplace<I>();
    if constexpr (wire::has_body<Record>)
        return read_body(r, record);
    else
        return true;
}

using AlternativeReader = bool (*)(Reader&, OuterFrame&);

template <size_t... I>
constexpr std::array<AlternativeReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
    return {&read_alternative<I>...};
}
template <size_t... I>
constexpr std::array<bool, sizeof...(I)> make_has_body(std::index_sequence<I...>) {
    return {wire::has_body<std::variant_alternative_t<I, OuterFrame>>...};
}

constexpr auto kAlternatives = std::make_index_sequence<std::variant_size_v<OuterFrame>>{};
constexpr auto kReadAlternative = make_readers(kAlternatives);
constexpr auto kHasBody = make_has_body(kAlternatives);
static_assert(kVariantNames.size() == std::variant_size_v<OuterFrame>);

bool variant_index(Reader& r, const Header& h, size_t& index) {
    Match match;
    if (!match_identifier(r, h, kVariantNames, match, index)) return false;
    if (match == Match::NotAnIdentifier) return r.fail(Kind::WrongType);
    if (match == Match::Unknown) return r.fail(Kind::UnknownVariant);
    return true;
}

bool read_frame(Reader& r, OuterFrame& frame) {
    Header h;
    size_t index;
    if (!r.header(h)) return false;
    if (h.type != Type::Map) {
        // A bare identifier: only variants without fields may travel this way.
        if (!variant_index(r, h, index)) return false;
        if (kHasBody[index]) return r.fail(Kind::MissingBody);
        return kReadAlternative[index](r, frame);
    }
    if (h.value != 1) return r.fail(Kind::WrongLength);
    Header id;
    if (!r.header(id) || !variant_index(r, id, index)) return false;
    if (!kHasBody[index]) {
        Header unit;
        if (!r.header(unit)) return false;
        if (unit.type != Type::Nil) return r.fail(Kind::WrongType);
    }
    return kReadAlternative[index](r, frame);
}

}  // namespace

std::string_view DecodeError::description() const {
    switch (kind) {
        case Kind::Truncated:
            return "truncated input";
        case Kind::WrongType:
            return "value of the wrong type";
        case Kind::WrongLength:
            return "wrong length";
        case Kind::UnknownVariant:
            return "unknown variant";
        case Kind::MissingBody:
            return "variant with fields has no body";
        case Kind::MissingField:
            return "missing field";
        case Kind::DuplicateField:
            return "duplicate field";
        case Kind::InvalidValue:
            return "invalid value";
        case Kind::InvalidUtf8:
            return "text is not valid UTF-8";
        case Kind::TooDeep:
            return "nesting too deep";
    }
    return "decode error";
}

Result<OuterFrame, DecodeError> decode_frame(std::span<const uint8_t> bytes) {
    // Decoded in place and returned from one place, so the frame is never moved.
    Result<OuterFrame, DecodeError> result{OuterFrame{}};
    Reader reader(bytes);
    if (!read_frame(reader, *result)) result = unexpected(DecodeError{reader.error()});
    return result;
}

}  // namespace brimwick

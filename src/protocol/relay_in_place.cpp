// The encoder's form of data and ack, walked over the same field tables and encoded
// names the encoder writes from (wire_layout.hpp, msgpack_writer.hpp): each header must
// be the shortest one for its value, as Writer writes it, and each value must pass the
// decoder's own checks for its field.
#include "protocol/relay_in_place.hpp"

#include <array>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/utf8_validate.hpp"
#include "protocol/frame.hpp"
#include "protocol/msgpack_writer.hpp"
#include "protocol/wire_layout.hpp"

namespace brimwick {

namespace {

namespace marker = wire::marker;
using wire::EncodedName;

// A cursor that only ever moves over bytes matching the encoder's form; any mismatch
// answers false and the caller gives up on the message.
class Walk {
  public:
    explicit Walk(std::span<const uint8_t> message)
        : pos_(message.data()), end_(message.data() + message.size()) {}

    bool at_end() const { return pos_ == end_; }
    uint64_t payload_bytes() const { return payload_bytes_; }

    bool byte(uint8_t expected) {
        if (pos_ == end_ || *pos_ != expected) return false;
        ++pos_;
        return true;
    }

    bool name(const EncodedName& n) {
        if (remaining() < n.size || std::memcmp(pos_, n.bytes.data(), n.size) != 0) return false;
        pos_ += n.size;
        return true;
    }

    template <size_t N>
    bool one_of(const std::array<EncodedName, N>& names) {
        for (const EncodedName& n : names)
            if (name(n)) return true;
        return false;
    }

    bool unsigned_int(uint64_t& value) {
        if (pos_ == end_) return false;
        const uint8_t m = *pos_++;
        if (m < marker::kFixmap) {
            value = m;
            return true;
        }
        switch (m) {
            case marker::kUint8: return wider_than(1, 0x7f, value);
            case marker::kUint16: return wider_than(2, 0xff, value);
            case marker::kUint32: return wider_than(4, 0xffff, value);
            case marker::kUint64: return wider_than(8, 0xffffffff, value);
            default: return false;
        }
    }

    bool str(const uint8_t*& text, uint64_t& n) {
        if (pos_ == end_) return false;
        const uint8_t m = *pos_++;
        bool shortest;
        if ((m & 0xe0u) == marker::kFixstr) {
            n = m & 0x1fu;
            shortest = true;
        } else if (m == marker::kStr8) {
            shortest = wider_than(1, 31, n);
        } else if (m == marker::kStr16) {
            shortest = wider_than(2, 0xff, n);
        } else if (m == marker::kStr32) {
            shortest = wider_than(4, 0xffff, n);
        } else {
            return false;
        }
        return shortest && take(n, text);
    }

    // A non-empty payload as bin; the encoder writes an empty one as an empty array.
    bool payload() {
        if (byte(marker::kFixarray)) {
            payload_bytes_ = 0;
            return true;
        }
        if (pos_ == end_) return false;
        const uint8_t m = *pos_++;
        uint64_t n;
        bool shortest;
        if (m == marker::kBin8)
            shortest = wider_than(1, 0, n);
        else if (m == marker::kBin16)
            shortest = wider_than(2, 0xff, n);
        else if (m == marker::kBin32)
            shortest = wider_than(4, 0xffff, n);
        else
            return false;
        const uint8_t* ignored;
        if (!shortest || !take(n, ignored)) return false;
        payload_bytes_ = n;
        return true;
    }

    // N byte values, each a positive fixint or a uint8 holding 0x80 or more.
    template <size_t N>
    bool small_uints() {
        for (size_t i = 0; i < N; ++i) {
            if (pos_ == end_) return false;
            if (*pos_ < marker::kFixmap) {
                ++pos_;
            } else if (*pos_ == marker::kUint8 && remaining() >= 2 && pos_[1] >= 0x80) {
                pos_ += 2;
            } else {
                return false;
            }
        }
        return true;
    }

  private:
    size_t remaining() const { return static_cast<size_t>(end_ - pos_); }

    bool take(uint64_t n, const uint8_t*& data) {
        if (n > remaining()) return false;
        data = pos_;
        pos_ += n;
        return true;
    }

    // `width` big-endian bytes, true only when the value needed that width (is above
    // what the next shorter form holds).
    bool wider_than(size_t width, uint64_t shorter_max, uint64_t& value) {
        if (remaining() < width) return false;
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i) v = (v << 8) | pos_[i];
        pos_ += width;
        value = v;
        return v > shorter_max;
    }

    const uint8_t* pos_;
    const uint8_t* end_;
    uint64_t payload_bytes_ = 0;
};

// --- one check per field type, as write_value writes it --------------------------

bool check_value(Walk& w, std::type_identity<std::string>) {
    const uint8_t* text;
    uint64_t n;
    return w.str(text, n) && is_valid_utf8(text, n);
}

template <typename Enum>
requires std::is_enum_v<Enum>
bool check_value(Walk& w, std::type_identity<Enum>) {
    return w.one_of(wire::kEncodedEnum<Enum>);
}

bool check_value(Walk& w, std::type_identity<uint64_t>) {
    uint64_t ignored;
    return w.unsigned_int(ignored);
}

template <size_t N>
bool check_value(Walk& w, std::type_identity<std::array<uint8_t, N>>) {
    static_assert(N < 16, "a fixed array's header is a fixarray");
    return w.byte(static_cast<uint8_t>(marker::kFixarray | N)) && w.small_uints<N>();
}

bool check_value(Walk& w, std::type_identity<std::vector<uint8_t>>) {
    return w.payload();
}

template <typename Record, typename Member>
constexpr std::type_identity<Member> member_type(const wire::Field<Record, Member>&) {
    return {};
}

// Every field of data and ack is always written, so the map counts them all.
template <typename Record, size_t... I>
bool check_body(Walk& w, std::index_sequence<I...>) {
    constexpr const auto& fields = wire::Body<Record>::fields;
    static_assert(sizeof...(I) < 16, "the body's header is a fixmap");
    return w.byte(static_cast<uint8_t>(marker::kFixmap | sizeof...(I))) &&
           ((w.name(wire::kEncodedKeys<Record>[I]) && check_value(w, member_type(std::get<I>(fields)))) &&
            ...);
}

template <typename Record, typename... Alternatives>
constexpr size_t index_of(std::type_identity<std::variant<Alternatives...>>) {
    size_t index = 0;
    bool found = false;
    ((found = found || std::is_same_v<Record, Alternatives>, index += found ? 0 : 1), ...);
    return index;
}

template <typename Record>
bool check_frame(Walk& w) {
    constexpr size_t variant = index_of<Record>(std::type_identity<OuterFrame>{});
    return w.byte(marker::kFixmap | 1) && w.name(wire::kEncodedVariants[variant]) &&
           check_body<Record>(w, std::make_index_sequence<wire::field_count<Record>>{}) && w.at_end();
}

}  // namespace

std::optional<RelayFrameInPlace> check_relay_frame_in_place(std::span<const uint8_t> message) {
    // Data first: nearly every relayed frame is one, and an ack fails it at its name.
    if (Walk w(message); check_frame<Data>(w)) {
        return RelayFrameInPlace{.is_data = true, .ciphertext_bytes = w.payload_bytes()};
    }
    if (Walk w(message); check_frame<Ack>(w)) return RelayFrameInPlace{.is_data = false};
    return std::nullopt;
}

}  // namespace brimwick

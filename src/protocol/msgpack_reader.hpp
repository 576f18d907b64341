// A cursor over one message's bytes that reads MessagePack value headers and skips
// whole values. Every read is checked against the bytes that remain; skipping is a
// loop over an explicit stack, so a hostile message cannot drive recursion, and
// containers are refused at the nesting limit. Internal to the codec.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "protocol/codec.hpp"
#include "protocol/wire_layout.hpp"

namespace brimwick::wire {

// Entering a container at this level or deeper is refused. The frame body is level 1.
inline constexpr unsigned kMaxDepth = 1024;

enum class Type : uint8_t { Nil, Bool, Uint, Int, Float, Str, Bin, Ext, Array, Map };

// What a value's leading bytes say. Scalars are read whole; for Str, Bin and Ext the
// payload still follows, for Array and Map the elements.
struct Header {
    Type type;
    // Uint: the value. Int (a signed form): the value as two's complement. Bool: 0 or 1.
    // Str, Bin, Ext: payload length. Array: element count. Map: entry count.
    uint64_t value;

    int64_t as_signed() const { return static_cast<int64_t>(value); }
};

class Reader {
  public:
    explicit Reader(std::span<const uint8_t> bytes)
        : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
    DecodeErrorKind error() const { return error_; }

    // Records the error and returns false, so callers can `return r.fail(...)`.
    bool fail(DecodeErrorKind kind) {
        error_ = kind;
        return false;
    }

    // The one-byte forms (fixints, fixstr, fixarray, fixmap) make up nearly every
    // header of a real frame, so they are decoded inline and the rest out of line.
    bool header(Header& h) {
        if (pos_ == end_) return fail(DecodeErrorKind::Truncated);
        const uint8_t m = *pos_;
        if (m < marker::kFixmap) return consume_marker(h, Type::Uint, m);
        if (m < marker::kFixarray) return consume_marker(h, Type::Map, m & 0x0fu);
        if (m < marker::kFixstr) return consume_marker(h, Type::Array, m & 0x0fu);
        if (m < marker::kNil) return consume_marker(h, Type::Str, m & 0x1fu);
        if (m >= marker::kNegativeFixint)
            return consume_marker(h, Type::Int,
                                  static_cast<uint64_t>(int64_t{static_cast<int8_t>(m)}));
        ++pos_;
        return wide_header(h, m);
    }

    // Fast path for the N elements of a byte array when each is a positive fixint or
    // a uint8, the forms encoders write. Branch-free, since the two forms alternate
    // unpredictably in random bytes. False, consuming nothing, when an element has
    // another form or fewer than 2N bytes remain (the caller then reads one by one).
    template <size_t N>
    bool small_bytes(std::array<uint8_t, N>& out) {
        if (remaining() < 2 * N) return false;
        // Each step advances at most two bytes, so every read stays below pos_ + 2N.
        const uint8_t* p = pos_;
        bool ok = true;
        for (size_t i = 0; i < N; ++i) {
            const uint8_t m = p[0];
            const bool wide = m == marker::kUint8;
            ok &= (m < marker::kFixmap) | wide;
            out[i] = wide ? p[1] : m;
            p += 1 + static_cast<size_t>(wide);
        }
        if (!ok) return false;
        pos_ = p;
        return true;
    }

    // One element of a byte array in the two common forms; false, consuming nothing,
    // for any other form.
    bool small_byte(uint8_t& out) {
        if (pos_ == end_) return false;
        if (*pos_ < marker::kFixmap) {
            out = *pos_++;
            return true;
        }
        if (*pos_ == marker::kUint8 && end_ - pos_ >= 2) {
            out = pos_[1];
            pos_ += 2;
            return true;
        }
        return false;
    }

    // Consumes `n` payload bytes and points `data` at them.
    bool take(uint64_t n, const uint8_t*& data) {
        if (n > remaining()) return fail(DecodeErrorKind::Truncated);
        data = pos_;
        pos_ += n;
        return true;
    }

    bool skip(uint64_t n) {
        const uint8_t* ignored;
        return take(n, ignored);
    }

    // Every element takes at least one byte, so a count beyond what remains can only
    // be a truncated message; checking first keeps a hostile count from sizing
    // anything.
    bool check_count(uint64_t elements) {
        return elements <= remaining() || fail(DecodeErrorKind::Truncated);
    }

    // Consumes the rest of the value whose header is `h`: its payload, or all its
    // elements. `level` is the level `h` occupies if it is a container.
    bool skip_rest(const Header& h, unsigned level) {
        if (h.type == Type::Str || h.type == Type::Bin || h.type == Type::Ext) return skip(h.value);
        if (h.type != Type::Array && h.type != Type::Map) return true;

        // Values still to skip in each open container, innermost in `pending`.
        uint64_t outer[kMaxDepth];
        unsigned depth = 0;  // containers open beyond the first
        uint64_t pending = 0;
        if (!enter(h, level, pending)) return false;
        for (;;) {
            if (pending == 0) {
                if (depth == 0) return true;
                pending = outer[--depth];
                continue;
            }
            --pending;
            Header e;
            if (!header(e)) return false;
            if (e.type == Type::Str || e.type == Type::Bin || e.type == Type::Ext) {
                if (!skip(e.value)) return false;
            } else if (e.type == Type::Array || e.type == Type::Map) {
                uint64_t inner = 0;
                if (!enter(e, level + depth + 1, inner)) return false;
                outer[depth++] = pending;
                pending = inner;
            }
        }
    }

    bool skip_value(unsigned level) {
        Header h;
        return header(h) && skip_rest(h, level);
    }

  private:
    bool consume_marker(Header& h, Type type, uint64_t value) {
        ++pos_;
        return set(h, type, value);
    }

    // Every marker from 0xc0 to 0xdf; the marker byte is already consumed.
    [[gnu::noinline]] bool wide_header(Header& h, uint8_t m) {
        switch (m) {
            case marker::kNil:
                return set(h, Type::Nil, 0);
            case marker::kFalse:
                return set(h, Type::Bool, 0);
            case marker::kTrue:
                return set(h, Type::Bool, 1);
            case marker::kBin8:
                return sized<1>(h, Type::Bin);
            case marker::kBin16:
                return sized<2>(h, Type::Bin);
            case marker::kBin32:
                return sized<4>(h, Type::Bin);
            case marker::kExt8:
                return sized<1>(h, Type::Ext) && skip(1);
            case marker::kExt16:
                return sized<2>(h, Type::Ext) && skip(1);
            case marker::kExt32:
                return sized<4>(h, Type::Ext) && skip(1);
            case marker::kFloat32:
                return skip(4) && set(h, Type::Float, 0);
            case marker::kFloat64:
                return skip(8) && set(h, Type::Float, 0);
            case marker::kUint8:
                return sized<1>(h, Type::Uint);
            case marker::kUint16:
                return sized<2>(h, Type::Uint);
            case marker::kUint32:
                return sized<4>(h, Type::Uint);
            case marker::kUint64:
                return sized<8>(h, Type::Uint);
            case marker::kInt8:
                return signed_int<int8_t>(h);
            case marker::kInt16:
                return signed_int<int16_t>(h);
            case marker::kInt32:
                return signed_int<int32_t>(h);
            case marker::kInt64:
                return signed_int<int64_t>(h);
            // fixext: a type byte, then a payload of fixed length.
            case marker::kFixext1:
                return skip(1) && set(h, Type::Ext, 1);
            case marker::kFixext2:
                return skip(1) && set(h, Type::Ext, 2);
            case marker::kFixext4:
                return skip(1) && set(h, Type::Ext, 4);
            case marker::kFixext8:
                return skip(1) && set(h, Type::Ext, 8);
            case marker::kFixext16:
                return skip(1) && set(h, Type::Ext, 16);
            case marker::kStr8:
                return sized<1>(h, Type::Str);
            case marker::kStr16:
                return sized<2>(h, Type::Str);
            case marker::kStr32:
                return sized<4>(h, Type::Str);
            case marker::kArray16:
                return sized<2>(h, Type::Array);
            case marker::kArray32:
                return sized<4>(h, Type::Array);
            case marker::kMap16:
                return sized<2>(h, Type::Map);
            case marker::kMap32:
                return sized<4>(h, Type::Map);
            default:
                return fail(DecodeErrorKind::WrongType);  // 0xc1, never a value
        }
    }

    static bool set(Header& h, Type type, uint64_t value) {
        h.type = type;
        h.value = value;
        return true;
    }

    template <int Width>
    bool big_endian(uint64_t& value) {
        if (remaining() < Width) return fail(DecodeErrorKind::Truncated);
        uint64_t v = 0;
        for (int i = 0; i < Width; ++i) v = (v << 8) | pos_[i];
        pos_ += Width;
        value = v;
        return true;
    }

    template <int Width>
    bool sized(Header& h, Type type) {
        h.type = type;
        return big_endian<Width>(h.value);
    }

    template <typename Signed>
    bool signed_int(Header& h) {
        uint64_t raw;
        if (!big_endian<sizeof(Signed)>(raw)) return false;
        // Narrow to the form's width, then sign-extend to 64 bits.
        const auto narrow = static_cast<Signed>(static_cast<std::make_unsigned_t<Signed>>(raw));
        return set(h, Type::Int, static_cast<uint64_t>(int64_t{narrow}));
    }

    // Opens the container `h` at `level`: its element count becomes `pending`.
    bool enter(const Header& h, unsigned level, uint64_t& pending) {
        if (level >= kMaxDepth) return fail(DecodeErrorKind::TooDeep);
        pending = h.type == Type::Map ? 2 * h.value : h.value;
        return check_count(pending);
    }

    const uint8_t* pos_;
    const uint8_t* end_;
    DecodeErrorKind error_ = DecodeErrorKind::Truncated;
};

}  // namespace brimwick::wire

// The MessagePack forms the encoder writes, always the shortest header, over a sink
// that either counts bytes or appends them. Running the same code over both sinks is
// what lets the encoder reserve the exact size first and never patch a length.
// Internal to the codec.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "protocol/wire_layout.hpp"

namespace brimwick::wire {

// A name encoded ahead of time, fixstr header included, in a fixed-size slot: writing
// it is one copy of constant size, whatever the name's length.
struct EncodedName {
    static constexpr size_t kSlot = 32;
    std::array<uint8_t, kSlot> bytes{};
    uint8_t size = 0;
};

constexpr EncodedName encode_name(std::string_view name) {
    EncodedName out;
    // Every wire name is short; a longer one would need a wider header.
    if (name.size() >= EncodedName::kSlot) throw "wire names must fit a fixstr";
    out.bytes[0] = static_cast<uint8_t>(marker::kFixstr | name.size());
    for (size_t i = 0; i < name.size(); ++i) out.bytes[i + 1] = static_cast<uint8_t>(name[i]);
    out.size = static_cast<uint8_t>(name.size() + 1);
    return out;
}

template <size_t N>
constexpr std::array<EncodedName, N> encode_names(const std::array<std::string_view, N>& names) {
    std::array<EncodedName, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = encode_name(names[i]);
    return out;
}

// The names the encoder writes, encoded once: variants, enumeration values and each
// body's keys. Whatever checks for the encoder's form compares against these same bytes.
inline constexpr auto kEncodedVariants = encode_names(kVariantNames);

template <typename Enum>
inline constexpr auto kEncodedEnum = encode_names(names_of<Enum>());

template <typename Record>
inline constexpr auto kEncodedKeys = encode_names(field_names<Record>);

class CountingSink {
  public:
    void byte(uint8_t) { ++size_; }
    void bytes(const uint8_t*, size_t n) { size_ += n; }
    void name(const EncodedName& n) { size_ += n.size; }
    template <size_t N>
    void small_uints(const std::array<uint8_t, N>& values) {
        size_ += N;
        for (uint8_t v : values) size_ += v >> 7;
    }
    size_t size() const { return size_; }

  private:
    size_t size_ = 0;
};

// Appends to a vector whose capacity the caller has already reserved. Small writes
// gather in a stage so that headers do not cost a vector append per byte; large
// payloads go straight to the vector in one copy.
class AppendingSink {
  public:
    explicit AppendingSink(std::vector<uint8_t>& out) : out_(out) {}
    AppendingSink(const AppendingSink&) = delete;
    AppendingSink& operator=(const AppendingSink&) = delete;

    void byte(uint8_t b) {
        if (used_ == kStage) flush();
        stage_[used_++] = b;
    }
    void bytes(const uint8_t* data, size_t n) {
        if (n <= kStage - used_) {
            if (n != 0) std::memcpy(stage_.data() + used_, data, n);
            used_ += n;
            return;
        }
        flush();
        out_.insert(out_.end(), data, data + n);
    }
    void name(const EncodedName& n) {
        if (kStage - used_ < EncodedName::kSlot) flush();
        std::memcpy(stage_.data() + used_, n.bytes.data(), EncodedName::kSlot);
        used_ += n.size;
    }
    // Each value as a positive fixint or a uint8, written branch-free: the two forms
    // alternate unpredictably in random bytes.
    template <size_t N>
    void small_uints(const std::array<uint8_t, N>& values) {
        static_assert(2 * N <= kStage);
        if (kStage - used_ < 2 * N) flush();
        uint8_t* p = stage_.data() + used_;
        for (uint8_t v : values) {
            const bool wide = v >= 0x80;
            p[0] = wide ? marker::kUint8 : v;
            p[1] = v;
            p += 1 + static_cast<size_t>(wide);
        }
        used_ = static_cast<size_t>(p - stage_.data());
    }
    void flush() {
        out_.insert(out_.end(), stage_.data(), stage_.data() + used_);
        used_ = 0;
    }

  private:
    static constexpr size_t kStage = 256;
    std::vector<uint8_t>& out_;
    std::array<uint8_t, kStage> stage_;
    size_t used_ = 0;
};

template <typename Sink>
class Writer {
  public:
    explicit Writer(Sink& sink) : sink_(sink) {}

    void name(const EncodedName& n) { sink_.name(n); }
    void nil() { sink_.byte(marker::kNil); }
    void boolean(bool value) { sink_.byte(value ? marker::kTrue : marker::kFalse); }

    void unsigned_int(uint64_t value) {
        if (value < 0x80)
            sink_.byte(static_cast<uint8_t>(value));
        else if (value <= 0xff)
            sized(marker::kUint8, value, 1);
        else if (value <= 0xffff)
            sized(marker::kUint16, value, 2);
        else if (value <= 0xffffffff)
            sized(marker::kUint32, value, 4);
        else
            sized(marker::kUint64, value, 8);
    }

    void str(std::string_view text) {
        const size_t n = text.size();
        if (n < 32)
            sink_.byte(static_cast<uint8_t>(marker::kFixstr | n));
        else if (n <= 0xff)
            sized(marker::kStr8, n, 1);
        else if (n <= 0xffff)
            sized(marker::kStr16, n, 2);
        else
            sized(marker::kStr32, n, 4);
        sink_.bytes(reinterpret_cast<const uint8_t*>(text.data()), n);
    }

    void bin(const uint8_t* data, size_t n) {
        if (n <= 0xff)
            sized(marker::kBin8, n, 1);
        else if (n <= 0xffff)
            sized(marker::kBin16, n, 2);
        else
            sized(marker::kBin32, n, 4);
        sink_.bytes(data, n);
    }

    void array_header(size_t count) {
        if (count < 16)
            sink_.byte(static_cast<uint8_t>(marker::kFixarray | count));
        else if (count <= 0xffff)
            sized(marker::kArray16, count, 2);
        else
            sized(marker::kArray32, count, 4);
    }

    void map_header(size_t count) {
        if (count < 16)
            sink_.byte(static_cast<uint8_t>(marker::kFixmap | count));
        else if (count <= 0xffff)
            sized(marker::kMap16, count, 2);
        else
            sized(marker::kMap32, count, 4);
    }

    // Fixed-length byte arrays travel as arrays of small integers, not as bin: that is
    // what the peers' encoders produce and expect.
    template <size_t N>
    void byte_array(const std::array<uint8_t, N>& bytes) {
        array_header(N);
        sink_.small_uints(bytes);
    }

  private:
    // A marker followed by `width` big-endian bytes of `value`.
    void sized(uint8_t marker, uint64_t value, int width) {
        uint8_t buf[9];
        buf[0] = marker;
        for (int i = 0; i < width; ++i)
            buf[1 + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
        sink_.bytes(buf, static_cast<size_t>(width) + 1);
    }

    Sink& sink_;
};

}  // namespace brimwick::wire

// Frame encoder: one deterministic form per frame (see wire_layout.hpp for the
// field tables and msgpack_writer.hpp for the shortest-header rules).
#include <algorithm>
#include <cassert>
#include <tuple>
#include <utility>

#include "protocol/codec.hpp"
#include "protocol/msgpack_writer.hpp"
#include "protocol/wire_layout.hpp"

namespace brimwick {

namespace {

using wire::EncodedName;
using wire::kEncodedEnum;
using wire::kEncodedKeys;
using wire::kEncodedVariants;
using wire::Writer;

template <typename Sink>
void write_value(Writer<Sink>& w, const std::string& text) {
    w.str(text);
}

template <typename Sink, typename Enum>
requires std::is_enum_v<Enum>
void write_value(Writer<Sink>& w, Enum value) {
    w.name(kEncodedEnum<Enum>[static_cast<size_t>(value)]);
}

template <typename Sink>
void write_value(Writer<Sink>& w, uint64_t value) {
    w.unsigned_int(value);
}

template <typename Sink>
void write_value(Writer<Sink>& w, bool value) {
    w.boolean(value);
}

template <typename Sink, size_t N>
void write_value(Writer<Sink>& w, const std::array<uint8_t, N>& bytes) {
    w.byte_array(bytes);
}

template <typename Sink>
void write_value(Writer<Sink>& w, const std::optional<Bytes32>& bytes) {
    if (bytes)
        w.byte_array(*bytes);
    else
        w.nil();
}

template <typename Sink>
void write_value(Writer<Sink>& w, const std::vector<uint8_t>& bytes) {
    // An empty payload is an empty array rather than an empty bin, as the peers write it.
    if (bytes.empty())
        w.array_header(0);
    else
        w.bin(bytes.data(), bytes.size());
}

template <typename Sink>
void write_value(Writer<Sink>& w, const std::optional<ErrorCode>& code) {
    // Only reached when present; an absent code loses its key too (see is_written).
    w.name(kEncodedEnum<ErrorCode>[static_cast<size_t>(*code)]);
}

// Every field is written, absent optional byte arrays as nil, except an absent
// `code` of `error`: its key goes too, so the map counts one entry fewer.
template <typename Value>
bool is_written(const Value&) {
    return true;
}
inline bool is_written(const std::optional<ErrorCode>& code) {
    return code.has_value();
}

template <typename Sink, typename Record, size_t... I>
void write_body(Writer<Sink>& w, const Record& record, std::index_sequence<I...>) {
    constexpr const auto& fields = wire::Body<Record>::fields;
    const size_t written =
        (size_t{0} + ... + (is_written(record.*std::get<I>(fields).member) ? 1 : 0));
    w.map_header(written);
    auto write_field = [&](const EncodedName& key, const auto& value) {
        if (!is_written(value)) return;
        w.name(key);
        write_value(w, value);
    };
    (write_field(kEncodedKeys<Record>[I], record.*std::get<I>(fields).member), ...);
}

template <typename Sink, typename Record>
void write_body(Writer<Sink>& w, const Record& record) {
    write_body(w, record, std::make_index_sequence<wire::field_count<Record>>{});
}

template <typename Sink>
void write_frame(Sink& sink, const OuterFrame& frame) {
    Writer<Sink> w(sink);
    const EncodedName& name = kEncodedVariants[frame.index()];
    std::visit(
        [&](const auto& record) {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (wire::has_body<Record>) {
                w.map_header(1);
                w.name(name);
                write_body(w, record);
            } else {
                w.name(name);
            }
        },
        frame);
}

}  // namespace

size_t encoded_size(const OuterFrame& frame) {
    wire::CountingSink counter;
    write_frame(counter, frame);
    return counter.size();
}

void encode_frame(const OuterFrame& frame, std::vector<uint8_t>& out) {
    encode_frame(frame, encoded_size(frame), out);
}

void encode_frame(const OuterFrame& frame, size_t size, std::vector<uint8_t>& out) {
    const size_t start = out.size();
    if (out.capacity() - start < size) {
        // Exact for a fresh buffer; geometric for a caller that appends many frames.
        out.reserve(std::max(start + size, 2 * out.capacity()));
    }
    wire::AppendingSink sink(out);
    write_frame(sink, frame);
    sink.flush();
    assert(out.size() == start + size);
}

std::vector<uint8_t> encode_frame(const OuterFrame& frame) {
    std::vector<uint8_t> out;
    encode_frame(frame, out);
    return out;
}

}  // namespace brimwick

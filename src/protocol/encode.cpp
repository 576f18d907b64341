// Frame encoder: one deterministic form per frame (see wire_layout.hpp for the
// field tables and msgpack_writer.hpp for the shortest-header rules).
#include <algorithm>
#include <cassert>
#include <utility>

#include "protocol/codec.hpp"
#include "protocol/msgpack_writer.hpp"
#include "protocol/wire_layout.hpp"

namespace brimwick {

namespace {

using wire::Writer;

template <typename Sink>
void write_value(Writer<Sink>& w, const std::string& text) {
    w.str(text);
}

template <typename Sink, typename Enum>
    requires std::is_enum_v<Enum>
void write_value(Writer<Sink>& w, Enum value) {
    w.str(wire_name(value));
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
    if (bytes) w.byte_array(*bytes);
    else w.nil();
}

template <typename Sink>
void write_value(Writer<Sink>& w, const std::vector<uint8_t>& bytes) {
    // An empty payload is an empty array rather than an empty bin, as the peers write it.
    if (bytes.empty()) w.array_header(0);
    else w.bin(bytes.data(), bytes.size());
}

template <typename Sink>
void write_value(Writer<Sink>& w, const std::optional<ErrorCode>& code) {
    // Only reached when present; an absent code loses its key too (see is_written).
    w.str(wire_name(*code));
}

// Every field is written, absent optional byte arrays as nil, except an absent
// `code` of `error`: its key goes too, so the map counts one entry fewer.
template <typename Value>
bool is_written(const Value&) {
    return true;
}
inline bool is_written(const std::optional<ErrorCode>& code) { return code.has_value(); }

template <typename Sink, typename Record>
void write_body(Writer<Sink>& w, const Record& record) {
    std::apply(
        [&](const auto&... field) {
            const size_t written = (size_t{0} + ... + (is_written(record.*field.member) ? 1 : 0));
            w.map_header(written);
            auto write_field = [&](const auto& f) {
                if (!is_written(record.*f.member)) return;
                w.str(f.name);
                write_value(w, record.*f.member);
            };
            (write_field(field), ...);
        },
        wire::Body<Record>::fields);
}

template <typename Sink>
void write_frame(Sink& sink, const OuterFrame& frame) {
    Writer<Sink> w(sink);
    const std::string_view name = kVariantNames[frame.index()];
    std::visit(
        [&](const auto& record) {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (wire::has_body<Record>) {
                w.map_header(1);
                w.str(name);
                write_body(w, record);
            } else {
                w.str(name);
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
    const size_t start = out.size();
    const size_t size = encoded_size(frame);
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

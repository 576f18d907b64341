#include "client/ws_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/frame_reader.hpp"
#include "websocket/frame_writer.hpp"

namespace brimwick {
namespace {

using ws::Opcode;

constexpr MaskKey kKey{0x1f, 0x2e, 0x3d, 0x4c};

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Distinct bytes, so a payload masked at the wrong offset or cut short shows.
std::vector<uint8_t> counting(std::size_t size) {
    std::vector<uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return out;
}

// What the server's own reader makes of client bytes: each message, in order.
struct Read {
    ws::MessageKind kind;
    std::vector<uint8_t> payload;
    std::optional<uint16_t> close_code;
};

std::vector<Read> read_as_server(std::vector<uint8_t> wire) {
    ws::FrameReader reader(std::size_t{1} << 20);
    reader.feed(wire);
    std::vector<Read> out;
    for (;;) {
        auto next = reader.next();
        if (!next) {
            ADD_FAILURE() << "the server refused the frame: " << next.error().what;
            return out;
        }
        if (!next->has_value()) return out;
        const ws::Message& m = **next;
        if (m.kind == ws::MessageKind::Fragment) continue;
        out.push_back({m.kind, {m.payload.begin(), m.payload.end()}, m.close_code});
    }
}

// Each length form, at both ends of its range: the server's reader unmasks exactly
// the bytes that were masked, and the header used the shortest form.
TEST(WsFrames, MaskedFramesReadBackThroughTheServersReader) {
    const struct {
        std::size_t size;
        uint8_t length_field;
    } cases[] = {{0, 0}, {13, 13}, {125, 125}, {126, 126}, {65535, 126}, {65536, 127}, {300000, 127}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::vector<uint8_t> payload = counting(c.size);
        const std::vector<uint8_t> wire = masked_frame(Opcode::Binary, payload, kKey);
        ASSERT_EQ(wire.size(), masked_header_size(c.size) + c.size);
        EXPECT_EQ(wire[1], 0x80 | c.length_field);
        const auto read = read_as_server(wire);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].kind, ws::MessageKind::Binary);
        EXPECT_EQ(read[0].payload, payload);
    }
}

// Frames appended one after another to the same buffer, as a tool batches its writes:
// a fragmented message, a Ping between its pieces, then a Close with code and reason.
TEST(WsFrames, AppendedFramesFormOneStream) {
    const std::vector<uint8_t> first = counting(200), second = counting(70000);
    std::vector<uint8_t> wire;
    append_masked_frame(wire, Opcode::Binary, first, kKey, false);
    append_masked_frame(wire, Opcode::Ping, bytes_of("hb"), MaskKey{1, 2, 3, 4});
    append_masked_frame(wire, Opcode::Continuation, second, MaskKey{9, 8, 7, 6});
    append_masked_frame(wire, Opcode::Close, close_payload(1000, "bye"), kKey);

    const auto read = read_as_server(wire);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].kind, ws::MessageKind::Ping);
    EXPECT_EQ(read[0].payload, std::vector<uint8_t>({'h', 'b'}));
    std::vector<uint8_t> whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    EXPECT_EQ(read[1].kind, ws::MessageKind::Binary);
    EXPECT_EQ(read[1].payload, whole);
    EXPECT_EQ(read[2].kind, ws::MessageKind::Close);
    EXPECT_EQ(read[2].close_code, 1000);
}

// The header alone, for peers that send half a frame on purpose.
TEST(WsFrames, HeaderWithoutItsPayload) {
    std::array<uint8_t, kMaxMaskedHeaderSize> header{};
    const std::size_t n = write_masked_header(header, Opcode::Binary, 4096, MaskKey{1, 2, 3, 4});
    EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.begin() + n),
              std::vector<uint8_t>({0x82, 0xfe, 0x10, 0x00, 1, 2, 3, 4}));
    EXPECT_EQ(write_masked_header(header, Opcode::Binary, std::size_t{1} << 32, kKey), kMaxMaskedHeaderSize);
    EXPECT_EQ(header[0], 0x82);
    EXPECT_EQ(header[1], 0xff);
    EXPECT_EQ(header[5], 1);  // 2^32, big-endian
}

std::vector<uint8_t> server_frame(Opcode opcode, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    ws::append_frame(out, opcode, payload);
    return out;
}

// The server's writer in every length form, several frames to a buffer: each is
// found whole, and `size` is where the next one begins.
TEST(WsFrames, ParsesWhatTheServerWrites) {
    const std::vector<uint8_t> small = counting(5), medium = counting(126), large = counting(65536);
    std::vector<uint8_t> wire = server_frame(Opcode::Binary, small);
    for (auto& part : {server_frame(Opcode::Binary, medium), server_frame(Opcode::Binary, large),
                       server_frame(Opcode::Ping, bytes_of("p"))}) {
        wire.insert(wire.end(), part.begin(), part.end());
    }
    ws::append_close(wire, 1013, "slow_consumer retryable");

    std::span<const uint8_t> rest(wire);
    std::vector<ServerFrame> frames;
    while (!rest.empty()) {
        auto parsed = parse_server_frame(rest);
        ASSERT_TRUE(parsed) << parsed.error().what;
        ASSERT_TRUE(parsed->has_value()) << "stuck with " << rest.size() << " bytes left";
        frames.push_back(**parsed);
        rest = rest.subspan(frames.back().size);
    }
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_TRUE(std::ranges::equal(frames[0].payload, small));
    EXPECT_TRUE(std::ranges::equal(frames[1].payload, medium));
    EXPECT_TRUE(std::ranges::equal(frames[2].payload, large));
    EXPECT_EQ(frames[3].opcode, Opcode::Ping);
    EXPECT_EQ(frames[4].opcode, Opcode::Close);
    EXPECT_EQ(close_code_of(frames[4].payload), 1013);
    EXPECT_EQ(std::string(frames[4].payload.begin() + 2, frames[4].payload.end()), "slow_consumer retryable");
    EXPECT_EQ(close_code_of({}), std::nullopt);
}

// A frame cut anywhere is not there yet; the whole of it is, with nothing beyond it
// taken for part of it.
TEST(WsFrames, AFrameCutShortWaitsForTheRest) {
    for (std::size_t size : {std::size_t{3}, std::size_t{300}, std::size_t{70000}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> wire = server_frame(Opcode::Binary, counting(size));
        const std::size_t whole = wire.size();
        for (std::size_t cut = 0; cut < whole; cut += cut < 16 ? 1 : 997) {
            auto parsed = parse_server_frame(std::span<const uint8_t>(wire).first(cut));
            ASSERT_TRUE(parsed) << "cut at " << cut;
            EXPECT_FALSE(parsed->has_value()) << "cut at " << cut;
        }
        wire.push_back(0x82);  // the start of the next frame
        auto parsed = parse_server_frame(wire);
        ASSERT_TRUE(parsed && parsed->has_value());
        EXPECT_EQ((*parsed)->size, whole);
        EXPECT_EQ((*parsed)->payload.size(), size);
    }
}

// Headers no server may send are refused from the header alone, before a bogus
// length would have the reader wait for bytes that never come.
TEST(WsFrames, MalformedServerHeadersAreRefused) {
    const struct {
        const char* name;
        std::vector<uint8_t> header;
    } cases[] = {
        {"masked", {0x82, 0x81, 1, 2, 3, 4}},
        {"reserved bit", {0xc2, 0x01}},
        {"unknown opcode", {0x83, 0x00}},
        {"16-bit form for a short length", {0x82, 0x7e, 0x00, 0x7d}},
        {"64-bit form for a 16-bit length", {0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0xff, 0xff}},
        {"64-bit length with the top bit set", {0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"fragmented Ping", {0x09, 0x00}},
        {"Close over 125 bytes", {0x88, 0x7e, 0x00, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_server_frame(c.header);
        ASSERT_FALSE(parsed);
        EXPECT_FALSE(parsed.error().what.empty());
    }
}

}  // namespace
}  // namespace brimwick

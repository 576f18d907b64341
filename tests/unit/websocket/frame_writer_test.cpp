/*
 * Tests the frame writer by checking exact header and close-frame bytes, and by reading every
 * written frame back through FrameReader. The reader takes client frames, so read_back first turns
 * a server frame into a masked client frame. It then expects exactly one message, with no bytes
 * left over. The cases cover the edges of each length form, close frames with and without a code,
 * and cutting long close reasons to whole UTF-8 characters.
 */
#include "websocket/frame_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unit/protocol/hex.hpp"
#include "websocket/frame_reader.hpp"

namespace brimwick::ws {
namespace {

using brimwick::test::hex;
using brimwick::test::to_hex;

// Views the string's bytes as unsigned without copying, so the span is only valid while the
// string's data lives.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The same frame as a client would send it: mask bit set, a key after the length,
// payload XORed with it. Lets the reader check what the writer produced.
std::vector<uint8_t> as_client_frame(std::vector<uint8_t> server_frame) {
    static constexpr std::array<uint8_t, 4> kKey{0x12, 0xab, 0x00, 0xff};
    // The low seven bits pick the length form: 126 means two extended length bytes follow, 127
    // means eight, and any other value is the length itself. For example, 0x7e gives a 4-byte
    // header.
    const uint8_t short_length = server_frame.at(1) & 0x7F;
    const std::size_t header = 2 + (short_length == 126 ? 2 : short_length == 127 ? 8 : 0);
    server_frame[1] |= 0x80;
    // The key goes between the length and the payload, so payload bytes start at header + 4 and
    // are XORed with the key cycling from its first byte.
    server_frame.insert(server_frame.begin() + static_cast<std::ptrdiff_t>(header), kKey.begin(),
                        kKey.end());
    for (std::size_t i = header + 4; i < server_frame.size(); ++i)
        server_frame[i] ^= kKey[(i - header - 4) % 4];
    return server_frame;
}

// Reads back the one message a written frame holds, with its payload copied out.
struct ReadBack {
    MessageKind kind;
    std::vector<uint8_t> payload;
    std::optional<uint16_t> close_code;
    std::string close_reason;
};

ReadBack read_back(const std::vector<uint8_t>& server_frame) {
    auto wire = as_client_frame(server_frame);
    // A 1 MiB limit leaves room for the largest 65536-byte case.
    FrameReader reader(std::size_t{1} << 20);
    reader.feed(wire);
    auto next = reader.next();
    // An error means the reader refused the bytes. An empty result further down means it found no
    // complete frame.
    if (!next) {
        ADD_FAILURE() << "the reader refuses the frame: " << next.error().what;
        return {};
    }
    if (!*next) {
        ADD_FAILURE() << "the reader finds no whole frame";
        return {};
    }
    const Message& m = **next;
    ReadBack out{
        m.kind, {m.payload.begin(), m.payload.end()}, m.close_code, std::string(m.close_reason)};
    // A second read must succeed with nothing, showing that the frame used every byte.
    auto after = reader.next();
    EXPECT_TRUE(after && !*after) << "bytes left after the frame";
    return out;
}

TEST(FrameWriter, HeadersUseTheShortestLengthForm) {
    struct Case {
        std::size_t length;
        Opcode opcode;
        const char* header;
    };
    // The first byte is FIN plus the opcode. 125 is the last length held in one byte; 126 up to
    // 65535 use 0x7e plus two big-endian bytes; 65536 switches to 0x7f plus eight bytes (00 00 00
    // 00 00 01 00 00).
    const Case cases[] = {
        {0, Opcode::Binary, "82 00"},
        {125, Opcode::Binary, "82 7d"},
        {126, Opcode::Text, "81 7e 00 7e"},
        {65535, Opcode::Binary, "82 7e ff ff"},
        {65536, Opcode::Binary, "82 7f 00 00 00 00 00 01 00 00"},
        {0, Opcode::Ping, "89 00"},
        {3, Opcode::Pong, "8a 03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> out{0xAA};  // headers are appended after what is already there
        append_frame_header(out, c.opcode, c.length);
        EXPECT_EQ(to_hex(out), "aa " + std::string(c.header));
    }
}

TEST(FrameWriter, WholeFramesReadBackUnchangedAtEachLengthForm) {
    for (std::size_t length : {0, 1, 125, 126, 65535, 65536}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> payload(length);
        // Multiplying by 7 and truncating gives varying bytes, so a dropped or shifted byte
        // changes the comparison.
        for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(i * 7);
        std::vector<uint8_t> out;
        append_frame(out, Opcode::Binary, payload);
        const auto got = read_back(out);
        EXPECT_EQ(got.kind, MessageKind::Binary);
        EXPECT_TRUE(got.payload == payload);
    }
    std::vector<uint8_t> out;
    append_frame(out, Opcode::Text, bytes_of("hi"));
    EXPECT_EQ(out, hex("81 02 'hi'"));
}

TEST(FrameWriter, CloseFrames) {
    struct Case {
        const char* what;
        std::optional<uint16_t> code;
        std::string_view reason;
        const char* bytes;
    };
    // The close payload is the code in big-endian form followed by the reason. For example, 1000
    // gives 03 e8 and 1001 gives 03 e9. Without a code, the reason is not written at all.
    const Case cases[] = {
        {"no code: empty payload", std::nullopt, "", "88 00"},
        {"no code: a reason alone cannot be sent", std::nullopt, "ignored", "88 00"},
        {"code only", 1000, "", "88 02 03 e8"},
        {"code and reason", 1001, "bye", "88 05 03 e9 'bye'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out;
        append_close(out, c.code, c.reason);
        EXPECT_EQ(out, hex(c.bytes));
        const auto got = read_back(out);
        EXPECT_EQ(got.kind, MessageKind::Close);
        EXPECT_EQ(got.close_code, c.code);
        EXPECT_EQ(got.close_reason, c.code ? c.reason : "");
    }
}

TEST(FrameWriter, ALongCloseReasonIsCutAtACharacterBoundary) {
    const auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        const char* what;
        std::string reason;
        std::size_t kept;  // of the reason's bytes; 123 fit beside the code
    };
    // Cuts never split a character. 70 two-byte characters keep 61 whole ones, 122 bytes. "a" plus
    // 40 euro signs keeps 121. 45 three-byte characters fit exactly in 135 minus 12, that is 123.
    // 40 four-byte characters keep 30, 120 bytes.
    const Case cases[] = {
        {"ASCII, exactly what fits", std::string(123, 'a'), 123},
        {"ASCII, one byte more", std::string(124, 'a'), 123},
        {"two-byte characters", repeat("\xc3\xa9", 70), 122},
        {"three-byte characters after one ASCII byte", "a" + repeat("\xe2\x82\xac", 50), 121},
        {"three-byte characters ending exactly at the limit", repeat("\xe2\x82\xac", 45), 123},
        {"four-byte characters", repeat("\xf0\x9f\x98\x80", 40), 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out;
        append_close(out, 1011, c.reason);
        ASSERT_EQ(out.size(), 2 + 2 + c.kept);
        // A code and a reason of at most 123 bytes come to at most 125, so the length stays in the
        // single byte.
        EXPECT_EQ(out[1], 2 + c.kept);
        EXPECT_EQ(std::string(out.begin() + 4, out.end()), c.reason.substr(0, c.kept));
        const auto got = read_back(out);
        EXPECT_EQ(got.close_code, 1011);
        EXPECT_EQ(got.close_reason, c.reason.substr(0, c.kept));
    }
}

}  // namespace
}  // namespace brimwick::ws

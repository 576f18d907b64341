/*
 * Tests the frame codec, which encodes OuterFrame variants as MessagePack and decodes them back.
 * Bytes are written as hex pairs with quoted text, in the notation test::hex reads. Fixed examples
 * are checked in both directions byte for byte; every strict prefix must fail as Truncated and
 * trailing bytes must be ignored. Hand-written cases pin how lenient decoding is and which
 * DecodeErrorKind each malformed input yields. Nesting tests fix the depth limit and show it holds
 * against very deep input; encoder tests cover shortest headers, appending and a round trip over
 * every variant.
 */
#include "protocol/codec.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "unit/protocol/hex.hpp"

namespace brimwick {
namespace {

using test::hex;
using test::to_hex;

// Fills the 32 bytes with first, first + 1, and so on; the uint8_t cast wraps, so 0xf0 gives f0 to
// ff followed by 00 to 0f.
Bytes32 counting_bytes(uint8_t first) {
    Bytes32 b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// A join with all optional byte arrays absent and the defaults for the rest.
Join minimal_join() {
    // The optional byte arrays stay absent and the other fields keep their defaults; several
    // accepted cases expect a join that omits fields to decode to exactly this value.
    Join j;
    j.room_id = "r1";
    j.role = Role::Cli;
    j.device_pubkey = counting_bytes(0x00);
    return j;
}

// All fields are set. pairing_token_proof and relay_admission start at 0x80 and 0xe0, so every
// element needs the two-byte cc form, while connection_salt stays below 0x80 and uses one-byte
// fixints.
Join full_join() {
    Join j;
    j.room_id = "room-42";
    j.role = Role::App;
    j.device_pubkey = counting_bytes(0x70);  // straddles 0x7f/0x80: both element widths
    j.pairing_token_proof = counting_bytes(0x80);
    j.relay_admission = counting_bytes(0xe0);
    j.connection_salt = counting_bytes(0x01);
    j.supports_join_accepted = true;
    j.app_join_intent = AppJoinIntent::Takeover;
    return j;
}

// The 12-element nonce has only 0xff above 0x7f, so only that element takes the cc form in the
// encoding.
Data sample_data(std::vector<uint8_t> ciphertext = {0xde, 0xad, 0x01}) {
    return Data{"r1",
                Direction::AppToCli,
                7,
                {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0a, 0xff},
                std::move(ciphertext)};
}

// 32 integer elements 0x00..0x1f, all positive fixints.
constexpr const char* kPubkey00 =
    "dc 00 20 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"
    " 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f";

struct Example {
    const char* what;
    OuterFrame frame;
    std::string bytes;
};

// Each example pairs a frame with its exact encoding. A variant with fields encodes as a one-entry
// map from its name to a map of its fields in declaration order; a fieldless variant encodes as
// its bare name. Absent optionals are nil, fixed byte arrays are integer arrays, and ciphertext is
// bin, or an empty array when it is empty.
std::vector<Example> examples() {
    return {
        {"peer_left", PeerLeft{Role::App},
         "81 a9 70 65 65 72 5f 6c 65 66 74 81 a4 72 6f 6c 65 a3 61 70 70"},
        {"ack", Ack{"r1", Direction::CliToApp, 300},
         "81 a3 61 63 6b 83 a7 72 6f 6f 6d 5f 69 64 a2 72 31 a9 64 69 72 65 63 74 69 6f 6e aa 63 "
         "6c 69 5f 74 6f 5f 61 70 70 a3 73 65 71 cd 01 2c"},
        {"data", sample_data(),
         "81 a4 64 61 74 61 85 a7 72 6f 6f 6d 5f 69 64 a2 72 31 a9 64 69 72 65 63 74 69 6f 6e aa "
         "61 70 70 5f 74 6f 5f 63 6c 69 a3 73 65 71 07 a5 6e 6f 6e 63 65 9c 00 01 02 03 04 05 06 "
         "07 08 09 0a cc ff aa 63 69 70 68 65 72 74 65 78 74 c4 03 de ad 01"},
        {"data, empty ciphertext", sample_data({}),
         "81 a4 64 61 74 61 85 a7 72 6f 6f 6d 5f 69 64 a2 72 31 a9 64 69 72 65 63 74 69 6f 6e aa "
         "61 70 70 5f 74 6f 5f 63 6c 69 a3 73 65 71 07 a5 6e 6f 6e 63 65 9c 00 01 02 03 04 05 06 "
         "07 08 09 0a cc ff aa 63 69 70 68 65 72 74 65 78 74 90"},
        {"error with code", Error{"room expired", ErrorCode::RoomExpired},
         "81 a5 65 72 72 6f 72 82 a7 6d 65 73 73 61 67 65 ac 72 6f 6f 6d 20 65 78 70 69 72 65 64 "
         "a4 63 6f 64 65 ac 72 6f 6f 6d 5f 65 78 70 69 72 65 64"},
        {"error without code", Error{"join timed out", std::nullopt},
         "81 a5 65 72 72 6f 72 81 a7 6d 65 73 73 61 67 65 ae 6a 6f 69 6e 20 74 69 6d 65 64 20 6f "
         "75 74"},
        {"join_accepted", JoinAccepted{}, "ad 6a 6f 69 6e 5f 61 63 63 65 70 74 65 64"},
        {"pong", Pong{}, "a4 70 6f 6e 67"},
        {"evicted", Evicted{}, "a7 'evicted'"},
        {"ping", Ping{}, "a4 'ping'"},
        {"join, optionals absent", minimal_join(),
         std::string("81 a4 6a 6f 69 6e 88 a7 72 6f 6f 6d 5f 69 64 a2 'r1' a4 'role' a3 'cli' "
                     "ad 'device_pubkey' ") +
             kPubkey00 +
             " b3 'pairing_token_proof' c0 af 'relay_admission' c0 af 'connection_salt' c0"
             " b6 'supports_join_accepted' c2 af 'app_join_intent' a6 'resume'"},
        {"join, everything present", full_join(),
         "81 a4 'join' 88 a7 'room_id' a7 'room-42' a4 'role' a3 'app'"
         " ad 'device_pubkey' dc 00 20"
         " 70 71 72 73 74 75 76 77 78 79 7a 7b 7c 7d 7e 7f"
         " cc 80 cc 81 cc 82 cc 83 cc 84 cc 85 cc 86 cc 87"
         " cc 88 cc 89 cc 8a cc 8b cc 8c cc 8d cc 8e cc 8f"
         " b3 'pairing_token_proof' dc 00 20"
         " cc 80 cc 81 cc 82 cc 83 cc 84 cc 85 cc 86 cc 87 cc 88 cc 89 cc 8a cc 8b cc 8c cc 8d"
         " cc 8e cc 8f cc 90 cc 91 cc 92 cc 93 cc 94 cc 95 cc 96 cc 97 cc 98 cc 99 cc 9a cc 9b"
         " cc 9c cc 9d cc 9e cc 9f"
         " af 'relay_admission' dc 00 20"
         " cc e0 cc e1 cc e2 cc e3 cc e4 cc e5 cc e6 cc e7 cc e8 cc e9 cc ea cc eb cc ec cc ed"
         " cc ee cc ef cc f0 cc f1 cc f2 cc f3 cc f4 cc f5 cc f6 cc f7 cc f8 cc f9 cc fa cc fb"
         " cc fc cc fd cc fe cc ff"
         " af 'connection_salt' dc 00 20"
         " 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10"
         " 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20"
         " b6 'supports_join_accepted' c3 af 'app_join_intent' a8 'takeover'"},
    };
}

TEST(CodecExamples, EncodeByteForByteAndDecodeBack) {
    for (const Example& ex : examples()) {
        SCOPED_TRACE(ex.what);
        // Comparing hex text gives a readable diff on mismatch. encoded_size must predict the
        // exact byte count without encoding.
        const std::vector<uint8_t> expected = hex(ex.bytes);
        const std::vector<uint8_t> encoded = encode_frame(ex.frame);
        EXPECT_EQ(to_hex(encoded), to_hex(expected));
        EXPECT_EQ(encoded_size(ex.frame), expected.size());

        // Decoding the expected bytes rather than the encoded ones checks the decoder
        // independently of the encoder.
        auto decoded = decode_frame(expected);
        ASSERT_TRUE(decoded) << decoded.error().description();
        EXPECT_EQ(*decoded, ex.frame);
    }
}

TEST(CodecExamples, WorkedExampleLengths) {
    // Lengths stated alongside the examples, as a check on the hex transcription.
    EXPECT_EQ(encode_frame(PeerLeft{Role::App}).size(), 21u);
    EXPECT_EQ(encode_frame(Ack{"r1", Direction::CliToApp, 300}).size(), 45u);
    EXPECT_EQ(encode_frame(sample_data()).size(), 80u);
    EXPECT_EQ(encode_frame(Error{"room expired", ErrorCode::RoomExpired}).size(), 47u);
    EXPECT_EQ(encode_frame(Error{"join timed out", std::nullopt}).size(), 31u);
    EXPECT_EQ(encode_frame(JoinAccepted{}).size(), 14u);
}

TEST(CodecExamples, EveryStrictPrefixIsTruncated) {
    for (const Example& ex : examples()) {
        SCOPED_TRACE(ex.what);
        const std::vector<uint8_t> bytes = hex(ex.bytes);
        // n runs from 0 to size - 1, covering the empty message and every cut short of the full
        // frame.
        for (size_t n = 0; n < bytes.size(); ++n) {
            // A copy of exactly n bytes, so a read past the end shows up under ASan.
            const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
            auto decoded = decode_frame(prefix);
            ASSERT_FALSE(decoded) << "prefix of " << n << " bytes decoded";
            EXPECT_EQ(decoded.error().kind, DecodeErrorKind::Truncated) << "prefix of " << n;
        }
    }
}

TEST(CodecExamples, TrailingBytesAreIgnored) {
    for (const Example& ex : examples()) {
        SCOPED_TRACE(ex.what);
        // The tails include the unused c1 marker and the start of a second envelope; decoding must
        // stop after one complete frame and never look at them.
        for (const char* tail : {"00", "c1", "81 a4 'data'", "ff ff ff ff"}) {
            std::vector<uint8_t> bytes = hex(ex.bytes);
            const std::vector<uint8_t> extra = hex(tail);
            bytes.insert(bytes.end(), extra.begin(), extra.end());
            auto decoded = decode_frame(bytes);
            ASSERT_TRUE(decoded) << tail;
            EXPECT_EQ(*decoded, ex.frame) << tail;
        }
    }
}

// --- accepted forms --------------------------------------------------------------

// Prefixes for hand-written frames. The data body's fields in order, before ciphertext.
constexpr const char* kDataHead =
    "81 a4 'data' 85 a7 'room_id' a2 'r1' a9 'direction' aa 'app_to_cli'";
// The nonce as a 12-element array, with 0xff in the two-byte cc form.
constexpr const char* kNonce = "a5 'nonce' 9c 00 01 02 03 04 05 06 07 08 09 0a cc ff";
constexpr const char* kCipher = "aa 'ciphertext' c4 03 de ad 01";

// Appends the caller's seq, nonce and ciphertext text to the data head; kDataHead declares five
// fields, so the caller must supply exactly the remaining three.
std::string data_with(const std::string& seq_and_more) {
    return std::string(kDataHead) + " " + seq_and_more;
}

struct Accepted {
    const char* what;
    std::string bytes;
    OuterFrame frame;
};

// Every case must decode to its frame. Variants and fields may be given by name, as str in any
// width or as bin, or by their position. A body may be a map in any order or an array in field
// order. Integer fields accept any width or signedness when the value fits, byte arrays may be bin
// or integer arrays, and enumerations may be a name, an unsigned index or a one-entry map to nil.
TEST(CodecDecode, AcceptedForms) {
    Join join_min = minimal_join();
    // The eight-element array sets the last two fields, so the expected join differs from the
    // default only there.
    Join join_array_eight = minimal_join();
    join_array_eight.supports_join_accepted = true;
    join_array_eight.app_join_intent = AppJoinIntent::Takeover;
    // Same value as the default join: a key sent as bin must decode equal to one sent as an
    // integer array.
    Join join_bin_pubkey = minimal_join();
    Data seq5 = sample_data();
    seq5.seq = 5;
    Data seq_max = sample_data();
    // cf followed by eight ff bytes must decode to 2^64 - 1 without overflow.
    seq_max.seq = std::numeric_limits<uint64_t>::max();
    Data empty = sample_data({});
    Data room_bin = sample_data();
    room_bin.room_id = "r\xc3\xa9";

    // substr(8) removes the eight characters "dc 00 20", leaving the 32 element bytes with a
    // leading space, which the bin cases place after their own c4 header.
    const std::string pubkey00(kPubkey00);
    // This map declares three entries (83), so the optional fields and their defaults come from
    // the decoder, not from the bytes.
    const std::string join_min_map =
        "81 a4 'join' 83 a7 'room_id' a2 'r1' a4 'role' a3 'cli' ad 'device_pubkey' ";

    // Unknown keys are skipped whatever their value: nested containers, floats, ext types, or a
    // position beyond the last field. A join array may stop after its four leading elements. The
    // error code never fails the frame for a bad value: an unknown name, index 13, a negative or
    // signed index, a map to a non-nil value, an array, a float or an ext all decode as no code,
    // while 0b, room_expired and the map to nil all give RoomExpired.
    const std::vector<Accepted> cases = {
        // Envelope and variant identifiers.
        {"fieldless variant as a bare str", "ad 'join_accepted'", JoinAccepted{}},
        {"fieldless variant as a one-entry map to nil", "81 ad 'join_accepted' c0", JoinAccepted{}},
        {"fieldless variant by index", "01", JoinAccepted{}},
        {"fieldless variant by uint8 index", "cc 08", Pong{}},
        {"fieldless variant by index in a map", "81 07 c0", Ping{}},
        {"variant name as bin", "c4 04 'pong'", Pong{}},
        {"variant name as str8", "d9 04 'ping'", Ping{}},
        {"variant name as str16", "da 00 07 'evicted'", Evicted{}},
        {"map16 envelope of one entry", "de 00 01 a9 'peer_left' 81 a4 'role' a3 'app'",
         PeerLeft{Role::App}},
        {"map32 envelope of one entry", "df 00 00 00 01 a9 'peer_left' 81 a4 'role' a3 'app'",
         PeerLeft{Role::App}},
        {"variant with fields by index", "81 03 81 a4 'role' a3 'cli'", PeerLeft{Role::Cli}},
        {"variant name as bin with a body", "81 c4 09 'peer_left' 81 a4 'role' a3 'app'",
         PeerLeft{Role::App}},
        // Body forms and keys.
        {"array body", "81 a9 'peer_left' 91 a3 'app'", PeerLeft{Role::App}},
        {"map16 body", "81 a9 'peer_left' de 00 01 a4 'role' a3 'app'", PeerLeft{Role::App}},
        {"key as bin", "81 a9 'peer_left' 81 c4 04 'role' a3 'app'", PeerLeft{Role::App}},
        {"key as field position", "81 a9 'peer_left' 81 00 a3 'app'", PeerLeft{Role::App}},
        {"key as uint64 field position", "81 a9 'peer_left' 81 cf 00 00 00 00 00 00 00 00 a3 'app'",
         PeerLeft{Role::App}},
        {"fields in any order",
         "81 a3 'ack' 83 a3 'seq' cd 01 2c a9 'direction' aa 'cli_to_app' a7 'room_id' a2 'r1'",
         Ack{"r1", Direction::CliToApp, 300}},
        {"unknown key with a nested value is skipped",
         "81 a3 'ack' 84 a7 'room_id' a2 'r1' a5 'extra' 82 a1 'a' 92 c0 c3 a1 'b' c7 02 05 aa bb"
         " a9 'direction' aa 'cli_to_app' a3 'seq' cd 01 2c",
         Ack{"r1", Direction::CliToApp, 300}},
        {"unknown keys of every scalar kind are skipped",
         "81 a3 'ack' 89 a7 'room_id' a2 'r1' a9 'direction' aa 'cli_to_app' a3 'seq' cd 01 2c"
         " a1 'f' cb 00 00 00 00 00 00 00 00  a1 'g' ca 00 00 00 00  a1 'h' d4 01 00"
         " a1 'i' c6 00 00 00 01 00  a1 'j' db 00 00 00 01 'x'  a1 'k' d8 01 00 00 00 00 00 00 00"
         " 00 00 00 00 00 00 00 00 00",
         Ack{"r1", Direction::CliToApp, 300}},
        {"key position beyond the last field is skipped",
         "81 a3 'ack' 84 a7 'room_id' a2 'r1' a9 'direction' aa 'cli_to_app' 03 c3 a3 'seq' cd 01 "
         "2c",
         Ack{"r1", Direction::CliToApp, 300}},
        // Join defaults in map and array form.
        {"join map with only the required fields", join_min_map + pubkey00, join_min},
        {"join array with four elements", "81 a4 'join' 94 a2 'r1' a3 'cli' " + pubkey00 + " c0",
         join_min},
        {"join array with all eight elements",
         "81 a4 'join' 98 a2 'r1' 00 " + pubkey00 + " c0 c0 c0 c3 a8 'takeover'", join_array_eight},
        {"device_pubkey as bin32", join_min_map + "c4 20" + pubkey00.substr(8), join_bin_pubkey},
        {"device_pubkey as bin33, the last byte ignored",
         join_min_map + "c4 21" + pubkey00.substr(8) + " ee", join_bin_pubkey},
        // Enumeration forms.
        {"enum by index", "81 a9 'peer_left' 81 a4 'role' 01", PeerLeft{Role::App}},
        {"enum name as bin", "81 a9 'peer_left' 81 a4 'role' c4 03 'app'", PeerLeft{Role::App}},
        {"enum as a one-entry map to nil", "81 a9 'peer_left' 81 a4 'role' 81 a3 'app' c0",
         PeerLeft{Role::App}},
        {"enum as a one-entry map by index", "81 a9 'peer_left' 81 a4 'role' 81 00 c0",
         PeerLeft{Role::Cli}},
        // Integer widths for seq and byte elements.
        {"seq as int8", data_with("a3 'seq' d0 05 " + std::string(kNonce) + " " + kCipher), seq5},
        {"seq as int64",
         data_with("a3 'seq' d3 00 00 00 00 00 00 00 05 " + std::string(kNonce) + " " + kCipher),
         seq5},
        {"seq as uint64 (not the shortest form)",
         data_with("a3 'seq' cf 00 00 00 00 00 00 00 05 " + std::string(kNonce) + " " + kCipher),
         seq5},
        {"seq at its maximum",
         data_with("a3 'seq' cf ff ff ff ff ff ff ff ff " + std::string(kNonce) + " " + kCipher),
         seq_max},
        {"nonce elements in wide and signed forms",
         data_with(
             "a3 'seq' 07 a5 'nonce' 9c d0 00 cd 00 01 ce 00 00 00 02 cf 00 00 00 00 00 00 00 03"
             " d1 00 04 d2 00 00 00 05 d3 00 00 00 00 00 00 00 06 07 08 09 0a cd 00 ff " +
             std::string(kCipher)),
         sample_data()},
        {"nonce as bin12",
         data_with("a3 'seq' 07 a5 'nonce' c4 0c 00 01 02 03 04 05 06 07 08 09 0a ff " +
                   std::string(kCipher)),
         sample_data()},
        // Byte strings and text.
        {"ciphertext as an array of integers",
         data_with("a3 'seq' 07 " + std::string(kNonce) + " aa 'ciphertext' 93 cc de cc ad 01"),
         sample_data()},
        {"ciphertext as bin16",
         data_with("a3 'seq' 07 " + std::string(kNonce) + " aa 'ciphertext' c5 00 03 de ad 01"),
         sample_data()},
        {"ciphertext as empty bin8",
         data_with("a3 'seq' 07 " + std::string(kNonce) + " aa 'ciphertext' c4 00"), empty},
        {"ciphertext as empty array16",
         data_with("a3 'seq' 07 " + std::string(kNonce) + " aa 'ciphertext' dc 00 00"), empty},
        {"text as bin holding UTF-8",
         "81 a4 'data' 85 a7 'room_id' c4 03 72 c3 a9 a9 'direction' aa 'app_to_cli' a3 'seq' 07 " +
             std::string(kNonce) + " " + kCipher,
         room_bin},
        {"data as an array body",
         "81 a4 'data' 95 a2 'r1' 01 07 9c 00 01 02 03 04 05 06 07 08 09 0a cc ff c4 03 de ad 01",
         sample_data()},
        // The lenient code of error.
        {"error code by name", "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' ac 'room_expired'",
         Error{"m", ErrorCode::RoomExpired}},
        {"error code by index", "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' 0b",
         Error{"m", ErrorCode::RoomExpired}},
        {"error code as a one-entry map to nil",
         "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' 81 c4 0c 'room_expired' c0",
         Error{"m", ErrorCode::RoomExpired}},
        {"error code nil", "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' c0", Error{"m", {}}},
        {"error code naming no code", "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' a3 'new'",
         Error{"m", {}}},
        {"error code index 13", "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' 0d",
         Error{"m", {}}},
        {"error code negative", "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' ff",
         Error{"m", {}}},
        {"error code as signed index", "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' d0 0b",
         Error{"m", {}}},
        {"error code as a map to a non-nil value",
         "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' 81 ac 'room_expired' 92 01 02",
         Error{"m", {}}},
        {"error code as a map with a container key",
         "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' 81 91 0b c0", Error{"m", {}}},
        {"error code as a two-entry map",
         "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' 82 0b c0 0b c0", Error{"m", {}}},
        {"error code as an array", "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' 91 0b",
         Error{"m", {}}},
        {"error code as a float", "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' ca 41 30 00 00",
         Error{"m", {}}},
        {"error code as an ext", "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' d5 01 00 0b",
         Error{"m", {}}},
        {"error code before message",
         "81 a5 'error' 82 a4 'code' ac 'join_timeout' a7 'message' a1 'm'",
         Error{"m", ErrorCode::JoinTimeout}},
        {"error as an array of one", "81 a5 'error' 91 a1 'm'", Error{"m", {}}},
        {"error as an array of two", "81 a5 'error' 92 a1 'm' 02",
         Error{"m", ErrorCode::JoinTimeout}},
    };

    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoded = decode_frame(hex(c.bytes));
        // ASSERT stops the loop at a case that fails to decode and prints the decoder's
        // description.
        ASSERT_TRUE(decoded) << decoded.error().description();
        EXPECT_EQ(*decoded, c.frame);
    }
}

// --- rejected forms --------------------------------------------------------------

struct Rejected {
    const char* what;
    std::string bytes;
    DecodeErrorKind kind;
};

// Each malformed message must fail with the listed kind and a non-empty description. Truncated
// means the bytes end early, including when a declared length runs past the end. WrongLength is a
// container of the wrong size, WrongType a value of the wrong MessagePack type, and InvalidValue a
// value of the right type that is out of range or names nothing.
TEST(CodecDecode, RejectedForms) {
    using K = DecodeErrorKind;
    const std::string seq7 = "a3 'seq' 07 ";
    const std::string nonce(kNonce);
    // A join map of `entries` entries: the three required fields, then `rest`.
    auto join_map = [](int entries, const std::string& rest) {
        // entries is written as one decimal digit after the 8 of a fixmap header, so it must stay
        // within 0 to 9; the cases use 3 and 4.
        return "81 a4 'join' 8" + std::to_string(entries) +
               " a7 'room_id' a2 'r1' a4 'role' a3 'cli' ad 'device_pubkey' " + rest;
    };
    const std::string pubkey(kPubkey00);
    // Appends n copies of the integer 1 after a header, whose declared length may differ from n on
    // purpose. With 31 ones followed by cd 01 00 (256), the pairing_token_proof case gets 32
    // elements whose last is out of byte range.
    auto ints = [](const std::string& header, int n) {
        std::string s = header;
        for (int i = 0; i < n; ++i) s += " 01";
        return s;
    };

    // A join array needs at least four elements, although the map form needs only three fields;
    // nine is too many. A field given once by name and once by position counts as a duplicate,
    // even after an unknown key was skipped. Role by signed index is WrongType but an unknown role
    // name is InvalidValue. A huge declared length must come out as Truncated. The error code is
    // lenient about its value but not about its form: cut short it is Truncated, and c1 there is
    // WrongType.
    const std::vector<Rejected> cases = {
        // Envelope.
        {"empty message", "", K::Truncated},
        {"lone fixmap", "81", K::Truncated},
        {"envelope of two entries", "82 a4 'ping' c0 a4 'pong' c0", K::WrongLength},
        {"envelope of no entries", "80", K::WrongLength},
        {"map16 envelope of two entries", "de 00 02 a4 'ping' c0 a4 'pong' c0", K::WrongLength},
        {"fieldless variant mapped to 0", "81 ad 'join_accepted' 00", K::WrongType},
        {"fieldless variant mapped to an empty map", "81 a4 'ping' 80", K::WrongType},
        {"bare variant that has fields", "a4 'data'", K::MissingBody},
        {"bare index of a variant with fields", "04", K::MissingBody},
        {"unknown variant name", "a4 'nope'", K::UnknownVariant},
        {"variant names are case-sensitive", "a4 'Ping'", K::UnknownVariant},
        {"variant name with a trailing NUL", "a5 'ping' 00", K::UnknownVariant},
        {"variant index 10", "0a", K::UnknownVariant},
        {"variant index 2^64-1", "cf ff ff ff ff ff ff ff ff", K::UnknownVariant},
        {"unknown variant in a map", "81 a4 'nope' c0", K::UnknownVariant},
        {"variant as a signed integer", "d0 01", K::WrongType},
        {"variant as a negative fixint", "ff", K::WrongType},
        {"variant as nil", "c0", K::WrongType},
        {"variant as an array", "91 a4 'ping'", K::WrongType},
        {"variant key as nil", "81 c0 c0", K::WrongType},
        {"the never-used marker", "c1", K::WrongType},
        // Body.
        {"body as a string", "81 a9 'peer_left' a3 'app'", K::WrongType},
        {"body as nil", "81 a9 'peer_left' c0", K::WrongType},
        {"body as bin", "81 a9 'peer_left' c4 01 00", K::WrongType},
        {"join array of three elements", "81 a4 'join' 93 a2 'r1' a3 'cli' " + pubkey,
         K::MissingField},
        {"join array of nine elements",
         "81 a4 'join' 99 a2 'r1' a3 'cli' " + pubkey + " c0 c0 c0 c2 00 c0", K::WrongLength},
        {"peer_left array of two", "81 a9 'peer_left' 92 a3 'app' c0", K::WrongLength},
        {"empty array body", "81 a9 'peer_left' 90", K::MissingField},
        {"empty map body", "81 a9 'peer_left' 80", K::MissingField},
        {"data without ciphertext",
         "81 a4 'data' 84 a7 'room_id' a2 'r1' a9 'direction' aa 'app_to_cli' " + seq7 + nonce,
         K::MissingField},
        {"error without message", "81 a5 'error' 81 a4 'code' 0b", K::MissingField},
        {"seq twice", data_with(seq7 + nonce + " a3 'seq' 08 " + kCipher), K::DuplicateField},
        {"a field by name and by position", "81 a9 'peer_left' 82 a4 'role' a3 'app' 00 a3 'cli'",
         K::DuplicateField},
        {"duplicate after an unknown key",
         "81 a9 'peer_left' 83 a1 'x' 00 a4 'role' 00 a4 'role' 00", K::DuplicateField},
        {"key as nil", "81 a9 'peer_left' 81 c0 a3 'app'", K::WrongType},
        {"key as boolean", "81 a9 'peer_left' 81 c3 a3 'app'", K::WrongType},
        {"key as a signed integer", "81 a9 'peer_left' 81 d0 00 a3 'app'", K::WrongType},
        {"key as a negative fixint", "81 a9 'peer_left' 81 ff a3 'app'", K::WrongType},
        {"key as a float", "81 a9 'peer_left' 81 ca 00 00 00 00 a3 'app'", K::WrongType},
        {"key as an array", "81 a9 'peer_left' 81 90 a3 'app'", K::WrongType},
        {"key as a map", "81 a9 'peer_left' 81 80 a3 'app'", K::WrongType},
        // Fixed byte arrays.
        {"device_pubkey array of 31", join_map(3, ints("dc 00 1f", 31)), K::WrongLength},
        {"device_pubkey array of 33", join_map(3, ints("dc 00 21", 33)), K::WrongLength},
        {"device_pubkey bin of 31", join_map(3, ints("c4 1f", 31)), K::WrongLength},
        {"device_pubkey as nil", join_map(3, "c0"), K::WrongType},
        {"device_pubkey as a string", join_map(3, "a1 'x'"), K::WrongType},
        {"pairing_token_proof as false", join_map(4, pubkey + " b3 'pairing_token_proof' c2"),
         K::WrongType},
        {"pairing_token_proof element out of range",
         join_map(4, pubkey + " b3 'pairing_token_proof' " + ints("dc 00 20", 31) + " cd 01 00"),
         K::InvalidValue},
        {"nonce element 256",
         data_with(seq7 + "a5 'nonce' 9c cd 01 00 01 02 03 04 05 06 07 08 09 0a 0b"),
         K::InvalidValue},
        {"nonce element -1", data_with(seq7 + "a5 'nonce' 9c ff 01 02 03 04 05 06 07 08 09 0a 0b"),
         K::InvalidValue},
        {"nonce element nil", data_with(seq7 + "a5 'nonce' 9c c0 01 02 03 04 05 06 07 08 09 0a 0b"),
         K::WrongType},
        {"nonce array of 11", data_with(seq7 + "a5 'nonce' 9b 00 01 02 03 04 05 06 07 08 09 0a"),
         K::WrongLength},
        {"nonce bin of 11", data_with(seq7 + "a5 'nonce' c4 0b 00 01 02 03 04 05 06 07 08 09 0a"),
         K::WrongLength},
        // Integers, booleans, enumerations.
        {"seq negative fixint", data_with("a3 'seq' ff " + nonce + " " + kCipher), K::InvalidValue},
        {"seq negative int64",
         data_with("a3 'seq' d3 ff ff ff ff ff ff ff ff " + nonce + " " + kCipher),
         K::InvalidValue},
        {"seq as a float",
         data_with("a3 'seq' cb 00 00 00 00 00 00 00 00 " + nonce + " " + kCipher), K::WrongType},
        {"seq as a string", data_with("a3 'seq' a1 '7' " + nonce + " " + kCipher), K::WrongType},
        {"seq as nil", data_with("a3 'seq' c0 " + nonce + " " + kCipher), K::WrongType},
        {"boolean as 1", join_map(4, pubkey + " b6 'supports_join_accepted' 01"), K::WrongType},
        {"boolean as nil", join_map(4, pubkey + " b6 'supports_join_accepted' c0"), K::WrongType},
        {"intent by unknown name", join_map(4, pubkey + " af 'app_join_intent' a4 'stay'"),
         K::InvalidValue},
        {"role by unknown name", "81 a9 'peer_left' 81 a4 'role' a5 'admin'", K::InvalidValue},
        {"role name in capitals", "81 a9 'peer_left' 81 a4 'role' a3 'APP'", K::InvalidValue},
        {"role index 2", "81 a9 'peer_left' 81 a4 'role' 02", K::InvalidValue},
        {"role as a signed index", "81 a9 'peer_left' 81 a4 'role' d0 01", K::WrongType},
        {"role as a boolean", "81 a9 'peer_left' 81 a4 'role' c3", K::WrongType},
        {"role as a map to 0", "81 a9 'peer_left' 81 a4 'role' 81 a3 'app' 00", K::WrongType},
        {"role as a map of two", "81 a9 'peer_left' 81 a4 'role' 82 a3 'app' c0 a3 'cli' c0",
         K::WrongLength},
        {"role as an empty map", "81 a9 'peer_left' 81 a4 'role' 80", K::WrongLength},
        {"role as a map with a nil key", "81 a9 'peer_left' 81 a4 'role' 81 c0 c0", K::WrongType},
        {"role as a map with an unknown name", "81 a9 'peer_left' 81 a4 'role' 81 a1 'x' c0",
         K::InvalidValue},
        // Text.
        {"room_id not UTF-8",
         "81 a3 'ack' 83 a7 'room_id' a2 c3 28 a9 'direction' aa 'cli_to_app' a3 'seq' 01",
         K::InvalidUtf8},
        {"room_id as bin not UTF-8",
         "81 a3 'ack' 83 a7 'room_id' c4 02 ed a0 a9 'direction' aa 'cli_to_app' a3 'seq' 01",
         K::InvalidUtf8},
        {"message not UTF-8", "81 a5 'error' 81 a7 'message' a1 ff", K::InvalidUtf8},
        {"room_id as an integer",
         "81 a3 'ack' 83 a7 'room_id' 01 a9 'direction' aa 'cli_to_app' a3 'seq' 01", K::WrongType},
        {"room_id as an array of bytes",
         "81 a3 'ack' 83 a7 'room_id' 92 72 31 a9 'direction' aa 'cli_to_app' a3 'seq' 01",
         K::WrongType},
        // Byte strings.
        {"ciphertext as a string", data_with(seq7 + nonce + " aa 'ciphertext' a1 'x'"),
         K::WrongType},
        {"ciphertext as nil", data_with(seq7 + nonce + " aa 'ciphertext' c0"), K::WrongType},
        {"ciphertext element 300", data_with(seq7 + nonce + " aa 'ciphertext' 92 01 cd 01 2c"),
         K::InvalidValue},
        // Truncation hidden behind large declared lengths.
        {"ciphertext bin32 longer than the message",
         data_with(seq7 + nonce + " aa 'ciphertext' c6 ff ff ff ff 00"), K::Truncated},
        {"ciphertext array32 longer than the message",
         data_with(seq7 + nonce + " aa 'ciphertext' dd ff ff ff ff 00"), K::Truncated},
        {"skipped array32 longer than the message", "81 a9 'peer_left' 82 a1 'x' dd ff ff ff ff 00",
         K::Truncated},
        {"skipped map32 longer than the message",
         "81 a9 'peer_left' 82 a1 'x' df 7f ff ff ff 00 00", K::Truncated},
        {"body map32 longer than the message", "81 a9 'peer_left' df ff ff ff ff a4 'role' 00",
         K::Truncated},
        {"skipped ext32 longer than the message", "81 a9 'peer_left' 82 a1 'x' c9 ff ff ff ff 01",
         K::Truncated},
        {"str32 name longer than the message", "db ff ff ff ff 'ping'", K::Truncated},
        {"error code cut short", "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' ac 'room'",
         K::Truncated},
        {"error code map cut short", "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' 81 0b",
         K::Truncated},
        {"the never-used marker inside a skipped value",
         "81 a9 'peer_left' 82 a1 'x' 91 c1 a4 'role' 00", K::WrongType},
        {"the never-used marker as error code", "81 a5 'error' 82 a7 'message' a1 'm' a4 'code' c1",
         K::WrongType},
    };

    for (const Rejected& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoded = decode_frame(hex(c.bytes));
        // ASSERT_FALSE stops before error() would be read on a success.
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, c.kind) << decoded.error().description();
        EXPECT_FALSE(decoded.error().description().empty());
    }
}

// --- nesting ---------------------------------------------------------------------

// `ack` with an unknown key whose value nests `levels` containers. The body is level 1,
// so the deepest container sits at level levels + 1.
std::vector<uint8_t> ack_with_nested_unknown(size_t levels, bool maps) {
    std::vector<uint8_t> out = hex("81 a3 'ack' 84 a7 'room_id' a2 'r1' a1 'x'");
    // Written as i + 1 < levels rather than i < levels - 1 so that levels 0 cannot wrap the
    // unsigned subtraction. levels - 1 wrappers plus the empty innermost container make levels
    // containers; the nil keys of the map wrappers are accepted because the value is skipped.
    for (size_t i = 0; i + 1 < levels; ++i) {
        if (maps) {
            out.push_back(0x81);  // {nil: ...}
            out.push_back(0xc0);
        } else {
            out.push_back(0x91);
        }
    }
    out.push_back(maps ? 0x80 : 0x90);  // the innermost container is empty
    const auto rest = hex("a9 'direction' aa 'cli_to_app' a3 'seq' 01");
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The code value is levels - 1 one-element arrays around an empty one, so levels must be at least
// 1, because levels - 1 is unsigned.
std::vector<uint8_t> error_with_nested_code(size_t levels) {
    std::vector<uint8_t> out = hex("81 a5 'error' 82 a7 'message' a1 'm' a4 'code'");
    out.insert(out.end(), levels - 1, 0x91);
    out.push_back(0x90);
    return out;
}

// With the body at level 1, 1022 nested containers put the deepest at level 1023, the last
// allowed; 1023 put it at level 1024, which fails as TooDeep. Arrays and maps are checked
// separately.
TEST(CodecDecode, NestingLimitIs1023Levels) {
    for (bool maps : {false, true}) {
        SCOPED_TRACE(maps ? "maps" : "arrays");
        auto deepest_allowed = decode_frame(ack_with_nested_unknown(1022, maps));
        ASSERT_TRUE(deepest_allowed) << deepest_allowed.error().description();
        EXPECT_EQ(*deepest_allowed, OuterFrame(Ack{"r1", Direction::CliToApp, 1}));

        auto too_deep = decode_frame(ack_with_nested_unknown(1023, maps));
        ASSERT_FALSE(too_deep);
        EXPECT_EQ(too_deep.error().kind, DecodeErrorKind::TooDeep);
    }

    // The lenient code reads its value whole, so depth still fails the frame there.
    auto code_allowed = decode_frame(error_with_nested_code(1022));
    ASSERT_TRUE(code_allowed);
    // A code nested to the deepest allowed level is read whole and then decodes as no code.
    EXPECT_EQ(*code_allowed, OuterFrame(Error{"m", {}}));
    auto code_too_deep = decode_frame(error_with_nested_code(1023));
    ASSERT_FALSE(code_too_deep);
    EXPECT_EQ(code_too_deep.error().kind, DecodeErrorKind::TooDeep);
}

TEST(CodecDecode, HostileDepthFailsWithoutExhaustingTheStack) {
    // Far deeper than the limit: must stop at the limit, not recurse through it.
    std::vector<uint8_t> bytes = hex("81 a9 'peer_left' 82 a1 'x'");
    // Each 0x91 opens a one-element array whose only element is the next 0x91, so the input never
    // completes. Getting TooDeep rather than Truncated shows the limit is checked as containers
    // open, long before the bytes run out.
    bytes.insert(bytes.end(), 1'000'000, 0x91);
    auto decoded = decode_frame(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, DecodeErrorKind::TooDeep);
}

// --- encoder ---------------------------------------------------------------------

struct HeaderCase {
    uint64_t value;
    const char* header;
};

// The encoder picks the shortest header at every boundary.
TEST(CodecEncode, ShortestForms) {
    // seq values at each boundary of the unsigned forms: fixint up to 127, then uint8 (cc), uint16
    // (cd), uint32 (ce) and uint64 (cf).
    const std::vector<HeaderCase> seqs = {
        {0, "00"},
        {127, "7f"},
        {128, "cc 80"},
        {255, "cc ff"},
        {256, "cd 01 00"},
        {65535, "cd ff ff"},
        {65536, "ce 00 01 00 00"},
        {4294967295u, "ce ff ff ff ff"},
        {4294967296u, "cf 00 00 00 01 00 00 00 00"},
        {std::numeric_limits<uint64_t>::max(), "cf ff ff ff ff ff ff ff ff"},
    };
    for (const HeaderCase& c : seqs) {
        SCOPED_TRACE(c.value);
        const auto bytes = encode_frame(Ack{"r1", Direction::CliToApp, c.value});
        const auto expected = hex(c.header);
        // seq is the last field, so its header sits at the end of the encoding; checking only the
        // tail keeps the test independent of the rest of the frame.
        ASSERT_GE(bytes.size(), expected.size());
        // seq is the ack's last field.
        EXPECT_EQ(to_hex(std::vector<uint8_t>(bytes.end() - expected.size(), bytes.end())),
                  to_hex(expected));
    }

    // Message lengths at the boundaries of fixstr (up to 31 bytes), str8, str16 and str32.
    const std::vector<HeaderCase> texts = {
        {0, "a0"},
        {31, "bf"},
        {32, "d9 20"},
        {255, "d9 ff"},
        {256, "da 01 00"},
        {65535, "da ff ff"},
        {65536, "db 00 01 00 00"},
    };
    for (const HeaderCase& c : texts) {
        SCOPED_TRACE("text of " + std::to_string(c.value));
        const std::string message(c.value, 'm');
        const auto bytes = encode_frame(Error{message, std::nullopt});
        const auto expected = hex(c.header);
        // message is the last field when there is no code.
        const auto header_at = bytes.end() - static_cast<ptrdiff_t>(c.value + expected.size());
        EXPECT_EQ(to_hex(std::vector<uint8_t>(header_at,
                                              header_at + static_cast<ptrdiff_t>(expected.size()))),
                  to_hex(expected));
    }

    // Ciphertext is last in data frames. An empty one encodes as the empty array 90; otherwise it
    // uses bin8, bin16 or bin32 at the same length boundaries.
    const std::vector<HeaderCase> payloads = {
        {0, "90"},         {1, "c4 01"},        {255, "c4 ff"},
        {256, "c5 01 00"}, {65535, "c5 ff ff"}, {65536, "c6 00 01 00 00"},
    };
    for (const HeaderCase& c : payloads) {
        SCOPED_TRACE("ciphertext of " + std::to_string(c.value));
        const auto bytes = encode_frame(sample_data(std::vector<uint8_t>(c.value, 0xab)));
        const auto expected = hex(c.header);
        const auto header_at = bytes.end() - static_cast<ptrdiff_t>(c.value + expected.size());
        EXPECT_EQ(to_hex(std::vector<uint8_t>(header_at,
                                              header_at + static_cast<ptrdiff_t>(expected.size()))),
                  to_hex(expected));
    }
}

// The two-argument encode_frame appends instead of clearing: the two existing bytes stay at the
// front, and both frames follow in call order, each identical to its standalone encoding.
TEST(CodecEncode, AppendsAfterExistingBytes) {
    std::vector<uint8_t> out = {0xaa, 0xbb};
    encode_frame(OuterFrame(Pong{}), out);
    encode_frame(OuterFrame(PeerLeft{Role::App}), out);
    std::vector<uint8_t> expected = {0xaa, 0xbb};
    for (const auto& part : {encode_frame(Pong{}), encode_frame(PeerLeft{Role::App})})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(out, expected);
}

TEST(CodecRoundTrip, EveryVariantAndBoundary) {
    // Covers every variant, optionals both present and absent, an empty and a 300-byte room id,
    // and seq at 0 and at its maximum. Each frame must also have encoded_size equal to its real
    // size.
    std::vector<OuterFrame> frames = {
        minimal_join(),
        full_join(),
        JoinAccepted{},
        Evicted{},
        Ping{},
        Pong{},
        PeerJoined{Role::Cli, counting_bytes(0xf0), std::nullopt, std::nullopt},
        PeerJoined{Role::App, counting_bytes(0), counting_bytes(0x60), counting_bytes(0x90)},
        PeerLeft{Role::Cli},
        Ack{"", Direction::AppToCli, 0},
        Ack{std::string(300, 'a'), Direction::CliToApp, std::numeric_limits<uint64_t>::max()},
        Error{"", std::nullopt},
        Error{"caf\xc3\xa9 \xf0\x9f\x98\x80", ErrorCode::AppSessionTaken},
    };
    // Adds an error frame for each ErrorCode value from 0 to kErrorCodeNames.size() - 1.
    for (size_t i = 0; i < kErrorCodeNames.size(); ++i)
        frames.push_back(Error{"x", static_cast<ErrorCode>(i)});
    // Ciphertext sizes on both sides of the bin8/bin16 and bin16/bin32 boundaries.
    for (size_t size : {0, 1, 255, 256, 65535, 65536, 70000}) {
        std::vector<uint8_t> payload(size);
        // 131 is odd, so j * 131 taken modulo 256 runs through all 256 byte values in every block
        // of 256. A shifted or repeated range therefore cannot compare equal.
        for (size_t j = 0; j < size; ++j) payload[j] = static_cast<uint8_t>(j * 131);
        frames.push_back(sample_data(std::move(payload)));
    }
    // A 70000-character room id needs a str32 header, seq 1u << 31 (2147483648) needs the uint32
    // form, and a one-byte ciphertext uses bin8.
    frames.push_back(Data{std::string(70000, 'r'), Direction::CliToApp, 1u << 31, {}, {1}});

    for (const OuterFrame& frame : frames) {
        // Indexing kVariantNames with the variant's index names the frame in failure messages.
        SCOPED_TRACE(kVariantNames[frame.index()]);
        const std::vector<uint8_t> bytes = encode_frame(frame);
        EXPECT_EQ(bytes.size(), encoded_size(frame));
        auto decoded = decode_frame(bytes);
        ASSERT_TRUE(decoded) << decoded.error().description();
        EXPECT_EQ(*decoded, frame);
    }
}

}  // namespace
}  // namespace brimwick

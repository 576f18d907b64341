/*
 * Checks check_relay_frame_in_place against the codec it shortcuts. A frame passes only in the
 * exact byte form that encode_frame would produce, and the result tells data from ack and carries
 * the ciphertext length. Each hand-written hex case is checked twice: once against its listed
 * expectation and once against a decode-then-encode round trip, so the table cannot drift from the
 * codec. Encoder output at every length-header boundary must pass, and every strict prefix of a
 * passing frame must be refused.
 */
#include "protocol/relay_in_place.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/codec.hpp"
#include "unit/protocol/hex.hpp"

namespace brimwick {
namespace {

using test::hex;
using test::to_hex;

// The relay passes a message on as it came only when that is exactly what it would
// write after decoding it; everything else that decodes as data or ack is re-encoded.
// So the fast path must accept precisely the messages for which encode(decode(x)) == x.
void expect_agrees_with_reencoding(const std::vector<uint8_t>& message, const std::string& what) {
    // The message's hex goes into every failure under this scope, so a failing case shows its
    // bytes as well as its label.
    SCOPED_TRACE(what + ": " + to_hex(message));
    const auto in_place = check_relay_frame_in_place(message);
    const auto decoded = decode_frame(message);
    // Only data and ack frames are relayed. A ping or error that decodes cleanly still counts as
    // not relayed, so the fast path must refuse it too.
    const bool relayed = decoded && (std::holds_alternative<Data>(*decoded) || std::holds_alternative<Ack>(*decoded));
    // Byte equality with the re-encoding is the whole acceptance rule. A frame that decodes to the
    // same value in any other form, such as keys out of order, fails here.
    const bool unchanged = relayed && encode_frame(*decoded) == message;
    // ASSERT rather than EXPECT, because the lines below dereference in_place and rely on decoded
    // holding a value.
    ASSERT_EQ(in_place.has_value(), unchanged);
    if (!in_place) return;
    const auto* data = std::get_if<Data>(&*decoded);
    // A data frame must report its ciphertext length, and an ack reports no data and a length of
    // zero.
    EXPECT_EQ(*in_place, (RelayFrameInPlace{.is_data = data != nullptr,
                                            .ciphertext_bytes = data ? data->ciphertext.size() : 0}));
}

// Shared by the DataParts default and the hand-written array-body case, so both carry the same
// nonce bytes.
constexpr const char* kNonce = "9c 00 01 02 03 04 05 06 07 08 09 0a cc ff";

// Each field holds one value's hex in the encoder's form. A case overrides a single field with a
// designated initializer to vary just that value.
struct DataParts {
    std::string room = "a2 'r1'";
    std::string direction = "aa 'app_to_cli'";
    std::string seq = "07";
    std::string nonce = kNonce;
    std::string ciphertext = "c4 03 de ad 01";
};

// Splices the parts into a one-entry outer map from variant name to a five-entry body. The keys
// always come in the order room_id, direction, seq, nonce, ciphertext.
std::string data_frame(const DataParts& p) {
    return "81 a4 'data' 85 a7 'room_id' " + p.room + " a9 'direction' " + p.direction + " a3 'seq' " + p.seq +
           " a5 'nonce' " + p.nonce + " aa 'ciphertext' " + p.ciphertext;
}

std::string ack_frame(const std::string& seq = "07") {
    return "81 a3 'ack' 83 a7 'room_id' a2 'r1' a9 'direction' aa 'cli_to_app' a3 'seq' " + seq;
}

// expected is nullopt wherever the fast path must refuse the bytes: another valid form, invalid
// input, or a frame that is not relayed.
struct Form {
    const char* what;
    std::string bytes;
    std::optional<RelayFrameInPlace> expected;
};

constexpr RelayFrameInPlace kAck{.is_data = false};
// For the default parts, data_of(3) matches the three bytes declared by the ciphertext's "c4 03"
// header.
constexpr RelayFrameInPlace data_of(uint64_t ciphertext_bytes) {
    return {.is_data = true, .ciphertext_bytes = ciphertext_bytes};
}

TEST(RelayInPlace, FormsAgreeWithReencoding) {
    const std::string room32 = "d9 20 '" + std::string(32, 'x') + "'";
    // Edge pairs such as seq 127 as fixint against seq 7 as uint8 show that only the shortest
    // width for a value passes. The substr cases keep the rest of a built frame and replace only
    // its leading bytes, so exactly one element changes.
    const std::vector<Form> forms = {
        // the encoder's form
        {"data", data_frame({}), data_of(3)},
        {"ack", ack_frame(), kAck},
        {"empty ciphertext as an empty array", data_frame({.ciphertext = "90"}), data_of(0)},
        {"room id with two-byte UTF-8", data_frame({.room = "a3 'r' c3 a9"}), data_of(3)},
        {"room id of 32 bytes in a str8", data_frame({.room = room32}), data_of(3)},
        {"seq 127 as fixint", data_frame({.seq = "7f"}), data_of(3)},
        {"seq 128 as uint8", data_frame({.seq = "cc 80"}), data_of(3)},
        {"seq 256 as uint16", data_frame({.seq = "cd 01 00"}), data_of(3)},
        {"seq 65536 as uint32", data_frame({.seq = "ce 00 01 00 00"}), data_of(3)},
        {"seq 2^32 as uint64", data_frame({.seq = "cf 00 00 00 01 00 00 00 00"}), data_of(3)},
        {"ack with seq 2^64-1", ack_frame("cf ff ff ff ff ff ff ff ff"), kAck},
        {"nonce of bytes 0x7f and 0x80", data_frame({.nonce = "9c 7f cc 80 00 00 00 00 00 00 00 00 00 00"}),
         data_of(3)},
        // other valid forms: decoded and re-encoded
        {"array body", "81 a4 'data' 95 a2 'r1' aa 'app_to_cli' 07 " + std::string(kNonce) + " c4 03 de ad 01",
         std::nullopt},
        {"keys out of order",
         "81 a4 'data' 85 a7 'room_id' a2 'r1' a3 'seq' 07 a9 'direction' aa 'app_to_cli' a5 'nonce' " +
             std::string(kNonce) + " aa 'ciphertext' c4 03 de ad 01",
         std::nullopt},
        {"seq 7 as uint8", data_frame({.seq = "cc 07"}), std::nullopt},
        {"seq 255 as uint16", data_frame({.seq = "cd 00 ff"}), std::nullopt},
        {"seq 65535 as uint32", data_frame({.seq = "ce 00 00 ff ff"}), std::nullopt},
        {"seq 2^32-1 as uint64", data_frame({.seq = "cf 00 00 00 00 ff ff ff ff"}), std::nullopt},
        {"seq as a signed int", data_frame({.seq = "d0 07"}), std::nullopt},
        {"nonce as bin", data_frame({.nonce = "c4 0c 00 01 02 03 04 05 06 07 08 09 0a ff"}), std::nullopt},
        {"nonce element 5 as uint8", data_frame({.nonce = "9c cc 05 01 02 03 04 05 06 07 08 09 0a cc ff"}),
         std::nullopt},
        {"nonce in an array16", data_frame({.nonce = "dc 00 0c 00 01 02 03 04 05 06 07 08 09 0a cc ff"}),
         std::nullopt},
        {"room id as bin", data_frame({.room = "c4 02 'r1'"}), std::nullopt},
        {"short room id in a str8", data_frame({.room = "d9 02 'r1'"}), std::nullopt},
        {"empty ciphertext as an empty bin", data_frame({.ciphertext = "c4 00"}), std::nullopt},
        {"ciphertext as an array of ints", data_frame({.ciphertext = "93 cc de cc ad 01"}), std::nullopt},
        {"short ciphertext in a bin16", data_frame({.ciphertext = "c5 00 03 de ad 01"}), std::nullopt},
        {"direction as its index", data_frame({.direction = "01"}), std::nullopt},
        {"direction as a one-entry map", data_frame({.direction = "81 aa 'app_to_cli' c0"}), std::nullopt},
        {"variant as its index", "81 04" + data_frame({}).substr(std::string("81 a4 'data'").size()), std::nullopt},
        {"variant name as bin", "81 c4 04" + data_frame({}).substr(std::string("81 a4").size()), std::nullopt},
        {"body in a map16", "81 a3 'ack' de 00 03" + ack_frame().substr(std::string("81 a3 'ack' 83").size()),
         std::nullopt},
        {"unknown extra field", "81 a3 'ack' 84 a5 'extra' 01" + ack_frame().substr(std::string("81 a3 'ack' 83").size()),
         std::nullopt},
        {"trailing byte", data_frame({}) + " 00", std::nullopt},
        {"a second frame behind the first", ack_frame() + " " + ack_frame(), std::nullopt},
        // invalid: the decoder refuses them, and so must the fast path
        {"room id not UTF-8", data_frame({.room = "a2 c3 28"}), std::nullopt},
        {"room id with a surrogate", data_frame({.room = "a3 ed a0 80"}), std::nullopt},
        {"negative seq", data_frame({.seq = "ff"}), std::nullopt},
        {"nonce of 11 bytes", data_frame({.nonce = "9b 00 01 02 03 04 05 06 07 08 09 0a"}), std::nullopt},
        {"ciphertext cut short", data_frame({.ciphertext = "c4 04 de ad 01"}), std::nullopt},
        {"missing ciphertext",
         "81 a4 'data' 84 a7 'room_id' a2 'r1' a9 'direction' aa 'app_to_cli' a3 'seq' 07 a5 'nonce' " +
             std::string(kNonce),
         std::nullopt},
        {"unknown direction", data_frame({.direction = "aa 'app_to_app'"}), std::nullopt},
        // valid, but not relayed
        {"ping", "a4 'ping'", std::nullopt},
        {"error", "81 a5 'error' 81 a7 'message' a1 'x'", std::nullopt},
    };
    for (const Form& form : forms) {
        const std::vector<uint8_t> bytes = hex(form.bytes);
        SCOPED_TRACE(form.what);
        // The listed expectation is checked directly, then the same bytes go through the
        // round-trip check, so the table and the codec must agree.
        EXPECT_EQ(check_relay_frame_in_place(bytes), form.expected);
        expect_agrees_with_reencoding(bytes, form.what);
    }
}

// Lengths at each header width's edges, made by the encoder itself: every one is in
// the encoder's form, and the count is the ciphertext's length.
TEST(RelayInPlace, EncoderOutputAtHeaderBoundaries) {
    // Room lengths sit on both sides of each string header change, and ciphertext lengths on both
    // sides of each binary header change.
    for (size_t room_length : {0u, 31u, 32u, 255u, 256u, 65535u, 65536u}) {
        for (size_t cipher_length : {0u, 1u, 255u, 256u, 65535u, 65536u}) {
            // seq also takes the ciphertext length, so the seq's integer width changes across the
            // loop as well.
            const Data data{.room_id = std::string(room_length, 'r'),
                            .direction = Direction::CliToApp,
                            .seq = cipher_length,
                            .nonce = {0x80, 0x7f},
                            .ciphertext = std::vector<uint8_t>(cipher_length, 0xc1)};
            const std::vector<uint8_t> bytes = encode_frame(data);
            const std::string what =
                "room " + std::to_string(room_length) + " ciphertext " + std::to_string(cipher_length);
            EXPECT_EQ(check_relay_frame_in_place(bytes), data_of(cipher_length)) << what;
            // A seq of 2^40 is past 32 bits, so the ack's seq is written in the widest integer
            // form.
            const Ack ack{.room_id = data.room_id, .direction = Direction::AppToCli, .seq = uint64_t{1} << 40};
            EXPECT_EQ(check_relay_frame_in_place(encode_frame(ack)), kAck) << what;
        }
    }
}

// A message cut anywhere is refused, never read past its end (the sanitizer builds watch).
TEST(RelayInPlace, EveryStrictPrefixIsRefused) {
    // The ack case carries the largest seq, which makes it the longest ack frame.
    for (const std::string& spec : {data_frame({}), ack_frame("cf ff ff ff ff ff ff ff ff")}) {
        const std::vector<uint8_t> whole = hex(spec);
        // n starts at 0, so the empty message is among the prefixes, and it stops one byte short
        // of the whole frame.
        for (size_t n = 0; n < whole.size(); ++n) {
            const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(check_relay_frame_in_place(prefix), std::nullopt) << n;
        }
    }
}

}  // namespace
}  // namespace brimwick

/*
 * Tests decode_base64url_32, which turns exactly 43 unpadded URL-safe base64 characters into 32
 * bytes and otherwise returns an empty optional. Known encodings must decode to their bytes. Any
 * other length, padding, the standard alphabet's '+' and '/', whitespace, control or non-ASCII
 * bytes, and encodings with their spare bits set must all be refused.
 */
#include "speech/base64url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brimwick {
namespace {

// Encodings from Python's base64.urlsafe_b64encode with the padding stripped.
constexpr const char* kCounting = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31
constexpr const char* kAllFF = "__________________________________________8";
constexpr const char* kAllFB = "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s";

// Builds a Bytes32 with every byte set to b, to compare with uniform results.
Bytes32 filled(uint8_t b) {
    Bytes32 out;
    out.fill(b);
    return out;
}

TEST(Base64Url32, AcceptsCanonicalEncodings) {
    Bytes32 counting;
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(decode_base64url_32(kCounting), counting);
    EXPECT_EQ(decode_base64url_32(kAllFF), filled(0xFF));
    EXPECT_EQ(decode_base64url_32(kAllFB), filled(0xFB));
    // Forty-three 'A' characters decode to 32 zero bytes.
    EXPECT_EQ(decode_base64url_32(std::string(43, 'A')), filled(0x00));
}

// 43 characters hold 258 bits while 32 bytes need 256, so two bits are spare. A last character
// that sets them must be refused, which leaves exactly one accepted encoding for each 32 bytes.
TEST(Base64Url32, RejectsEverythingElse) {
    const std::string fb = kAllFB;
    // The same text written in the standard alphabet must fail, as must a single stray '+' or '/'.
    std::string standard_alphabet = fb;  // "+/" in place of "-_": the same bytes, wrong alphabet
    for (char& ch : standard_alphabet) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    std::string plus_only = fb;
    plus_only[0] = '+';
    std::string slash_only = fb;
    slash_only[1] = '/';

    struct Case {
        const char* why;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"42 characters", fb.substr(0, 42)},
        {"44 characters", fb + "A"},
        {"padded", fb + "="},
        {"padding inside the length", fb.substr(0, 42) + "="},
        {"standard alphabet", standard_alphabet},
        {"plus", plus_only},
        {"slash", slash_only},
        {"nonzero spare bits (last char B)", std::string(42, 'A') + "B"},
        {"nonzero spare bits (last char D)", std::string(42, 'A') + "D"},
        {"nonzero spare bits in all-FF (last char _)", std::string(42, '_') + "_"},
        {"space", std::string(42, 'A') + " "},
        {"leading whitespace", " " + fb.substr(0, 42)},
        {"newline", fb.substr(0, 21) + "\n" + fb.substr(21, 21)},
        {"NUL", std::string(42, 'A') + std::string(1, '\0')},
        {"non-ASCII byte", std::string(42, 'A') + "\xC3"},
        {"dot", std::string(42, 'A') + "."},
        {"twice the length", std::string(86, 'A')},
    };
    // The SCOPED_TRACE names the case that wrongly decoded.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        EXPECT_FALSE(decode_base64url_32(tc.text).has_value());
    }
}

}  // namespace
}  // namespace brimwick

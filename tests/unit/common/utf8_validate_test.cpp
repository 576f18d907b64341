#include "common/utf8_validate.hpp"

#include <gtest/gtest.h>

#include <array>

#include <string>
#include <string_view>
#include <vector>

#include "common/utf8_decode.hpp"

namespace brimwick {
namespace {

using namespace std::string_view_literals;

struct Utf8Case {
    const char* what;
    std::string_view bytes;
    bool valid;
};

bool valid(const std::vector<uint8_t>& bytes) {
    return is_valid_utf8(bytes.data(), bytes.size());
}

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
    const std::vector<Utf8Case> cases = {
        {"empty", "", true},
        {"ASCII", "room-1.a_b~", true},
        {"NUL is a character", "\x00"sv, true},
        {"two bytes, lowest", "\xc2\x80", true},
        {"two bytes, highest", "\xdf\xbf", true},
        {"three bytes, lowest", "\xe0\xa0\x80", true},
        {"last before the surrogates", "\xed\x9f\xbf", true},
        {"first after the surrogates", "\xee\x80\x80", true},
        {"U+FFFF", "\xef\xbf\xbf", true},
        {"four bytes, lowest", "\xf0\x90\x80\x80", true},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
        {"stray continuation", "\x80", false},
        {"overlong two bytes (c0)", "\xc0\x80", false},
        {"overlong two bytes (c1)", "\xc1\xbf", false},
        {"overlong three bytes", "\xe0\x9f\xbf", false},
        {"high surrogate", "\xed\xa0\x80", false},
        {"low surrogate", "\xed\xbf\xbf", false},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"lead f5", "\xf5\x80\x80\x80", false},
        {"lead ff", "\xff", false},
        {"two bytes cut short", "\xc3", false},
        {"three bytes cut short", "\xe2\x82", false},
        {"four bytes cut short", "\xf0\x9f\x98", false},
        {"ASCII where a continuation belongs", "\xc3\x28", false},
        {"bad third byte", "\xe2\x82\x28", false},
        {"bad fourth byte", "\xf0\x9f\x98\x28", false},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(valid(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end())), c.valid);
    }
}

TEST(Utf8, FindsAFaultAtEveryOffsetAroundTheAsciiFastPath) {
    // The fast path takes 16 ASCII bytes at a time; a fault anywhere in or after a
    // block, and a sequence straddling a block boundary, must still be seen.
    for (size_t at = 0; at < 40; ++at) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> text(40, 'a');
        text[at] = 0xff;
        EXPECT_FALSE(valid(text));

        std::vector<uint8_t> euro(40, 'a');
        if (at + 3 <= euro.size()) {
            euro[at] = 0xe2;
            euro[at + 1] = 0x82;
            euro[at + 2] = 0xac;
            EXPECT_TRUE(valid(euro));
            euro.resize(at + 2);  // cut inside the sequence
            EXPECT_FALSE(valid(euro));
        }
    }
}

// The character decoder the log uses walks text one sequence at a time; the validator
// takes shortcuts (16 ASCII bytes at once, byte ranges instead of decoding). Both must
// draw the same line, so every string of up to three bytes is tried, and every
// four-byte one that starts a multi-byte sequence, with a sample of last bytes.
bool valid_by_decoding(std::string_view text) {
    while (!text.empty()) {
        size_t length = 0;
        if (!decode_utf8_char(text, length)) return false;
        text.remove_prefix(length);
    }
    return true;
}

TEST(Utf8, AgreesWithTheCharacterDecoder) {
    size_t disagreements = 0;
    auto check = [&](const uint8_t* bytes, size_t size) {
        const std::string_view text(reinterpret_cast<const char*>(bytes), size);
        if (is_valid_utf8(bytes, size) != valid_by_decoding(text) && ++disagreements <= 5) {
            ADD_FAILURE() << "disagree on " << ::testing::PrintToString(std::string(text));
        }
    };
    std::array<uint8_t, 4> b{};
    for (unsigned x = 0; x < (1u << 24); ++x) {
        b = {static_cast<uint8_t>(x >> 16), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x), 0};
        if (x < 256) check(&b[2], 1);
        if (x < 65536) check(&b[1], 2);
        check(b.data(), 3);
    }
    for (unsigned lead = 0xc0; lead <= 0xff; ++lead) {
        for (unsigned middle = 0; middle < 65536; ++middle) {
            for (uint8_t last : {0x00, 0x7f, 0x80, 0xbf, 0xc0, 0xff}) {
                b = {static_cast<uint8_t>(lead), static_cast<uint8_t>(middle >> 8),
                     static_cast<uint8_t>(middle), last};
                check(b.data(), 4);
            }
        }
    }
    EXPECT_EQ(disagreements, 0u);
}

}  // namespace
}  // namespace brimwick

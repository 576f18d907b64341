/*
 * Table tests for is_valid_utf8 cover the lowest and highest value of each sequence length, the
 * surrogate gap, overlong forms, values past U+10FFFF and cut-short sequences. A second test moves
 * a fault, and a three-byte sequence, through every offset of a 40-byte buffer, so the 16-byte
 * ASCII fast path is crossed at every alignment.
 */
#include "protocol/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/protocol/hex.hpp"

namespace brimwick {
namespace {

struct Utf8Case {
    const char* what;
    const char* bytes;
    bool valid;
};

bool valid(const std::vector<uint8_t>& bytes) {
    return is_valid_utf8(bytes.data(), bytes.size());
}

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
    const std::vector<Utf8Case> cases = {
        {"empty", "", true},
        {"ASCII", "'room-1.a_b~'", true},
        {"NUL is a character", "00", true},
        {"two bytes, lowest", "c2 80", true},
        {"two bytes, highest", "df bf", true},
        {"three bytes, lowest", "e0 a0 80", true},
        {"last before the surrogates", "ed 9f bf", true},
        {"first after the surrogates", "ee 80 80", true},
        {"U+FFFF", "ef bf bf", true},
        {"four bytes, lowest", "f0 90 80 80", true},
        {"U+10FFFF", "f4 8f bf bf", true},
        {"stray continuation", "80", false},
        {"overlong two bytes (c0)", "c0 80", false},
        {"overlong two bytes (c1)", "c1 bf", false},
        {"overlong three bytes", "e0 9f bf", false},
        {"high surrogate", "ed a0 80", false},
        {"low surrogate", "ed bf bf", false},
        {"overlong four bytes", "f0 8f bf bf", false},
        {"above U+10FFFF", "f4 90 80 80", false},
        {"lead f5", "f5 80 80 80", false},
        {"lead ff", "ff", false},
        {"two bytes cut short", "c3", false},
        {"three bytes cut short", "e2 82", false},
        {"four bytes cut short", "f0 9f 98", false},
        {"ASCII where a continuation belongs", "c3 28", false},
        {"bad third byte", "e2 82 28", false},
        {"bad fourth byte", "f0 9f 98 28", false},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(valid(test::hex(c.bytes)), c.valid);
    }
}

TEST(Utf8, FindsAFaultAtEveryOffsetAroundTheAsciiFastPath) {
    // The fast path takes 16 ASCII bytes at a time; a fault anywhere in or after a
    // block, and a sequence straddling a block boundary, must still be seen.
    for (size_t at = 0; at < 40; ++at) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> text(40, 'a');
        // A 0xff byte is never valid, so it must be refused at every position, whether inside a
        // 16-byte block or in the 8-byte tail after the second block.
        text[at] = 0xff;
        EXPECT_FALSE(valid(text));

        std::vector<uint8_t> euro(40, 'a');
        // The three-byte sequence fits only while at is at most 37. Placed at 15, it straddles the
        // first block boundary.
        if (at + 3 <= euro.size()) {
            euro[at] = 0xe2;
            euro[at + 1] = 0x82;
            euro[at + 2] = 0xac;
            EXPECT_TRUE(valid(euro));
            // The cut leaves the lead byte and one continuation at the very end of the buffer.
            euro.resize(at + 2);  // cut inside the sequence
            EXPECT_FALSE(valid(euro));
        }
    }
}

}  // namespace
}  // namespace brimwick

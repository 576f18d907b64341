#include "log/log_sanitize.hpp"

#include <gtest/gtest.h>

#include <string>


namespace brimwick {
namespace {

TEST(SanitizeForLog, Escapes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"room-1", "room-1"},
        {"", ""},
        {std::string("a\0b", 3), "a\\0b"},
        {"\t\n\r", "\\t\\n\\r"},
        {"\"'\\", "\\\"\\'\\\\"},
        {"a b/c?", "a b/c?"},
        {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
        {"\xc2\x85", "\\u{85}"},                   // C1 control
        {"\xc2\xa0", "\\u{a0}"},                   // no-break space
        {"caf\xc3\xa9", "caf\xc3\xa9"},            // é precomposed stays
        {"e\xcc\x81", "e\\u{301}"},                // combining acute accent
        {"\xe2\x80\x8b", "\\u{200b}"},             // zero width space
        {"\xe2\x80\x8d", "\\u{200d}"},             // zero width joiner
        {"\xe2\x80\xae", "\\u{202e}"},             // right-to-left override
        {"\xef\xbb\xbf", "\\u{feff}"},             // byte order mark
        {"\xee\x80\x80", "\\u{e000}"},             // private use
        {"\xef\xb8\x8f", "\\u{fe0f}"},             // variation selector
        {"\xf3\xa0\x84\x80", "\\u{e0100}"},        // variation selector supplement
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},          // CJK stays
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // emoji stays
        {"\xff", "\\xff"},                         // not UTF-8
        {"a\xc3", "a\\xc3"},                       // truncated sequence
        {"\xc0\xaf", "\\xc0\\xaf"},                // overlong form
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},       // encoded surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_for_log(c.in), c.out) << c.in;
}

TEST(SanitizeForLog, CutsAfter128Characters) {
    const std::string exactly(128, 'x');
    EXPECT_EQ(sanitize_for_log(exactly), exactly);
    EXPECT_EQ(sanitize_for_log(exactly + "y"), exactly + "\u2026");

    // Characters, not bytes, are counted, and escapes do not shorten the budget.
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += "\xc3\xa9";
    std::string expected;
    for (int i = 0; i < 128; ++i) expected += "\xc3\xa9";
    EXPECT_EQ(sanitize_for_log(wide), expected + "\u2026");
    EXPECT_EQ(sanitize_for_log(std::string(200, '\n')),
              [] {
                  std::string s;
                  for (int i = 0; i < 128; ++i) s += "\\n";
                  return s + "\u2026";
              }());
}

TEST(SanitizeForLog, ClassificationBoundaries) {
    EXPECT_FALSE(escapes_code_point(U' '));
    EXPECT_FALSE(escapes_code_point(U'~'));
    EXPECT_FALSE(escapes_code_point(0x2FF));
    EXPECT_TRUE(escapes_code_point(0x300));
    EXPECT_TRUE(escapes_code_point(0x36F));
    EXPECT_FALSE(escapes_code_point(0x370));
    EXPECT_TRUE(escapes_code_point(0x10FFFF));
    EXPECT_TRUE(escapes_code_point(0xE0001));
}

}  // namespace
}  // namespace brimwick

/*
 * Checks configuration bytes as UTF-8 one code point at a time, optionally also against YAML's
 * printable set, and reports the first fault with a 1-based line and a byte column. scan drives
 * decode_one and yaml_printable. The two public finders differ only in the flag they pass.
 * describe_text_problem turns a found problem into a message.
 */
#include "config/text_check.hpp"

namespace brimwick {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Length of the well-formed UTF-8 sequence at the start of `s` and its code point,
// or 0 when it is not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decode_one(std::string_view s, char32_t& out) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Leads 0xC0 and 0xC1 could only encode values below 0x80, so the two-byte range starts at
    // 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        out = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        out = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // UTF-16 surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        out = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, so no byte past the end is ever
    // read.
    if (s.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(i);
        // Only the second byte carries the narrowed bounds. For E0 A0 80, out goes 0, then 0x20,
        // then 0x20 << 6 = 0x800, the smallest three-byte value.
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (next < min || next > max) return 0;
        out = (out << 6) | (next & 0x3F);
    }
    return length;
}

// YAML 1.2's c-printable set, which a stream may not leave.
bool yaml_printable(char32_t c) {
    if (c == 0x09 || c == 0x0A || c == 0x0D) return true;
    if (c < 0x20 || c == 0x7F) return false;
    // NEL (U+0085) is the only C1 control YAML allows.
    if (c >= 0x80 && c <= 0x9F) return c == 0x85;
    return c != 0xFFFE && c != 0xFFFF;
}

std::optional<TextProblem> scan(std::string_view text, bool printable_only) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const std::size_t length = decode_one(text.substr(i), c);
        if (length == 0) {
            return TextProblem{TextFault::invalid_utf8, line, i - line_start + 1};
        }
        if (printable_only && !yaml_printable(c)) {
            return TextProblem{TextFault::forbidden_character, line, i - line_start + 1};
        }
        i += length;
        // Only LF starts a new line, so text that ends its lines with CR alone is counted as one
        // long line.
        if (c == '\n') {
            ++line;
            line_start = i;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view strip_utf8_bom(std::string_view text) {
    // Only a UTF-8 mark is removed. The result is a view into the caller's buffer, so that buffer
    // must outlive it.
    if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
    return text;
}

std::optional<TextProblem> find_invalid_utf8(std::string_view text) {
    return scan(text, false);
}

std::optional<TextProblem> find_unreadable_text(std::string_view text) {
    return scan(text, true);
}

std::string describe_text_problem(const TextProblem& problem) {
    std::string text = problem.fault == TextFault::invalid_utf8 ? "invalid UTF-8"
                                                                : "character not allowed in YAML";
    text +=
        " at line " + std::to_string(problem.line) + " column " + std::to_string(problem.column);
    return text;
}

}  // namespace brimwick

// Byte-level checks on configuration text before the YAML reader sees it.
// The reader validates nothing itself: invalid UTF-8 passes through, a leading FF FE or
// FE FF switches it to UTF-16, and a NUL silently cuts a value short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimwick {

enum class TextFault {
    invalid_utf8,         // not UTF-8 at all: a read failure
    forbidden_character,  // valid UTF-8 but outside YAML's printable set (NUL, most controls)
};

struct TextProblem {
    TextFault fault;
    std::size_t line;    // 1-based
    std::size_t column;  // 1-based, counted in bytes like the YAML reader's positions
};

// The text without a leading UTF-8 byte-order mark, which YAML allows and ignores.
std::string_view strip_utf8_bom(std::string_view text);

// The first invalid UTF-8 sequence in `text`.
std::optional<TextProblem> find_invalid_utf8(std::string_view text);

// The first invalid UTF-8 sequence or character that YAML does not allow in a stream
// (C0 controls other than tab, LF and CR; DEL; C1 controls other than NEL; U+FFFE,
// U+FFFF), whichever comes first.
std::optional<TextProblem> find_unreadable_text(std::string_view text);

// "invalid UTF-8 at line 2 column 7", "character not allowed in YAML at line 1 column 3".
// Never names the bytes themselves: they may belong to a secret.
std::string describe_text_problem(const TextProblem& problem);

}  // namespace brimwick

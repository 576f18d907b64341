// Making untrusted text safe to put in one log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brimwick {

inline constexpr size_t kSanitizedMaxChars = 128;

// Escapes `text` for a log line and cuts it after 128 characters, appending U+2026
// when anything was cut. Escapes: \0 \t \n \r \" \' \\; a character that is not
// printable, or a combining (grapheme-extending) one above U+02FF, becomes \u{hex}
// (lower case, no leading zeros). A byte that is not part of valid UTF-8 becomes
// \xhh (two lower-case hex digits) and counts as one character.
std::string sanitize_for_log(std::string_view text);

// Whether sanitize_for_log writes the code point as \u{hex}. Exposed for tests.
bool escapes_code_point(char32_t c);

}  // namespace brimwick

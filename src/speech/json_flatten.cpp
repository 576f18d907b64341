#include "speech/json_flatten.hpp"

#include <cstdint>

namespace brimwick {
namespace {

constexpr auto npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes a number or a literal may be made of; the parser judges whether they make one.
bool is_scalar_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
}

// The position after the string whose opening quote is at `pos`, or npos when it does
// not end. Escapes are only stepped over here; the parser checks them.
std::size_t string_end(std::string_view s, std::size_t pos) {
    for (std::size_t i = pos + 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return npos;
}

std::string broken(std::string_view what, std::size_t at) {
    return std::string(what) + " at byte " + std::to_string(at) + " (deep inside nested values)";
}

// Checks the brackets, commas and colons of the container that opens at `pos` and
// appends its scalars to `out` as one flat array. The only state per level is one byte
// saying which kind of container is open, so it takes no more memory than the text.
Result<std::size_t, std::string> flatten_container(std::string_view s, std::size_t pos, std::string& out) {
    enum class Expect : uint8_t { ValueOrClose, Value, KeyOrClose, Key, Colon, CommaOrClose };
    std::string open;
    Expect expect = Expect::Value;
    bool first = true;
    out += '[';
    std::size_t i = pos;
    for (;;) {
        while (i < s.size() && is_space(s[i])) ++i;
        if (i == s.size()) return unexpected(broken("incomplete JSON", i));
        const char c = s[i];
        if (c == ']' || c == '}') {
            const bool allowed = expect == Expect::CommaOrClose || (expect == Expect::ValueOrClose && c == ']') ||
                                 (expect == Expect::KeyOrClose && c == '}');
            if (!allowed || open.back() != (c == ']' ? '[' : '{')) return unexpected(broken("syntax error", i));
            open.pop_back();
            ++i;
            if (open.empty()) {
                out += ']';
                return i;
            }
            expect = Expect::CommaOrClose;
            continue;
        }
        bool key = false;
        switch (expect) {
            case Expect::CommaOrClose:
                if (c != ',') return unexpected(broken("syntax error", i));
                ++i;
                expect = open.back() == '[' ? Expect::Value : Expect::Key;
                continue;
            case Expect::Colon:
                if (c != ':') return unexpected(broken("syntax error", i));
                ++i;
                expect = Expect::Value;
                continue;
            case Expect::Key:
            case Expect::KeyOrClose:
                if (c != '"') return unexpected(broken("syntax error", i));
                key = true;
                break;
            case Expect::Value:
            case Expect::ValueOrClose:
                if (c == '[' || c == '{') {
                    open += c;
                    expect = c == '[' ? Expect::ValueOrClose : Expect::KeyOrClose;
                    ++i;
                    continue;
                }
                break;
        }
        std::size_t end = i;
        if (c == '"') {
            end = string_end(s, i);
            if (end == npos) return unexpected(broken("incomplete JSON", s.size()));
        } else {
            while (end < s.size() && is_scalar_byte(s[end])) ++end;
            if (end == i) return unexpected(broken("syntax error", i));
        }
        if (!first) out += ',';
        first = false;
        out.append(s.substr(i, end - i));
        i = end;
        expect = key ? Expect::Colon : Expect::CommaOrClose;
    }
}

}  // namespace

Result<std::optional<std::string>, std::string> flatten_deep_json(std::string_view text, std::size_t depth) {
    std::optional<std::string> flat;
    std::size_t copied = 0;
    std::size_t open = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t end = string_end(text, i);
            if (end == npos) break;  // the parser reports it
            i = end;
            continue;
        }
        if ((c == '[' || c == '{') && open == depth) {
            if (!flat) flat.emplace().reserve(text.size());
            flat->append(text.substr(copied, i - copied));
            auto end = flatten_container(text, i, *flat);
            if (!end) return unexpected(end.error());
            i = copied = *end;
            continue;
        }
        // Counts as the parser will, as long as the text is well formed; where it is
        // not, the parser fails on the bytes copied as they are.
        if (c == '[' || c == '{') ++open;
        if ((c == ']' || c == '}') && open > 0) --open;
        ++i;
    }
    if (flat) flat->append(text.substr(copied));
    return flat;
}

}  // namespace brimwick

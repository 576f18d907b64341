#include "speech/base64url.hpp"

namespace brimwick {
namespace {

// The 6-bit value of a URL-safe Base64 character, or -1.
int sextet(char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '-') return 62;
    if (ch == '_') return 63;
    return -1;
}

}  // namespace

std::optional<Bytes32> decode_base64url_32(std::string_view text) {
    if (text.size() != kBase64Url32Length) return std::nullopt;

    Bytes32 out{};
    size_t written = 0;
    uint32_t acc = 0;
    unsigned bits = 0;
    for (char ch : text) {
        const int v = sextet(ch);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<uint8_t>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    // 43 characters carry 258 bits for 256: the last character's 2 low bits are
    // spare and must be zero, or four different texts would name the same value.
    if (written != out.size() || acc != 0) return std::nullopt;
    return out;
}

}  // namespace brimwick

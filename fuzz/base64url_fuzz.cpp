// decode_base64url_32 on arbitrary bytes. Strict decoding means one spelling per
// value: whatever it accepts must be exactly what encoding the decoded bytes gives,
// so no second text can ever name the same admission value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "speech/base64url.hpp"

namespace {

[[noreturn]] void property_failed(const char* what) {
    std::fprintf(stderr, "base64url_fuzz: %s\n", what);
    std::abort();
}

// The reference encoder, written independently of the decoder under test.
std::string encode_unpadded(const brimwick::Bytes32& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k) group = (group << 8) | (k < n ? bytes[i + k] : 0);
        for (size_t k = 0; k < n + 1; ++k) out += kAlphabet[(group >> (18 - 6 * k)) & 63];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = brimwick::decode_base64url_32(text);
    if (!decoded) return 0;
    if (encode_unpadded(*decoded) != text) property_failed("accepted a text that is not the value's one spelling");
    return 0;
}

#include "common/utf8_validate.hpp"

#include <cstring>

namespace brimwick {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

bool is_continuation(uint8_t b) {
    return (b & 0xc0) == 0x80;
}

}  // namespace

bool is_valid_utf8(const uint8_t* data, size_t size) {
    size_t i = 0;
    while (i < size) {
        // Room ids, messages and close reasons are nearly always ASCII: clear 16 bytes
        // per step.
        if (size - i >= 16) {
            uint64_t a;
            uint64_t b;
            std::memcpy(&a, data + i, 8);
            std::memcpy(&b, data + i + 8, 8);
            if (((a | b) & kHighBits) == 0) {
                i += 16;
                continue;
            }
        }
        const uint8_t lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const size_t left = size - i;
        if (lead < 0xc2) return false;  // stray continuation byte, or overlong 2-byte form
        if (lead < 0xe0) {
            if (left < 2 || !is_continuation(data[i + 1])) return false;
            i += 2;
            continue;
        }
        if (lead < 0xf0) {
            if (left < 3) return false;
            // The second byte's range excludes overlong forms (E0) and surrogates (ED).
            const uint8_t lo = lead == 0xe0 ? 0xa0 : 0x80;
            const uint8_t hi = lead == 0xed ? 0x9f : 0xbf;
            const uint8_t b1 = data[i + 1];
            if (b1 < lo || b1 > hi || !is_continuation(data[i + 2])) return false;
            i += 3;
            continue;
        }
        if (lead < 0xf5) {
            if (left < 4) return false;
            // Overlong forms (F0) and code points above U+10FFFF (F4 90.., F5..) are refused.
            const uint8_t lo = lead == 0xf0 ? 0x90 : 0x80;
            const uint8_t hi = lead == 0xf4 ? 0x8f : 0xbf;
            const uint8_t b1 = data[i + 1];
            if (b1 < lo || b1 > hi || !is_continuation(data[i + 2]) ||
                !is_continuation(data[i + 3]))
                return false;
            i += 4;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace brimwick

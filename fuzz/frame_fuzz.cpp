// decode_frame on arbitrary bytes: it must never crash or read out of bounds (ASan and
// UBSan watch), and every frame it accepts must survive the relay's forwarding path,
// which re-encodes what it decoded: the encoding decodes to the same frame, and
// encoding that again gives the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "protocol/codec.hpp"

namespace {

[[noreturn]] void property_failed(const char* what) {
    std::fprintf(stderr, "frame_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brimwick;
    const auto decoded = decode_frame({data, size});
    if (!decoded) {
        if (decoded.error().description().empty()) property_failed("error without description");
        return 0;
    }
    const std::vector<uint8_t> encoded = encode_frame(*decoded);
    if (encoded.size() != encoded_size(*decoded)) property_failed("encoded_size disagrees");
    const auto again = decode_frame(encoded);
    if (!again) property_failed("re-encoded frame does not decode");
    if (!(*again == *decoded)) property_failed("re-encoded frame decodes to another frame");
    if (encode_frame(*again) != encoded) property_failed("re-encoding is not stable");
    return 0;
}

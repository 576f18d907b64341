// decode_frame on arbitrary bytes: it must never crash or read out of bounds (ASan and
// UBSan watch), and every frame it accepts must survive the relay's forwarding path,
// which re-encodes what it decoded: the encoding decodes to the same frame, and
// encoding that again gives the same bytes. The relay passes data and ack on without
// re-encoding when check_relay_frame_in_place accepts them, so it must accept exactly
// the messages that re-encoding would leave unchanged: then a peer receives the same
// bytes whichever way its frame went.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "protocol/codec.hpp"
#include "protocol/relay_in_place.hpp"

namespace {

[[noreturn]] void property_failed(const char* what) {
    std::fprintf(stderr, "frame_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brimwick;
    const std::span<const uint8_t> message(data, size);
    const auto in_place = check_relay_frame_in_place(message);
    const auto decoded = decode_frame(message);
    if (!decoded) {
        if (decoded.error().description().empty()) property_failed("error without description");
        if (in_place) property_failed("passed on as it came a message the decoder refuses");
        return 0;
    }
    const std::vector<uint8_t> encoded = encode_frame(*decoded);
    if (encoded.size() != encoded_size(*decoded)) property_failed("encoded_size disagrees");
    const auto again = decode_frame(encoded);
    if (!again) property_failed("re-encoded frame does not decode");
    if (!(*again == *decoded)) property_failed("re-encoded frame decodes to another frame");
    if (encode_frame(*again) != encoded) property_failed("re-encoding is not stable");

    const auto* data_frame = std::get_if<Data>(&*decoded);
    const bool relayed = data_frame != nullptr || std::holds_alternative<Ack>(*decoded);
    const bool unchanged = relayed && encoded.size() == size && std::equal(encoded.begin(), encoded.end(), data);
    if (in_place && !unchanged) property_failed("passed on as it came a message that re-encoding changes");
    if (!in_place && unchanged) property_failed("re-encoded a message already in the encoder's form");
    if (in_place && (in_place->is_data != (data_frame != nullptr) ||
                     in_place->ciphertext_bytes != (data_frame ? data_frame->ciphertext.size() : 0)))
        property_failed("counted a frame passed on as it came differently from its decoding");
    // The encoder's own output of a relayed frame always takes the fast path.
    if (relayed && !check_relay_frame_in_place(encoded)) property_failed("the encoder's form was not recognised");
    return 0;
}

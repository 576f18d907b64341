// parse_ws_query on arbitrary bytes, as they arrive after the `?` of a request target.
// Beyond not crashing: whatever it accepts must come back unchanged when its fields
// are written out again fully percent-escaped in the other order, with noise keys
// between them, so that decoding neither loses nor invents bytes and unrelated keys
// never leak into the record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/ws_query.hpp"

namespace {

[[noreturn]] void property_failed(const char* what) {
    std::fprintf(stderr, "ws_query_fuzz: %s\n", what);
    std::abort();
}

std::string percent_all(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brimwick;
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    if (form_decode(query).size() > query.size()) property_failed("decoding made the text longer");

    const auto parsed = parse_ws_query(query);
    if (!parsed) {
        if (parsed.error().empty()) property_failed("refusal without a reason");
        return 0;
    }
    if (parsed->role != Role::Cli && parsed->role != Role::App) property_failed("role out of range");

    const std::string role(parsed->role == Role::Cli ? "cli" : "app");
    const std::string again = "&x=%ZZ&role=" + percent_all(role) + "&&room%5Fid=" +
                              percent_all(parsed->room_id) + "&room_idx=1";
    const auto reparsed = parse_ws_query(again);
    if (!reparsed) property_failed("the escaped form of an accepted query is refused");
    if (!(*reparsed == *parsed)) property_failed("the escaped form decodes to another record");
    return 0;
}

// parse_rtasr_body on arbitrary bytes. The input is the Content-Type value, a newline,
// then the body; without a newline there is no Content-Type header at all. Every
// refusal is one of the four statuses with its fixed text, and an accepted request,
// serialised again as an object with extra keys, parses back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "speech/rtasr_body.hpp"

namespace {

[[noreturn]] void property_failed(const char* what) {
    std::fprintf(stderr, "rtasr_body_fuzz: %s\n", what);
    std::abort();
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

void check_refusal(const brimwick::RtasrBodyRefusal& refusal) {
    using namespace brimwick;
    std::string_view expected;
    switch (refusal.status) {
        case 400: expected = kRtasrMalformedJsonText; break;
        case 413: expected = kRtasrBodyTooLargeText; break;
        case 415: expected = kRtasrUnsupportedMediaTypeText; break;
        case 422: expected = kRtasrWrongShapeText; break;
        default: property_failed("refusal with an unexpected status");
    }
    if (!starts_with(refusal.text, expected) || !starts_with(refusal.text.substr(expected.size()), ": ")) {
        property_failed("refusal text does not match its status");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brimwick;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    std::optional<std::string_view> content_type;
    std::string_view body = input;
    if (newline != std::string_view::npos) {
        content_type = input.substr(0, newline);
        body = input.substr(newline + 1);
    }

    const auto parsed = parse_rtasr_body(content_type, body);
    if (!parsed) {
        check_refusal(parsed.error());
        return 0;
    }
    if (!content_type || !is_json_content_type(*content_type)) property_failed("accepted without a JSON type");

    boost::json::object again;
    again["other"] = boost::json::array{1, "two", nullptr};
    again["relay_admission"] = parsed->relay_admission;
    again["room_id"] = parsed->room_id;
    const auto reparsed = parse_rtasr_body("application/json", boost::json::serialize(again));
    if (!reparsed) property_failed("the serialised form of an accepted body is refused");
    if (!(*reparsed == *parsed)) property_failed("the serialised form parses to another request");
    return 0;
}

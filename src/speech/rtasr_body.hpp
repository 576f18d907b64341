// Reading the speech-URL request body: the declared content type, the size limit and
// the JSON shape. Every refusal is a plain-text reply whose text names the kind of
// problem and, after ": ", a short reason; no refusal echoes the body back.
// Never trusts the body: any bytes give a request or a refusal, never a crash.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_reply.hpp"
#include "common/result.hpp"

namespace brimwick {

// Largest body the HTTP layer buffers for this route (2 MiB); a longer one is refused
// with rtasr_body_too_large_reply() while reading.
inline constexpr size_t kRtasrMaxBodyBytes = 2097152;
// Levels of nesting the JSON parser descends itself: it recurses once per level, so
// this bounds its stack. Values nested deeper are flattened before it reads them
// (speech/json_flatten.hpp): deep nesting inside an ignored value is ignored like any
// other value, and the body limit bounds the work.
inline constexpr size_t kRtasrMaxJsonDepth = 64;

inline constexpr std::string_view kRtasrUnsupportedMediaTypeText =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kRtasrMalformedJsonText =
    "Failed to parse the request body as JSON";
inline constexpr std::string_view kRtasrWrongShapeText =
    "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view kRtasrBodyTooLargeText = "Failed to buffer the request body";

// The body as sent: both texts still unchecked (the endpoint validates them).
struct RtasrUrlRequest {
    std::string room_id;
    std::string relay_admission;
    bool operator==(const RtasrUrlRequest&) const = default;
};

struct RtasrBodyRefusal {
    unsigned status = 400;  // 400, 413, 415 or 422
    std::string text;       // plain text, one of the texts above plus ": reason"
};

// True for "application/json" and "application/<name>+json", case-insensitive, with
// optional well-formed parameters (";charset=utf-8" and the like, values ignored).
bool is_json_content_type(std::string_view content_type);

// The 415 for a request that does not declare a JSON body, or nullopt. Needs only the
// head, so the HTTP layer asks it before reading a body it would refuse anyway.
std::optional<RtasrBodyRefusal> check_rtasr_content_type(std::optional<std::string_view> content_type);

// The whole step: content type (415), size (413), JSON syntax (400), shape (422).
// `content_type` is the Content-Type header's value, nullopt when there is none.
// Accepts an object holding "room_id" and "relay_admission" once each as strings
// (other keys and their values are ignored), or an array of exactly two strings,
// room_id first.
Result<RtasrUrlRequest, RtasrBodyRefusal> parse_rtasr_body(
    std::optional<std::string_view> content_type, std::string_view body);

HttpReply rtasr_body_refusal_reply(const RtasrBodyRefusal& refusal);
// The 413 the HTTP layer sends when the body exceeds kRtasrMaxBodyBytes.
HttpReply rtasr_body_too_large_reply();

}  // namespace brimwick

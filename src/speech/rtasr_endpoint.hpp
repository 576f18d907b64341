// POST /api/asr/xfyun/rtasr-url: hands a member of a protected room a signed URL for
// the speech service. Checks run in a fixed order and the first failure answers;
// only requests that passed every room check spend rate-limit tokens. No answer and
// no error text ever carries the API secret, and no refusal is logged.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_reply.hpp"
#include "config/config.hpp"
#include "speech/rtasr_body.hpp"
#include "speech/rtasr_limiter.hpp"
#include "speech/rtasr_signing.hpp"

namespace brimwick {

class RoomRegistry;

// What the endpoint works with: the speech service's settings, the rooms it asks
// about (never changes them) and its rate limiter.
struct RtasrContext {
    std::shared_ptr<const RelayConfig> config;
    std::shared_ptr<const RoomRegistry> rooms;
    std::shared_ptr<RtasrRateLimiter> limiter;
};

// Refusal codes, sent as {"error": code}.
inline constexpr std::string_view kRtasrErrorDisabled = "rtasr_disabled";                     // 503
inline constexpr std::string_view kRtasrErrorInvalidRoomId = "invalid_room_id";               // 400
inline constexpr std::string_view kRtasrErrorInvalidAdmission = "invalid_relay_admission";    // 400
inline constexpr std::string_view kRtasrErrorRoomNotFound = "room_not_found";                 // 404
inline constexpr std::string_view kRtasrErrorRoomUnprotected = "room_unprotected";            // 401
inline constexpr std::string_view kRtasrErrorUnauthorized = "unauthorized";                   // 401
inline constexpr std::string_view kRtasrErrorRateLimited = "rate_limited";                    // 429

// How each request ended, for metrics: signed, one of the refusal codes above, or a
// body refused before the checks (wrong type, too large, not JSON, wrong shape).
enum class RtasrOutcome : uint8_t {
    Signed,
    Disabled,
    InvalidRoomId,
    InvalidAdmission,
    RoomNotFound,
    RoomUnprotected,
    Unauthorized,
    RateLimited,
    InvalidBody,
};
inline constexpr size_t kRtasrOutcomeKinds = 9;

// Counts one request's outcome; the handlers below count their own, the HTTP layer
// the bodies it refuses before reading them.
void count_rtasr_outcome(RtasrOutcome outcome);
// Outcomes since the process started, indexed by RtasrOutcome.
std::array<uint64_t, kRtasrOutcomeKinds> rtasr_outcome_totals();

// The whole request as the HTTP layer has it: the Content-Type header's value (nullopt
// when absent) and the complete body, already held to kRtasrMaxBodyBytes while
// reading (an over-long body is answered with rtasr_body_too_large_reply() instead).
// Reads the monotonic clock for the buckets and the wall clock for the signature.
HttpReply rtasr_url_handler(const RtasrContext& endpoint, std::optional<std::string_view> content_type,
                            std::string_view body);

// The same with both clocks given: `now` for the buckets, `signing_time` in whole
// seconds since the Unix epoch for the URL.
HttpReply rtasr_url_handler(const RtasrContext& endpoint, std::optional<std::string_view> content_type,
                            std::string_view body, Instant now, uint64_t signing_time);

// The checks after the body was read: service, room id, admission value, room,
// global bucket, room bucket, then the signed answer.
HttpReply handle_rtasr_request(const RtasrContext& endpoint, const RtasrUrlRequest& request,
                               Instant now, uint64_t signing_time);

// Whole seconds since the Unix epoch; a clock reading before the epoch gives 0.
uint64_t rtasr_signing_time(std::chrono::system_clock::time_point wall_clock);

// {"url":...,"expires_at":...,"max_duration_seconds":...}, compact, in that order.
std::string rtasr_url_response_json(const RtasrUrlResponse& response);

}  // namespace brimwick

/*
 * Serves the speech-URL endpoint. rtasr_url_handler first has parse_rtasr_body read the body; a
 * refused body is counted as InvalidBody and answered as plain text, and an accepted one goes to
 * handle_rtasr_request. There the checks run in order and the first failure answers as {"error":
 * code} JSON. Every request adds one count to a process-wide tally indexed by RtasrOutcome, and
 * rtasr_outcome_totals sums it. The overload that takes both instants lets tests fix the clocks.
 */
#include "speech/rtasr_endpoint.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "common/thread_tallies.hpp"
#include "rooms/registry.hpp"
#include "rooms/room_id.hpp"
#include "speech/base64url.hpp"

namespace brimwick {
namespace {

HttpReply json_reply(unsigned status, std::string body) {
    return HttpReply{status, kContentTypeJson, std::move(body), {}};
}

// boost::json escapes the code as it serializes, so kRtasrErrorRateLimited becomes
// {"error":"rate_limited"}.
HttpReply error_reply(unsigned status, std::string_view code) {
    boost::json::object body;
    body["error"] = code;
    return json_reply(status, boost::json::serialize(body));
}

// Counts first and then builds the reply, so each early return in handle_rtasr_request adds
// exactly one count.
HttpReply refuse(RtasrOutcome outcome, unsigned status, std::string_view code) {
    count_rtasr_outcome(outcome);
    return error_reply(status, code);
}

// A function-local static is built on first use, and its initialization is thread-safe; counting
// and totals share this one instance.
ThreadTallies<kRtasrOutcomeKinds>& outcome_tallies() {
    static ThreadTallies<kRtasrOutcomeKinds> tallies;
    return tallies;
}

}  // namespace

// The enumerator's value is the tally index, so kRtasrOutcomeKinds has to cover every enumerator.
void count_rtasr_outcome(RtasrOutcome outcome) { outcome_tallies().add(static_cast<size_t>(outcome)); }

std::array<uint64_t, kRtasrOutcomeKinds> rtasr_outcome_totals() { return outcome_tallies().sum(); }

uint64_t rtasr_signing_time(std::chrono::system_clock::time_point wall_clock) {
    const auto since_epoch = wall_clock.time_since_epoch();
    // Guards the unsigned cast: a reading 5 s before the epoch gives 0, not a huge wrapped value.
    if (since_epoch.count() <= 0) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::string rtasr_url_response_json(const RtasrUrlResponse& response) {
    // boost::json::object keeps insertion order, which is the order clients see.
    boost::json::object body;
    body["url"] = response.url;
    body["expires_at"] = response.expires_at;
    body["max_duration_seconds"] = response.max_duration_seconds;
    return boost::json::serialize(body);
}

HttpReply handle_rtasr_request(const RtasrContext& endpoint, const RtasrUrlRequest& request,
                               Instant now, uint64_t signing_time) {
    const auto& rtasr = endpoint.config->xfyun.rtasr;
    // Checked first, so a disabled service answers 503 without touching the rooms or the limiter.
    if (!rtasr || !rtasr->enabled) return refuse(RtasrOutcome::Disabled, 503, kRtasrErrorDisabled);

    if (!is_valid_room_id(request.room_id)) return refuse(RtasrOutcome::InvalidRoomId, 400, kRtasrErrorInvalidRoomId);

    // Any value that does not decode to exactly a Bytes32 is refused here, before the room
    // registry is asked.
    const std::optional<Bytes32> admission = decode_base64url_32(request.relay_admission);
    if (!admission) return refuse(RtasrOutcome::InvalidAdmission, 400, kRtasrErrorInvalidAdmission);

    switch (check_room_admission(*endpoint.rooms, request.room_id, *admission)) {
        case AdmissionCheck::Ok: break;
        case AdmissionCheck::RoomNotFound: return refuse(RtasrOutcome::RoomNotFound, 404, kRtasrErrorRoomNotFound);
        case AdmissionCheck::RoomUnprotected:
            return refuse(RtasrOutcome::RoomUnprotected, 401, kRtasrErrorRoomUnprotected);
        case AdmissionCheck::Unauthorized: return refuse(RtasrOutcome::Unauthorized, 401, kRtasrErrorUnauthorized);
    }

    // Only now, with the caller shown to be a member, are tokens spent: a stranger
    // cannot drain the allowance of the server or of someone else's room.
    if (!endpoint.limiter->try_acquire(request.room_id, now)) {
        return refuse(RtasrOutcome::RateLimited, 429, kRtasrErrorRateLimited);
    }

    // Counted only on the success path; each refusal above was counted inside refuse.
    count_rtasr_outcome(RtasrOutcome::Signed);
    return json_reply(200, rtasr_url_response_json(sign_rtasr_url(*rtasr, signing_time)));
}

HttpReply rtasr_url_handler(const RtasrContext& endpoint, std::optional<std::string_view> content_type,
                            std::string_view body, Instant now, uint64_t signing_time) {
    auto request = parse_rtasr_body(content_type, body);
    if (!request) {
        count_rtasr_outcome(RtasrOutcome::InvalidBody);
        return rtasr_body_refusal_reply(request.error());
    }
    return handle_rtasr_request(endpoint, *request, now, signing_time);
}

HttpReply rtasr_url_handler(const RtasrContext& endpoint, std::optional<std::string_view> content_type,
                            std::string_view body) {
    // Reads the steady clock for the buckets and the wall clock for the URL's signature.
    return rtasr_url_handler(endpoint, content_type, body, std::chrono::steady_clock::now(),
                             rtasr_signing_time(std::chrono::system_clock::now()));
}

}  // namespace brimwick

/*
 * Tests the RTASR URL endpoint handler against a real room registry and a rate limiter created at
 * a fixed instant. The fixture builds its context through use_config, which replaces the config,
 * registry and limiter together and joins one cli in each of two rooms. post() passes a fixed
 * monotonic instant and a fixed wall time into rtasr_url_handler, so bucket refill and URL signing
 * give the same result on every run. The tests check status, content type and exact body, and the
 * order in which refusals are chosen. They also check the outcome counters and that refused
 * requests spend no tokens.
 */
#include "speech/rtasr_endpoint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rooms/peer_channel.hpp"
#include "rooms/registry.hpp"
#include "speech/rtasr_limiter.hpp"

namespace brimwick {
namespace {

using std::chrono::seconds;

constexpr std::string_view kJson = "application/json";
// Fixed base instant. Every later instant in these tests is built by adding to it.
const Instant kT0 = Instant{} + std::chrono::hours(1000);
// Wall-clock seconds used as the signing time. The expected URL and expires_at (kWallTime + 90)
// are derived from this value.
constexpr uint64_t kWallTime = 1700000000;
// Set as api_secret, then searched for in reply bodies to show it is never echoed.
constexpr const char* kSecret = "do-not-leak-this-secret";

// The admission value of the protected room: bytes 0..31, and its URL-safe text.
constexpr const char* kAdmissionText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// A well-formed value of 32 other bytes (all 0xFF).
constexpr const char* kOtherAdmissionText = "__________________________________________8";

// The 32 bytes 0, 1, ..., 31 that the protected room is joined with. kAdmissionText must encode
// exactly these bytes for a request to be signed.
Bytes32 admission_bytes() {
    Bytes32 b;
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

// A TTL of 90 and a max duration of 45 appear in the success body as expires_at = kWallTime + 90
// and max_duration_seconds 45.
XfyunRtasrConfig enabled_rtasr() {
    XfyunRtasrConfig c;
    c.enabled = true;
    c.app_id = "app01";
    c.api_key = "akid-123";
    c.api_secret = kSecret;
    c.endpoint = "wss://rtasr.example.test/ast/communicate/v1";
    c.url_ttl_seconds = 90;
    c.max_duration_seconds = 45;
    return c;
}

// Passing std::nullopt leaves no RTASR section. The handler answers that with the same 503 as
// enabled = false.
RelayConfig config_with(std::optional<XfyunRtasrConfig> rtasr) {
    RelayConfig c;
    c.xfyun.rtasr = std::move(rtasr);
    return c;
}

// Builds the JSON object by plain concatenation with no escaping, so callers pass only text that
// needs none.
std::string body_of(std::string_view room_id, std::string_view admission) {
    return R"({"room_id":")" + std::string(room_id) + R"(","relay_admission":")" +
           std::string(admission) + R"("})";
}

// The exact JSON shape of every JSON refusal: a single "error" key holding the code.
std::string error_body(std::string_view code) { return R"({"error":")" + std::string(code) + "\"}"; }

// A real registry with two rooms, each holding one cli: "protected-room" joined with
// the admission value above, "open-room" joined without one.
class RtasrEndpoint : public ::testing::Test {
protected:
    void SetUp() override { use_config(config_with(enabled_rtasr())); }

    // A later call discards every room bucket, the global bucket state and all room membership.
    // Both rooms are rejoined each time.
    void use_config(RelayConfig config) {
        rooms_ = std::make_shared<RoomRegistry>();
        // Bucket arithmetic runs on the injected instants only.
        context_ = RtasrContext{std::make_shared<const RelayConfig>(std::move(config)), rooms_,
                                std::make_shared<RtasrRateLimiter>(kT0)};
        join_cli("protected-room", admission_bytes());
        join_cli("open-room", std::nullopt);
    }

    void join_cli(const std::string& room_id, std::optional<Bytes32> admission) {
        // The receiving ends are stored in the fixture below, so they live as long as the test.
        auto [outbound, outbound_rx] = make_channel<QueuedFrame>(8);
        auto [signal, signal_rx] = make_channel<EvictReason>(1);
        JoinRequest request;
        request.room_id = room_id;
        request.role = Role::Cli;
        // Connection ids start at 1 and stay distinct within one fixture.
        request.conn_id = ++next_conn_;
        request.relay_admission = admission;
        request.outbound = std::move(outbound);
        request.signal = std::move(signal);
        // A failed ASSERT here returns only from join_cli. The test body keeps running with that
        // room missing.
        ASSERT_TRUE(join_room(*rooms_, std::move(request)).has_value()) << room_id;
        outbound_receivers_.push_back(std::move(outbound_rx));
        signal_receivers_.push_back(std::move(signal_rx));
    }

    HttpReply post(std::string_view body, Instant now = kT0,
                   std::optional<std::string_view> content_type = kJson) {
        return rtasr_url_handler(context_, content_type, body, now, kWallTime);
    }

    // A request that reached the limiter would either lower the global tokens or create a room
    // bucket. Checking both shows that nothing was spent.
    void expect_buckets_untouched() {
        EXPECT_EQ(context_.limiter->global_bucket().allowance.tokens, kRtasrGlobalCapacity);
        EXPECT_EQ(context_.limiter->room_bucket_count(), 0u);
    }

    std::shared_ptr<RoomRegistry> rooms_;
    RtasrContext context_;
    uint64_t next_conn_ = 0;
    std::vector<Receiver<QueuedFrame>> outbound_receivers_;
    std::vector<Receiver<EvictReason>> signal_receivers_;
};

TEST_F(RtasrEndpoint, MemberOfProtectedRoomGetsSignedUrl) {
    // The expected URL comes from the same signing function at kWallTime. This test therefore
    // checks the handler's wiring and body layout, not the signature itself.
    const std::string expected_url = sign_rtasr_url(enabled_rtasr(), kWallTime).url;
    const std::string expected_body = R"({"url":")" + expected_url + R"(","expires_at":)" +
                                      std::to_string(kWallTime + 90) +
                                      R"(,"max_duration_seconds":45})";

    // The object form and a two-element array [room, admission] must both be accepted and give
    // identical replies.
    for (const std::string& body : {body_of("protected-room", kAdmissionText),
                                   R"(["protected-room",")" + std::string(kAdmissionText) + "\"]"}) {
        SCOPED_TRACE(body);
        const HttpReply reply = post(body);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.content_type, kContentTypeJson);
        EXPECT_EQ(reply.body, expected_body);
        EXPECT_EQ(reply.body.find(kSecret), std::string::npos);
    }
}

TEST_F(RtasrEndpoint, RefusalsInCheckOrderCostNoTokens) {
    const std::string room_256(256, 'r');
    // The 8 listed characters plus 248 x's make exactly 256. The first case shows this length
    // passes the id check and fails only at lookup; room_256 + "r" is 257 characters and is
    // refused.
    const std::string allowed_256 = "aZ09-._~" + std::string(248, 'x');
    const std::string admission = kAdmissionText;
    std::string plus_for_dash = "-" + admission.substr(1);
    plus_for_dash[0] = '+';

    struct Case {
        const char* why;
        std::string body;
        unsigned status;
        std::string_view code;
    } cases[] = {
        {"room id of 256 allowed characters passes to the room lookup",
         body_of(allowed_256, admission), 404, kRtasrErrorRoomNotFound},
        {"room id of 257 characters", body_of(room_256 + "r", admission), 400,
         kRtasrErrorInvalidRoomId},
        {"empty room id", body_of("", admission), 400, kRtasrErrorInvalidRoomId},
        {"space in room id", body_of("open room", admission), 400, kRtasrErrorInvalidRoomId},
        {"slash in room id", body_of("open/room", admission), 400, kRtasrErrorInvalidRoomId},
        {"non-ASCII room id", body_of("r\xC3\xA9", admission), 400, kRtasrErrorInvalidRoomId},
        {"room id checked before admission value", body_of("", "x"), 400,
         kRtasrErrorInvalidRoomId},
        {"admission padded", body_of("protected-room", admission + "="), 400,
         kRtasrErrorInvalidAdmission},
        {"admission in the standard alphabet",
         body_of("protected-room", "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s"), 400,
         kRtasrErrorInvalidAdmission},
        {"admission of 42 characters", body_of("protected-room", admission.substr(0, 42)), 400,
         kRtasrErrorInvalidAdmission},
        {"admission of 44 characters", body_of("protected-room", admission + "A"), 400,
         kRtasrErrorInvalidAdmission},
        {"admission with stray bits", body_of("protected-room", admission.substr(0, 42) + "9"),
         400, kRtasrErrorInvalidAdmission},
        {"admission checked before the room exists", body_of("nowhere", "short"), 400,
         kRtasrErrorInvalidAdmission},
        {"no such room", body_of("nowhere", admission), 404, kRtasrErrorRoomNotFound},
        {"room without admission value", body_of("open-room", admission), 401,
         kRtasrErrorRoomUnprotected},
        {"room without admission value, any value", body_of("open-room", kOtherAdmissionText),
         401, kRtasrErrorRoomUnprotected},
        {"wrong admission value", body_of("protected-room", kOtherAdmissionText), 401,
         kRtasrErrorUnauthorized},
        {"room ids are compared byte for byte", body_of("Protected-room", admission), 404,
         kRtasrErrorRoomNotFound},
    };
    // The cases pin the order: room id syntax, then admission syntax, then room lookup, then
    // whether the room is protected, then the value comparison. Each pairing of two faults shows
    // which check comes first.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        const HttpReply reply = post(tc.body);
        EXPECT_EQ(reply.status, tc.status);
        EXPECT_EQ(reply.content_type, kContentTypeJson);
        EXPECT_EQ(reply.body, error_body(tc.code));
    }
    // Not even the 404 for the valid 256-character id spent a token, so every one of these checks
    // runs before the limiter.
    expect_buckets_untouched();
}

// Every request is counted once, under its own outcome.
TEST_F(RtasrEndpoint, EveryOutcomeIsCountedByKind) {
    // Reads the totals before and after one post and compares the differences, not the absolute
    // totals. Exactly the given kind must rise by one and every other kind must stay the same.
    const auto expect_counted = [this](RtasrOutcome outcome, const std::string& body) {
        const auto before = rtasr_outcome_totals();
        post(body);
        const auto after = rtasr_outcome_totals();
        for (size_t k = 0; k < kRtasrOutcomeKinds; ++k) {
            EXPECT_EQ(after[k] - before[k], k == static_cast<size_t>(outcome) ? 1u : 0u)
                << "outcome " << static_cast<int>(outcome) << ", kind " << k;
        }
    };
    expect_counted(RtasrOutcome::Signed, body_of("protected-room", kAdmissionText));
    expect_counted(RtasrOutcome::InvalidRoomId, body_of("", kAdmissionText));
    expect_counted(RtasrOutcome::InvalidAdmission, body_of("protected-room", "x"));
    expect_counted(RtasrOutcome::RoomNotFound, body_of("nowhere", kAdmissionText));
    expect_counted(RtasrOutcome::RoomUnprotected, body_of("open-room", kAdmissionText));
    expect_counted(RtasrOutcome::Unauthorized, body_of("protected-room", kOtherAdmissionText));
    // Truncated JSON, refused before any field is looked at.
    expect_counted(RtasrOutcome::InvalidBody, "{");
    // The Signed case above already took one room token, and the refusal cases took none. Capacity
    // - 1 more signed posts leave the room bucket empty, so the next post is RateLimited.
    for (int i = 1; i < kRtasrRoomCapacity; ++i) post(body_of("protected-room", kAdmissionText));
    expect_counted(RtasrOutcome::RateLimited, body_of("protected-room", kAdmissionText));
    // Rebuilding without an RTASR section turns the service off for the last case.
    use_config(config_with(std::nullopt));
    expect_counted(RtasrOutcome::Disabled, body_of("protected-room", kAdmissionText));
}

// A missing section and enabled = false both answer 503 for any room, including the ("", "x") body
// that would otherwise be a 400.
TEST_F(RtasrEndpoint, ServiceOffAnswersBeforeAnyRoomCheck) {
    XfyunRtasrConfig disabled = enabled_rtasr();
    disabled.enabled = false;
    for (auto config : {config_with(std::nullopt), config_with(disabled)}) {
        use_config(std::move(config));
        for (const std::string& body :
             {body_of("protected-room", kAdmissionText), body_of("nowhere", kAdmissionText),
              body_of("", "x")}) {
            SCOPED_TRACE(body);
            const HttpReply reply = post(body);
            EXPECT_EQ(reply.status, 503u);
            EXPECT_EQ(reply.body, error_body(kRtasrErrorDisabled));
        }
        // The body is read first, even when the service is off.
        EXPECT_EQ(post("{").status, 400u);
        // A wrong content type is still answered with 415 while the service is off.
        EXPECT_EQ(post(body_of("protected-room", kAdmissionText), kT0, "text/plain").status, 415u);
        expect_buckets_untouched();
    }
}

// Refusals of the body itself come back as plain text starting with a fixed lead, not as JSON
// error codes. The cases map as follows: a missing or non-JSON content type gives 415, unparsable
// or trailing text gives 400, a missing field, duplicate key or wrong value type gives 422, and
// one byte over the size limit gives 413.
TEST_F(RtasrEndpoint, BodyRefusalsArePlainText) {
    struct Case {
        std::optional<std::string_view> content_type;
        std::string body;
        unsigned status;
        std::string_view lead;
    } cases[] = {
        {std::nullopt, body_of("protected-room", kAdmissionText), 415,
         kRtasrUnsupportedMediaTypeText},
        {"text/plain; charset=utf-8", body_of("protected-room", kAdmissionText), 415,
         kRtasrUnsupportedMediaTypeText},
        {kJson, R"({"room_id":"protected-room")", 400, kRtasrMalformedJsonText},
        {kJson, body_of("protected-room", kAdmissionText) + "x", 400, kRtasrMalformedJsonText},
        {kJson, R"({"room_id":"protected-room"})", 422, kRtasrWrongShapeText},
        {kJson,
         R"({"room_id":"protected-room","room_id":"x","relay_admission":")" +
             std::string(kAdmissionText) + "\"}",
         422, kRtasrWrongShapeText},
        {kJson, R"({"room_id":1,"relay_admission":"a"})", 422, kRtasrWrongShapeText},
        {kJson, std::string(kRtasrMaxBodyBytes + 1, ' '), 413, kRtasrBodyTooLargeText},
    };
    for (const auto& tc : cases) {
        // Trimmed to 80 characters so the oversized case stays readable.
        SCOPED_TRACE(tc.body.substr(0, 80));
        const HttpReply reply = post(tc.body, kT0, tc.content_type);
        EXPECT_EQ(reply.status, tc.status);
        EXPECT_EQ(reply.content_type, kContentTypeText);
        EXPECT_TRUE(reply.body.starts_with(tc.lead)) << reply.body;
        EXPECT_EQ(reply.body.find(kSecret), std::string::npos);
    }
    expect_buckets_untouched();
}

// Twelve successes spend 12 global tokens. The 13th, refused by the room bucket, leaves the global
// count unchanged, so its global token was returned. The room refills at one token per 5 s, so
// exactly one more succeeds at +5 s.
TEST_F(RtasrEndpoint, RoomBurstOfTwelveThenRateLimitedWithGlobalTokenGivenBack) {
    const std::string body = body_of("protected-room", kAdmissionText);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(post(body).status, 200u) << i;
    EXPECT_EQ(context_.limiter->global_bucket().allowance.tokens, kRtasrGlobalCapacity - 12);

    const HttpReply refused = post(body);
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body, error_body(kRtasrErrorRateLimited));
    EXPECT_EQ(context_.limiter->global_bucket().allowance.tokens, kRtasrGlobalCapacity - 12);

    // One more every five seconds.
    EXPECT_EQ(post(body, kT0 + seconds(5)).status, 200u);
    EXPECT_EQ(post(body, kT0 + seconds(5)).status, 429u);
}

// take_global is called until it refuses, which empties the global bucket at kT0. The handler's
// refusal then creates no room bucket, so the global check comes first.
TEST_F(RtasrEndpoint, EmptyGlobalBucketRefusesWithoutCreatingARoomBucket) {
    RtasrRateLimiter& limiter = *context_.limiter;
    while (limiter.take_global(kT0)) {
    }
    const HttpReply reply = post(body_of("protected-room", kAdmissionText));
    EXPECT_EQ(reply.status, 429u);
    EXPECT_EQ(reply.body, error_body(kRtasrErrorRateLimited));
    EXPECT_EQ(limiter.room_bucket_count(), 0u);
    // 10 per second: one token back after 100 ms.
    EXPECT_EQ(post(body_of("protected-room", kAdmissionText), kT0 + std::chrono::milliseconds(100))
                  .status,
              200u);
}

// Twelve tokens at 0.2 per second take 60 s to refill. At +60 s the room bucket is full, so prune
// removes it (count 1). The next request creates a fresh full bucket: twelve more successes, then
// 429.
TEST_F(RtasrEndpoint, PrunedRoomBucketComesBackFull) {
    const std::string body = body_of("protected-room", kAdmissionText);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(post(body).status, 200u);
    EXPECT_EQ(prune_rtasr_buckets(*context_.limiter, kT0 + seconds(60)), 1u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(post(body, kT0 + seconds(60)).status, 200u);
    EXPECT_EQ(post(body, kT0 + seconds(60)).status, 429u);
}

// Sub-second parts are truncated (1999 ms gives 1), and any instant before the epoch, even 1 ms
// before, gives 0.
TEST(RtasrSigningTime, WholeSecondsAndZeroBeforeTheEpoch) {
    using std::chrono::system_clock;
    struct Case {
        system_clock::time_point t;
        uint64_t seconds;
    } cases[] = {
        {system_clock::time_point{}, 0},
        {system_clock::time_point{} - std::chrono::seconds(1), 0},
        {system_clock::time_point{} - std::chrono::milliseconds(1), 0},
        {system_clock::time_point{} + std::chrono::milliseconds(1999), 1},
        {system_clock::time_point{} + std::chrono::seconds(kWallTime), kWallTime},
    };
    for (const auto& tc : cases) EXPECT_EQ(rtasr_signing_time(tc.t), tc.seconds);
}

// The URL carries a quote, a backslash and a newline, which must be escaped. The largest uint64
// must be printed in full, and the keys must come in the order url, expires_at,
// max_duration_seconds.
TEST(RtasrUrlResponseJson, EscapesTextAndKeepsKeyOrder) {
    const RtasrUrlResponse r{"wss://h/p?q=\"x\"\\\n", 18446744073709551615ull, 0};
    EXPECT_EQ(rtasr_url_response_json(r),
              R"({"url":"wss://h/p?q=\"x\"\\\n","expires_at":18446744073709551615,"max_duration_seconds":0})");
}

}  // namespace
}  // namespace brimwick

// The speech-URL endpoint end to end: a cli protects a room over /ws, then HTTP
// callers ask for signed URLs with and without the room's admission value.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "client/relay_client.hpp"
#include "e2e/client_support.hpp"
#include "e2e/http_probe.hpp"
#include "e2e/relay_process.hpp"

namespace brimwick::e2e {
namespace {

// Every request in this file is posted to this one endpoint.
constexpr std::string_view kPath = "/api/asr/xfyun/rtasr-url";
// The credentials here are checked for in the results: app_id and api_key must appear in the
// signed URL, max_duration_seconds must come back as 90, and api_secret must never appear in the
// URL or in the relay's stderr.
constexpr std::string_view kEnabledConfig =
    "xfyun:\n"
    "  rtasr:\n"
    "    enabled: true\n"
    "    app_id: app123\n"
    "    api_secret: very-secret-value\n"
    "    api_key: key456\n"
    "    endpoint: wss://speech.example.test/ast/communicate/v1\n"
    "    max_duration_seconds: 90\n"
    "    url_ttl_seconds: 120\n";

// The Content-Type header is added only when content_type is non-empty, so passing "" sends none,
// as the 415 case does. Content-Length is the body size, so a body of "{}" gives "Content-Length:
// 2". The body is appended after request_text's output.
std::string post(std::string_view body, std::string_view content_type = "application/json") {
    std::string headers;
    if (!content_type.empty()) headers = "Content-Type: " + std::string(content_type) + "\r\n";
    headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return request_text("POST", kPath, headers) + std::string(body);
}

// Each test gets a relay started with the enabled config and two cli clients that stay connected.
// "speech-room" is joined with an admission value and "open-room" is joined without one.
class Speech : public ::testing::Test {
protected:
    void SetUp() override {
        config_path_ = dir_.write("relay.yaml", kEnabledConfig);
        relay_ = start_relay({"--config", config_path_});
        // Every byte of the admission value is 0x5A. RefusalsInTheirOrder derives its wrong value
        // from this one.
        admission_.fill(0x5A);
        // A cli that joins with an admission value protects the room.
        Join join = make_join("speech-room", Role::Cli);
        join.relay_admission = admission_;
        join.supports_join_accepted = true;
        auto client = RelayClient::connect("127.0.0.1", relay_.port, relay_target("speech-room", "cli"),
                                           std::chrono::seconds(5));
        ASSERT_TRUE(client);
        cli_ = std::move(client).value();
        ASSERT_TRUE(cli_->send_frame(join));
        // The relay must answer the join with a frame within 5 seconds before setup ends, so HTTP
        // requests only start after the relay has answered the join.
        ASSERT_EQ(cli_->receive_frame(std::chrono::seconds(5)).kind, ClientEvent::Kind::Frame);
        // And one without leaves its room unprotected.
        auto open = RelayClient::connect("127.0.0.1", relay_.port, relay_target("open-room", "cli"),
                                         std::chrono::seconds(5));
        ASSERT_TRUE(open);
        open_ = std::move(open).value();
        Join open_join = make_join("open-room", Role::Cli);
        open_join.supports_join_accepted = true;
        ASSERT_TRUE(open_->send_frame(open_join));
        ASSERT_EQ(open_->receive_frame(std::chrono::seconds(5)).kind, ClientEvent::Kind::Frame);
    }

    // The JSON is built by plain concatenation with no escaping, so neither argument may contain a
    // quote. For example, body_for("r", "abc") gives {"room_id":"r","relay_admission":"abc"}.
    std::string body_for(std::string_view room, const std::string& admission) const {
        return R"({"room_id":")" + std::string(room) + R"(","relay_admission":")" + admission + R"("})";
    }

    TempDir dir_;
    std::string config_path_;
    RunningRelay relay_;
    Bytes32 admission_{};
    // Both clients are held by the fixture, so their connections stay open for the whole test.
    std::unique_ptr<RelayClient> cli_;
    std::unique_ptr<RelayClient> open_;
};

TEST_F(Speech, MemberOfAProtectedRoomGetsASignedUrl) {
    auto response = exchange(relay_.port, post(body_for("speech-room", base64url(admission_))));
    ASSERT_TRUE(response.has_value());
    ASSERT_EQ(response->status, 200u) << response->body;
    EXPECT_EQ(response->header("Content-Type"), "application/json");
    auto json = boost::json::parse(response->body).as_object();
    std::string url(json.at("url").as_string());
    // rfind with position 0 is a starts-with check. The query must begin with accessKeyId and then
    // appId, taken from api_key and app_id.
    EXPECT_EQ(url.rfind("wss://speech.example.test/ast/communicate/v1?accessKeyId=key456&appId=app123&", 0), 0u)
        << url;
    // The last three characters must be %3D, which is a percent-encoded '='.
    EXPECT_EQ(url.substr(url.size() - 3), "%3D");
    EXPECT_EQ(url.find("very-secret-value"), std::string::npos);
    EXPECT_EQ(json.at("max_duration_seconds").as_int64(), 90);
    // expires_at is only checked to be above a fixed lower bound, not against the configured TTL.
    EXPECT_GT(json.at("expires_at").as_int64(), 1700000000);
    // The array form is read like the object.
    auto array_form = exchange(relay_.port, post(R"(["speech-room",")" + base64url(admission_) + R"("])"));
    ASSERT_TRUE(array_form.has_value());
    EXPECT_EQ(array_form->status, 200u) << array_form->body;
    EXPECT_EQ(relay_.process->stderr_text().find("very-secret-value"), std::string::npos);
}

TEST_F(Speech, RefusalsInTheirOrder) {
    Bytes32 wrong = admission_;
    // Flipping the low bit of the last byte keeps the value 32 bytes long and well encoded. It
    // differs from the room's admission by one bit, so only the final comparison can refuse it.
    wrong[31] ^= 1;
    struct Case {
        std::string name;
        std::string request;
        unsigned status;
        std::string body_prefix;
    };
    // The cases follow the order in which refusals are expected: content type, declared body size,
    // JSON syntax, deserialization, room id, admission encoding, room lookup, protection, then
    // admission match. Each case trips one check while passing every earlier one.
    std::vector<Case> cases = {
        {"no content type", post(body_for("speech-room", base64url(admission_)), ""), 415,
         "Expected request with `Content-Type: application/json`"},
        // A body that is not declared JSON is refused whatever its size, before it is read.
        {"no content type, large body declared",
         request_text("POST", kPath, "Content-Length: 3000000\r\n"), 415,
         "Expected request with `Content-Type: application/json`"},
        {"plain text, large body declared",
         request_text("POST", kPath, "Content-Type: text/plain\r\nContent-Length: 3000000\r\n"), 415,
         "Expected request with `Content-Type: application/json`"},
        {"json, large body declared",
         request_text("POST", kPath, "Content-Type: application/json\r\nContent-Length: 3000000\r\n"), 413,
         "Failed to buffer the request body"},
        {"malformed json", post("{\"room_id\":"), 400, "Failed to parse the request body as JSON"},
        {"missing key", post(R"({"room_id":"speech-room"})"), 422,
         "Failed to deserialize the JSON body into the target type"},
        {"repeated key", post(R"({"room_id":"a","room_id":"b","relay_admission":"x"})"), 422,
         "Failed to deserialize the JSON body into the target type"},
        {"bad room id", post(body_for("no/slash", base64url(admission_))), 400, R"({"error":"invalid_room_id"})"},
        {"padded admission", post(body_for("speech-room", base64url(admission_) + "=")), 400,
         R"({"error":"invalid_relay_admission"})"},
        {"unknown room", post(body_for("nobody-here", base64url(admission_))), 404,
         R"({"error":"room_not_found"})"},
        {"unprotected room", post(body_for("open-room", base64url(admission_))), 401,
         R"({"error":"room_unprotected"})"},
        {"wrong admission", post(body_for("speech-room", base64url(wrong))), 401, R"({"error":"unauthorized"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = exchange(relay_.port, c.request);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        // Only a prefix is compared, so a body may carry more text after the expected message.
        EXPECT_EQ(response->body.substr(0, c.body_prefix.size()), c.body_prefix) << response->body;
    }
    // None of those cost a token: the room still has its whole burst of 12.
    for (int i = 0; i < 12; ++i) {
        // Twelve accepted requests in a row show that the refused cases above took no tokens from
        // the room.
        auto response = exchange(relay_.port, post(body_for("speech-room", base64url(admission_))));
        ASSERT_TRUE(response.has_value());
        ASSERT_EQ(response->status, 200u) << "request " << i;
    }
    // The thirteenth request finds the burst spent and is refused with 429.
    auto thirteenth = exchange(relay_.port, post(body_for("speech-room", base64url(admission_))));
    ASSERT_TRUE(thirteenth.has_value());
    EXPECT_EQ(thirteenth->status, 429u);
    EXPECT_EQ(thirteenth->body, R"({"error":"rate_limited"})");
}

// With no config the endpoint is disabled. An unknown room still gets 503 rather than 404, which
// shows the disabled check comes before the room lookup.
TEST(SpeechDisabled, AnswersDisabledBeforeLookingAtTheRoom) {
    auto relay = start_relay();
    auto response = exchange(relay.port, post(R"({"room_id":"nobody","relay_admission":"x"})"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 503u);
    EXPECT_EQ(response->body, R"({"error":"rtasr_disabled"})");
}

}  // namespace
}  // namespace brimwick::e2e

/*
 * Tests parse_rtasr_body, which checks a request's content type and then reads room_id and
 * relay_admission from a JSON body. The body is either an object holding both keys or an array of
 * exactly two strings in that order. Refusals follow a fixed order: 415 for a missing or non-JSON
 * content type, 413 over kRtasrMaxBodyBytes, 400 for malformed JSON, then 422 for well-formed JSON
 * of the wrong shape. Each refusal's text starts with the lead for its status and ": ". Further
 * tests cover is_json_content_type alone, nesting far beyond kRtasrMaxJsonDepth, the inclusive
 * size limit and the plain-text replies built from a refusal.
 */
#include "speech/rtasr_body.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brimwick {
namespace {

// Content type used by every case that is not about the content type itself.
constexpr std::string_view kJson = "application/json";

// Type and subtype match in any case, and a subtype may end in "+json" only after a nonempty
// prefix. Parameters must be well formed, though an empty one is allowed. Whitespace may surround
// the type but not split it, and NUL or non-ASCII bytes make it fail.
TEST(JsonContentType, Table) {
    struct Case {
        std::string value;
        bool json;
    } cases[] = {
        {"application/json", true},
        {"APPLICATION/JSON", true},
        {"Application/Json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"application/json ; charset=utf-8 ; q=1", true},
        {"application/json;", true},  // empty parameters are allowed
        {" application/json\t", true},
        {"application/vnd.api+json", true},
        {"application/problem+JSON; charset=utf-8", true},
        {"application/+json", false},
        {"application/json+xml", false},
        {"application/jsonx", false},
        {"text/json", false},
        {"text/plain", false},
        {"application/x-www-form-urlencoded", false},
        {"json", false},
        {"application/", false},
        {"/json", false},
        {"", false},
        {"application /json", false},
        {"application/ json", false},
        {"application/json garbage", false},
        {"application/json; charset", false},
        {"application/json; charset=", false},
        {"application/json; charset=\"utf-8", false},
        {"application/json/extra", false},
        {std::string("application/json\0", 17), false},
        {"application/json\xC3\xA9", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.value);
        EXPECT_EQ(is_json_content_type(tc.value), tc.json);
    }
}

TEST(RtasrBody, AcceptedBodies) {
    struct Case {
        const char* why;
        std::string body;
        RtasrUrlRequest want;
    } cases[] = {
        {"object", R"({"room_id":"r1","relay_admission":"abc"})", {"r1", "abc"}},
        {"keys in either order, whitespace around",
         " \n{ \"relay_admission\" : \"abc\" ,\t\"room_id\" : \"r1\" }\r\n ", {"r1", "abc"}},
        {"other keys ignored with any value, repeats of them too",
         R"({"x":1,"room_id":"r1","x":[{"room_id":5}],"y":null,"relay_admission":"a","z":{"a":[true,1.5e9]}})",
         {"r1", "a"}},
        {"escaped key and value",
         R"({"room\u005fid":"r\u00e9\n","relay_admission":"\u0041\"\\"})",
         {"r\xC3\xA9\n", "A\"\\"}},
        {"empty strings are strings (the endpoint judges them)",
         R"({"room_id":"","relay_admission":""})", {"", ""}},
        {"array form, room_id first", R"(["r1","abc"])", {"r1", "abc"}},
        {"array form with whitespace", R"( [ "r1" , "abc" ] )", {"r1", "abc"}},
        {"huge number in an ignored value", R"({"n":1e400,"room_id":"r","relay_admission":"a"})",
         {"r", "a"}},
        {"nesting within the limit",
         "{\"deep\":" + std::string(kRtasrMaxJsonDepth - 1, '[') +
             std::string(kRtasrMaxJsonDepth - 1, ']') +
             ",\"room_id\":\"r\",\"relay_admission\":\"a\"}",
         {"r", "a"}},
    };
    // A failing case prints the refusal text that explains it.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        const auto r = parse_rtasr_body(kJson, tc.body);
        // ASSERT stops before *r would be read from a refusal.
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(*r, tc.want);
    }
}

// reason is searched for as a substring, so an empty reason checks only the status and the lead.
TEST(RtasrBody, Refusals) {
    struct Case {
        const char* why;
        std::optional<std::string_view> content_type;
        std::string body;
        unsigned status;
        const char* reason;  // expected to appear in the text after ": "
    } cases[] = {
        // Content type comes first: even a perfect body is refused without it.
        {"no content type", std::nullopt, R"({"room_id":"r","relay_admission":"a"})", 415, ""},
        {"text/plain", "text/plain", R"({"room_id":"r","relay_admission":"a"})", 415, ""},
        {"form", "application/x-www-form-urlencoded", "room_id=r", 415, ""},
        {"content type checked before size", "text/plain",
         std::string(kRtasrMaxBodyBytes + 1, ' '), 415, ""},

        {"over the size limit", kJson, std::string(kRtasrMaxBodyBytes + 1, ' '), 413,
         "length limit exceeded"},

        {"empty body", kJson, "", 400, ""},
        {"whitespace only", kJson, " \n", 400, ""},
        {"truncated", kJson, R"({"room_id":"r")", 400, ""},
        {"single quotes", kJson, "{'room_id':'r'}", 400, ""},
        {"trailing comma", kJson, R"({"room_id":"r","relay_admission":"a",})", 400, ""},
        {"comment", kJson, "/*c*/{\"room_id\":\"r\",\"relay_admission\":\"a\"}", 400, ""},
        {"trailing garbage", kJson, R"({"room_id":"r","relay_admission":"a"} x)", 400,
         "trailing characters"},
        {"two documents", kJson, R"(["r","a"]["r","a"])", 400, "trailing characters"},
        {"invalid UTF-8 in a value", kJson, "{\"room_id\":\"\xFF\",\"relay_admission\":\"a\"}",
         400, ""},
        {"invalid UTF-8 in an ignored key", kJson,
         "{\"\xC3\x28\":1,\"room_id\":\"r\",\"relay_admission\":\"a\"}", 400, ""},
        {"lone surrogate", kJson, R"({"room_id":"\ud800","relay_admission":"a"})", 400, ""},
        {"byte order mark", kJson, "\xEF\xBB\xBF[\"r\",\"a\"]", 400, ""},
        {"raw control character in a string", kJson,
         std::string("{\"room_id\":\"a\nb\",\"relay_admission\":\"a\"}"), 400, ""},
        {"NUL after the value", kJson, std::string("[\"r\",\"a\"]\0", 10), 400, ""},
        {"hostile nesting", kJson, std::string(100000, '['), 400, ""},
        // Malformed JSON is a syntax problem even where the shape is also wrong.
        {"malformed and wrong shape", kJson, R"({"room_id":5)", 400, ""},

        {"missing room_id", kJson, R"({"relay_admission":"a"})", 422, "missing field `room_id`"},
        {"missing relay_admission", kJson, R"({"room_id":"r"})", 422,
         "missing field `relay_admission`"},
        {"empty object", kJson, "{}", 422, "missing field `room_id`"},
        {"key differs in case", kJson, R"({"Room_id":"r","relay_admission":"a"})", 422,
         "missing field `room_id`"},
        {"repeated room_id", kJson, R"({"room_id":"r","relay_admission":"a","room_id":"r"})", 422,
         "duplicate field `room_id`"},
        {"repeated relay_admission, escaped", kJson,
         R"({"relay_admission":"a","room_id":"r","relay_admissio\u006e":"a"})", 422,
         "duplicate field `relay_admission`"},
        {"number", kJson, R"({"room_id":1,"relay_admission":"a"})", 422,
         "invalid type for `room_id`"},
        {"null", kJson, R"({"room_id":"r","relay_admission":null})", 422,
         "invalid type for `relay_admission`"},
        {"boolean", kJson, R"({"room_id":true,"relay_admission":"a"})", 422, "invalid type"},
        {"nested object", kJson, R"({"room_id":{"room_id":"r"},"relay_admission":"a"})", 422,
         "invalid type for `room_id`"},
        {"array of strings as a value", kJson, R"({"room_id":["r"],"relay_admission":"a"})", 422,
         "invalid type for `room_id`"},
        {"array of one", kJson, R"(["r"])", 422, "found 1 element"},
        {"array of three", kJson, R"(["r","a","x"])", 422, "found 3 elements"},
        {"empty array", kJson, "[]", 422, "found 0 elements"},
        {"array with a number", kJson, R"(["r",1])", 422, "array element 1"},
        {"array with a nested array", kJson, R"([["r"],"a"])", 422, "array element 0"},
        {"root string", kJson, R"("r")", 422, "expected an object or an array"},
        {"root number", kJson, "42", 422, "expected an object or an array"},
        {"root null", kJson, "null", 422, "expected an object or an array"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        // content_type is optional here, so a missing header can be tested apart from a wrong one.
        const auto r = parse_rtasr_body(tc.content_type, tc.body);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, tc.status);
        // Any status other than 415, 413 and 400 must have the 422 lead, so a wrong status also
        // fails the lead check.
        const std::string_view lead = tc.status == 415   ? kRtasrUnsupportedMediaTypeText
                                      : tc.status == 413 ? kRtasrBodyTooLargeText
                                      : tc.status == 400 ? kRtasrMalformedJsonText
                                                         : kRtasrWrongShapeText;
        EXPECT_TRUE(r.error().text.starts_with(std::string(lead) + ": ")) << r.error().text;
        EXPECT_NE(r.error().text.find(tc.reason), std::string::npos) << r.error().text;
    }
}

// Nesting inside an ignored value is ignored like any other value, however deep within
// the body limit. The parser recurses once per level, so what nests deeper than it goes
// is flattened before it reads it: the JSON must still be judged exactly as before, and
// nothing may grow with the depth beyond the body's own size.
TEST(RtasrBody, DeepNesting) {
    // nest(3, "1") gives [[[1]]]: that many opening brackets, the inner text, then as many closing
    // ones.
    const auto nest = [](std::size_t levels, std::string_view inner = "") {
        return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
    };
    // Objects and arrays in turn, with scalars and keys at every level.
    const auto mixed = [](int levels) {
        std::string open, close;
        for (int i = 0; i < levels; ++i) {
            open += i % 2 ? "[1.5e3, \"s\\\"\", " : "{\"k\\u0041\" : null, \"deeper\":";
            // close is built back to front, so brackets close in the reverse order of opening.
            close = (i % 2 ? "]" : "}") + close;
        }
        return open + "true" + close;
    };
    // Each deep value sits under the ignored key "deep", and both fields follow it. A case is
    // accepted only if the parser read past the whole nesting correctly.
    const std::string head = "{\"deep\":";
    const std::string tail = ",\"room_id\":\"r\",\"relay_admission\":\"a\"}";
    struct Case {
        const char* why;
        std::string body;
        unsigned status;     // 0: accepted as {"r", "a"}
        const char* reason;  // expected in a refusal's text
    } cases[] = {
        {"one level past the parser's own depth", head + nest(kRtasrMaxJsonDepth) + tail, 0, ""},
        {"a million levels inside an ignored key", head + nest(1'000'000) + tail, 0, ""},
        {"objects, arrays and scalars at every level", head + mixed(500) + tail, 0, ""},
        {"several deep values, and the key after them", head + nest(100, "1") + ",\"x\":" + nest(200) + tail, 0, ""},
        {"deep nesting as the value of room_id", "{\"room_id\":" + nest(1000) + ",\"relay_admission\":\"a\"}",
         422, "invalid type for `room_id`"},
        {"deep nesting as the first element of the array form", "[" + nest(1000) + ",\"a\"]", 422,
         "invalid type for array element 0"},
        {"deep nesting as a third element of the array form", "[\"r\",\"a\"," + nest(1000) + "]", 422,
         "found 3 elements"},
        {"a body of nothing but opening brackets", std::string(kRtasrMaxBodyBytes, '['), 400, "incomplete"},
        {"unclosed deep nesting inside an ignored key", head + std::string(2'000'000, '['), 400, "incomplete"},
        {"a closing bracket of the wrong kind deep inside", head + nest(99) + "{}}" + tail, 400, ""},
        {"a missing comma deep inside", head + nest(100, "1 2") + tail, 400, ""},
        {"a trailing comma deep inside", head + nest(100, "1,") + tail, 400, ""},
        {"a key without its colon deep inside", head + nest(100, "{\"k\" 1}") + tail, 400, ""},
        {"a key that is not a string deep inside", head + nest(100, "{k:1}") + tail, 400, ""},
        {"a broken literal deep inside", head + nest(100, "tru") + tail, 400, ""},
        {"a broken number deep inside", head + nest(100, "01") + tail, 400, ""},
        {"a raw control character in a string deep inside", head + nest(100, "\"a\nb\"") + tail, 400, ""},
        {"invalid UTF-8 deep inside", head + nest(100, "\"\xFF\"") + tail, 400, ""},
        {"an unfinished string deep inside", head + nest(100, "\"abc"), 400, ""},
        {"trailing characters after a deep body", "[\"r\"," + nest(100) + "] x", 400, "trailing characters"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        // Every case fits within the body limit, so each refusal comes from syntax or shape and
        // never from size. This includes the two-million-bracket bodies.
        ASSERT_LE(tc.body.size(), kRtasrMaxBodyBytes);
        const auto r = parse_rtasr_body(kJson, tc.body);
        // Rows with status 0 must parse to room "r" and admission "a".
        if (tc.status == 0) {
            ASSERT_TRUE(r.has_value()) << r.error().text;
            EXPECT_EQ(*r, (RtasrUrlRequest{"r", "a"}));
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, tc.status) << r.error().text;
        // Refusals here check only status and reason, not the lead, since Refusals already covers
        // the lead for each status.
        EXPECT_NE(r.error().text.find(tc.reason), std::string::npos) << r.error().text;
    }
}

// Padding with spaces up to exactly kRtasrMaxBodyBytes is still accepted, because whitespace after
// the JSON is allowed. One byte more gives 413, as in Refusals.
TEST(RtasrBody, SizeLimitIsInclusive) {
    std::string body = R"({"room_id":"r","relay_admission":"a"})";
    body.resize(kRtasrMaxBodyBytes, ' ');
    EXPECT_TRUE(parse_rtasr_body(kJson, body).has_value());
}

// The 413 reply is built without any parse. A parse refusal becomes a reply with the refusal's own
// status and its text as the body, both as plain text.
TEST(RtasrBody, RefusalRepliesArePlainText) {
    const HttpReply too_large = rtasr_body_too_large_reply();
    EXPECT_EQ(too_large.status, 413u);
    EXPECT_EQ(too_large.content_type, kContentTypeText);
    EXPECT_TRUE(too_large.body.starts_with(kRtasrBodyTooLargeText));

    // A lone "{" is malformed JSON, so the reply built from it has status 400.
    const auto refused = parse_rtasr_body(kJson, "{");
    ASSERT_FALSE(refused.has_value());
    const HttpReply reply = rtasr_body_refusal_reply(refused.error());
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.content_type, kContentTypeText);
    EXPECT_EQ(reply.body, refused.error().text);
}

}  // namespace
}  // namespace brimwick

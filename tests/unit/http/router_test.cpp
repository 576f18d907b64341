/*
 * Tests request routing. request_path strips the query and any absolute-form scheme and authority
 * from a target. dispatch then matches the remaining path exactly and checks the method. It
 * returns either a Route naming a handler or a finished HttpReply. Unknown paths get an empty 404,
 * and known paths with a wrong method get an empty 405 with an Allow header. The status handler's
 * JSON body is pinned byte for byte.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/status.hpp"

namespace brimwick {
namespace {

TEST(RequestPath, DropsTheQueryAndTheSchemeAndAuthority) {
    struct Case {
        const char* target;
        const char* path;
    };
    // The query begins at the first '?', so "/a?b?c" keeps "/a". An absolute URL with no path
    // yields "/". "//ws" and the asterisk form pass through unchanged.
    const Case cases[] = {
        {"/", "/"},
        {"/?x=1", "/"},
        {"/ws?room_id=a&role=cli", "/ws"},
        {"/a?b?c", "/a"},
        {"http://127.0.0.1:8787/ws?role=cli", "/ws"},
        {"http://example", "/"},
        {"http://example?x", "/"},
        {"//ws", "//ws"},
        {"*", "*"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_path(c.target), c.path) << c.target;
}

TEST(Dispatch, RoutesExactPathsWithTheirMethods) {
    struct Case {
        const char* method;
        const char* target;
        Route route;
    };
    // The query plays no part in matching, so a path with or without one reaches the same Route.
    const Case cases[] = {
        {"GET", "/", Route::Status},
        {"HEAD", "/", Route::Status},
        {"GET", "/?x=1", Route::Status},
        {"GET", "/ws?room_id=r&role=app", Route::Ws},
        // The /ws handler refuses HEAD itself, with its own text.
        {"HEAD", "/ws", Route::Ws},
        {"POST", "/api/asr/xfyun/rtasr-url", Route::RtasrUrl},
        {"POST", "/api/asr/xfyun/rtasr-url?ignored=1", Route::RtasrUrl},
    };
    for (const auto& c : cases) {
        auto decision = dispatch(c.method, c.target);
        ASSERT_TRUE(std::holds_alternative<Route>(decision)) << c.method << ' ' << c.target;
        EXPECT_EQ(std::get<Route>(decision), c.route) << c.method << ' ' << c.target;
    }
}

TEST(Dispatch, AnswersUnknownPathsAndWrongMethodsItself) {
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* allow;  // nullptr: no headers at all
    };
    // Path and method are matched exactly and case-sensitively, so a trailing slash, "/WS" or a
    // lowercase "get" does not match. The asterisk form counts as an unknown path, not as a wrong
    // method.
    const Case cases[] = {
        {"GET", "/ws/", 404, nullptr},
        {"GET", "/WS", 404, nullptr},
        {"GET", "/status", 404, nullptr},
        {"GET", "/api/asr/xfyun/rtasr-url/", 404, nullptr},
        {"GET", "/index.html", 404, nullptr},
        {"POST", "/nowhere", 404, nullptr},
        {"GET", "*", 404, nullptr},
        {"POST", "/", 405, "GET,HEAD"},
        {"DELETE", "/", 405, "GET,HEAD"},
        {"get", "/", 405, "GET,HEAD"},  // methods are case-sensitive
        {"OPTIONS", "/", 405, "GET,HEAD"},
        {"POST", "/ws", 405, "GET,HEAD"},
        {"PUT", "/ws?room_id=r&role=cli", 405, "GET,HEAD"},
        {"GET", "/api/asr/xfyun/rtasr-url", 405, "POST"},
        {"HEAD", "/api/asr/xfyun/rtasr-url", 405, "POST"},
        {"PUT", "/api/asr/xfyun/rtasr-url", 405, "POST"},
    };
    for (const auto& c : cases) {
        auto decision = dispatch(c.method, c.target);
        ASSERT_TRUE(std::holds_alternative<HttpReply>(decision)) << c.method << ' ' << c.target;
        const auto& reply = std::get<HttpReply>(decision);
        EXPECT_EQ(reply.status, c.status) << c.method << ' ' << c.target;
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.content_type, "");
        // A 404 carries no headers at all. A 405 carries exactly one, Allow, which lists the
        // accepted methods separated by commas with no spaces.
        if (c.allow == nullptr) {
            EXPECT_TRUE(reply.headers.empty()) << c.method << ' ' << c.target;
        } else {
            ASSERT_EQ(reply.headers.size(), 1u);
            EXPECT_EQ(reply.headers[0].first, "Allow");
            EXPECT_EQ(reply.headers[0].second, c.allow);
        }
    }
}

TEST(StatusHandler, AnswersTheStatusDocumentAsJson) {
    auto reply = status_handler();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_TRUE(reply.headers.empty());
    EXPECT_EQ(reply.body,
              R"({"status":"running","version":"v0.1.2","protocol_version":1,)"
              R"("min_gui_version":"0.1.5","min_cli_version":"0.1.2"})");
}

}  // namespace
}  // namespace brimwick

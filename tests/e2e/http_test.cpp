// The HTTP front door against the real binary: routing, the status document, HEAD,
// keep-alive, the speech route's body limit, and what broken input gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/http_probe.hpp"
#include "e2e/relay_process.hpp"

namespace brimwick::e2e {
namespace {

// Several tests compare this byte for byte, so any change to the status document's fields or their
// order has to be made here as well.
constexpr std::string_view kStatusBody =
    R"({"status":"running","version":"v0.1.2","protocol_version":1,)"
    R"("min_gui_version":"0.1.5","min_cli_version":"0.1.2"})";
constexpr std::string_view kRtasrPath = "/api/asr/xfyun/rtasr-url";
// 2 MiB (2 × 1024 × 1024). The refusal tests either declare one byte more or stream chunks past
// it.
constexpr size_t kRtasrBodyLimit = 2097152;

// One relay for the whole suite: every test also checks that it is still serving.
class Http : public ::testing::Test {
protected:
    // Starts one relay for the whole suite. A start-up exception is stored as text instead of
    // propagating, so each test then fails in SetUp with the reason.
    static void SetUpTestSuite() {
        try {
            relay_ = std::make_unique<RunningRelay>(start_relay());
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
    }
    static void TearDownTestSuite() { relay_.reset(); }

    void SetUp() override {
        // A fatal failure in SetUp makes googletest skip the test body.
        if (!relay_) GTEST_FAIL() << start_error_;
    }
    void TearDown() override {
        if (!relay_) return;
        // Runs after every test, so a test that crashed or wedged the relay fails on its own
        // account rather than the next test failing.
        expect_serving();
        // HTTP traffic is never logged, refusals and broken requests included: the
        // listening line stays the only line (a sanitizer report would show up here too).
        const std::string err = relay_->process->stderr_text();
        // Exactly one newline means stderr holds nothing but the listening line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(err.ends_with("relay listening on ws://127.0.0.1:0/ws\n")) << err;
    }

    static uint16_t port() { return relay_->port; }

    // ASSERT inside a void helper returns only from the helper. When no answer came, the body
    // checks below are skipped.
    static void expect_serving() {
        auto response = exchange(port(), request_text("GET", "/"));
        ASSERT_TRUE(response.has_value()) << "relay stopped answering";
        EXPECT_EQ(response->status, 200u);
        EXPECT_EQ(response->body, kStatusBody);
    }

    static std::unique_ptr<RunningRelay> relay_;
    static std::string start_error_;
};

std::unique_ptr<RunningRelay> Http::relay_;
std::string Http::start_error_;

TEST_F(Http, StatusDocumentWhateverTheQueryAndTheRequestHeaders) {
    // The targets differ only in their query, including a bare "?". Every one must get the same
    // status document.
    const char* targets[] = {"/", "/?x=1", "/?", "/?room_id=a&role=cli"};
    for (const char* target : targets) {
        // Nothing the client asks for changes the answer: no compression, no CORS.
        auto response = exchange(port(), request_text("GET", target,
                                                      "Accept-Encoding: gzip, br\r\n"
                                                      "Origin: http://example.test\r\n"));
        ASSERT_TRUE(response.has_value()) << target;
        EXPECT_EQ(response->status, 200u) << target;
        EXPECT_EQ(response->header("Content-Type"), "application/json");
        EXPECT_EQ(response->body, kStatusBody);
        EXPECT_FALSE(response->header("Content-Encoding").has_value());
        EXPECT_FALSE(response->header("Access-Control-Allow-Origin").has_value());
    }
}

TEST_F(Http, UnknownPathsAndWrongMethodsGetEmptyAnswers) {
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* allow;  // nullptr: no Allow header
    };
    // Paths are matched exactly, with no normalisation of trailing slashes, letter case or percent
    // escapes, so each variant gets 404. A 405 must name the allowed methods in Allow.
    const Case cases[] = {
        {"POST", "/", 405, "GET,HEAD"},
        {"DELETE", "/?x=1", 405, "GET,HEAD"},
        {"POST", "/ws", 405, "GET,HEAD"},
        {"GET", "/api/asr/xfyun/rtasr-url", 405, "POST"},
        {"HEAD", "/api/asr/xfyun/rtasr-url", 405, "POST"},
        {"GET", "/ws/", 404, nullptr},
        {"GET", "/WS", 404, nullptr},
        {"GET", "/status", 404, nullptr},
        {"GET", "/api/asr/xfyun/rtasr-url/", 404, nullptr},
        {"POST", "/api/asr/xfyun/rtasr-url/", 404, nullptr},
        {"GET", "/%77s", 404, nullptr},
    };
    // All on one keep-alive connection: none of these answers ends it.
    LoopbackConnection connection(port());
    for (const auto& c : cases) {
        // A HEAD answer must be read with head_request; otherwise its Content-Length would be
        // waited for as body bytes.
        const bool head = std::string_view(c.method) == "HEAD";
        ASSERT_TRUE(connection.send(request_text(c.method, c.target))) << c.method << c.target;
        auto response = connection.read_response(head);
        ASSERT_TRUE(response.has_value()) << c.method << ' ' << c.target;
        EXPECT_EQ(response->status, c.status) << c.method << ' ' << c.target;
        EXPECT_EQ(response->body, "");
        // A nullptr allow selects the check that Allow is absent; otherwise its value must match
        // exactly.
        EXPECT_EQ(response->header("Allow"), c.allow ? std::optional<std::string>(c.allow)
                                                     : std::nullopt)
            << c.method << ' ' << c.target;
        EXPECT_FALSE(response->header("Content-Type").has_value()) << c.method << ' ' << c.target;
    }
}

TEST_F(Http, HeadOnTheStatusRouteHasTheHeadersButNoBody) {
    LoopbackConnection connection(port());
    // The GET behind the HEAD would be garbled if any body bytes followed the HEAD answer.
    ASSERT_TRUE(connection.send(request_text("HEAD", "/") + request_text("GET", "/")));
    auto head = connection.read_response(/*head_request=*/true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->header("Content-Type"), "application/json");
    // HEAD still reports the length that the GET body would have.
    EXPECT_EQ(head->header("Content-Length"), std::to_string(kStatusBody.size()));

    auto get = connection.read_response();
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->status, 200u);
    EXPECT_EQ(get->body, kStatusBody);
    // Nothing may be left over after the two answers, which proves no stray body bytes followed
    // the HEAD answer.
    EXPECT_EQ(connection.received(), "");
}

TEST_F(Http, KeepAliveServesRequestAfterRequestAndInOrder) {
    LoopbackConnection connection(port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(connection.send(request_text("GET", "/")));
        auto response = connection.read_response();
        ASSERT_TRUE(response.has_value()) << "request " << i;
        EXPECT_EQ(response->body, kStatusBody);
    }
    // Pipelined: three requests in one write, three answers in order.
    ASSERT_TRUE(connection.send(request_text("GET", "/nowhere") + request_text("POST", "/") +
                                request_text("GET", "/?again")));
    // Answers must come back in request order: 404 for the unknown path, 405 for POST on "/", and
    // 200 for the status route.
    for (unsigned expected : {404u, 405u, 200u}) {
        auto response = connection.read_response();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, expected);
    }
}

TEST_F(Http, ConnectionEndsWhenTheClientAsksForIt) {
    struct Case {
        const char* request;
        bool stays_open;
    };
    // An HTTP/1.0 connection closes unless it asks for keep-alive. An HTTP/1.1 connection closes
    // on Connection: close. stays_open selects which check follows the first answer.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        LoopbackConnection connection(port());
        ASSERT_TRUE(connection.send(c.request));
        auto response = connection.read_response();
        ASSERT_TRUE(response.has_value()) << c.request;
        EXPECT_EQ(response->body, kStatusBody);
        if (c.stays_open) {
            // A second answer on the same socket proves it stayed open.
            ASSERT_TRUE(connection.send(c.request));
            EXPECT_TRUE(connection.read_response().has_value()) << c.request;
        } else {
            EXPECT_TRUE(connection.wait_closed()) << c.request;
        }
    }
}

TEST_F(Http, AnUnreadBodyEndsTheConnectionAfterTheAnswer) {
    // Each request carries a body the status route does not read, one by length and one chunked.
    // The answer must say Connection: close, and the close must follow.
    const char* requests[] = {
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
        "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    };
    for (const char* request : requests) {
        LoopbackConnection connection(port());
        ASSERT_TRUE(connection.send(request));
        auto response = connection.read_response();
        ASSERT_TRUE(response.has_value()) << request;
        EXPECT_EQ(response->header("Connection"), "close");
        EXPECT_TRUE(connection.wait_closed()) << request;
    }
}

TEST_F(Http, SpeechRouteRefusesBodiesOverItsLimit) {
    {
        // Refused on the declared length, before any of the body is sent.
        LoopbackConnection connection(port());
        // Only the head is sent, declaring one byte over the limit, so the 413 has to come before
        // any body bytes.
        ASSERT_TRUE(connection.send(request_text(
            "POST", kRtasrPath,
            "Content-Type: application/json\r\nContent-Length: " +
                std::to_string(kRtasrBodyLimit + 1) + "\r\n")));
        auto response = connection.read_response();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 413u);
        EXPECT_TRUE(connection.wait_closed());
    }
    {
        // A chunked body is counted as it arrives.
        LoopbackConnection connection(port());
        // The loop adds chunks while sent <= limit: sent runs 0, 65536, …, 2097152. That is 33
        // chunks, or 2162688 bytes, one chunk past the limit.
        std::string chunk(64 * 1024, 'x');
        std::string request =
            request_text("POST", kRtasrPath,
                         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n");
        char size_line[32];
        // Chunk sizes are hexadecimal: 65536 is written as "10000\r\n".
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
        for (size_t sent = 0; sent <= kRtasrBodyLimit; sent += chunk.size()) {
            request += size_line + chunk + "\r\n";
        }
        request += "0\r\n\r\n";
        // The result is left unchecked, because once the relay answers it may stop reading.
        connection.send(request);  // may stop short once the relay has answered
        auto response = connection.read_response();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 413u);
    }
}

TEST_F(Http, SpeechRouteSaysContinueBeforeTheBody) {
    LoopbackConnection connection(port());
    // The body's content does not matter here; only the router's own refusals are ruled out below.
    const std::string body = R"({"room_id":"r","relay_admission":"x"})";
    ASSERT_TRUE(connection.send(request_text("POST", kRtasrPath,
                                             "Content-Type: application/json\r\n"
                                             "Expect: 100-continue\r\n"
                                             "Content-Length: " +
                                                 std::to_string(body.size()) + "\r\n")));
    // The interim answer is read as a response of its own with no body, so the final answer is
    // read next.
    auto go_on = connection.read_response();
    ASSERT_TRUE(go_on.has_value());
    EXPECT_EQ(go_on->status, 100u);

    // The body goes out only after the 100 has arrived, as the Expect header asks.
    ASSERT_TRUE(connection.send(body));
    auto answer = connection.read_response();
    ASSERT_TRUE(answer.has_value());
    // The route itself answers; the router's own refusals would be 404 or 405.
    EXPECT_NE(answer->status, 404u);
    EXPECT_NE(answer->status, 405u);
    EXPECT_NE(answer->status, 413u);
}

TEST_F(Http, MalformedRequestsGet400AndTheirConnectionCloses) {
    // Another client, mid keep-alive, must not notice any of this.
    LoopbackConnection bystander(port());
    ASSERT_TRUE(bystander.send(request_text("GET", "/")));
    ASSERT_TRUE(bystander.read_response().has_value());

    // The first case is built with an explicit length because it begins with a NUL byte, which
    // would end a plain C-string conversion.
    const std::string cases[] = {
        std::string("\x00\x01\x02\xff\xfe garbage\r\n\r\n", 16),
        "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
        "GET /\x01 HTTP/1.1\r\n\r\n",
        "GET / HTTX/1.1\r\n\r\n",
        "GET / HTTP/2.0\r\n\r\n",  // only the preface opens HTTP/2
        "GET / HTTP/3.1\r\nHost: x\r\n\r\n",
        "G(T / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\rHost: x\r\n\r\n",
    };
    for (const auto& request : cases) {
        LoopbackConnection connection(port());
        ASSERT_TRUE(connection.send(request));
        auto response = connection.read_response();
        // PrintToString escapes non-printable bytes so failure messages stay readable.
        ASSERT_TRUE(response.has_value()) << testing::PrintToString(request);
        EXPECT_EQ(response->status, 400u) << testing::PrintToString(request);
        EXPECT_TRUE(connection.wait_closed()) << testing::PrintToString(request);
    }

    ASSERT_TRUE(bystander.send(request_text("GET", "/")));
    auto still = bystander.read_response();
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(still->body, kStatusBody);
}

TEST_F(Http, Http2ClientsAreDisconnectedWithoutAnAnswer) {
    // Whether the whole preface or only its first line has arrived, the relay must close without
    // writing a byte.
    const char* openings[] = {
        "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",  // the HTTP/2 connection preface
        "PRI * HTTP/2.0\r\n",                  // its start, the rest still to come
    };
    for (const char* opening : openings) {
        LoopbackConnection connection(port());
        ASSERT_TRUE(connection.send(opening));
        EXPECT_TRUE(connection.wait_closed()) << opening;
        EXPECT_EQ(connection.received(), "") << opening;
    }
}

TEST_F(Http, OversizedRequestHeadsGet431AndTheirConnectionCloses) {
    // Three ways past the head-size limit: one 1 MiB field, 5000 short fields, and 256 KiB of
    // request line with no CRLF at all.
    const std::string heads[] = {
        // One enormous header field.
        request_text("GET", "/", "X-Big: " + std::string(1024 * 1024, 'a') + "\r\n"),
        // Many ordinary ones.
        [] {
            std::string fields;
            for (int i = 0; i < 5000; ++i) fields += "X-Field-" + std::to_string(i) + ": value\r\n";
            return request_text("GET", "/", fields);
        }(),
        // A request line that never ends.
        "GET /" + std::string(256 * 1024, 'p'),
    };
    for (const auto& head : heads) {
        LoopbackConnection connection(port());
        // The result is left unchecked, because the relay may answer and stop reading before the
        // whole head is written.
        connection.send(head);  // may stop short once the relay has answered
        auto response = connection.read_response();
        ASSERT_TRUE(response.has_value()) << head.substr(0, 40);
        EXPECT_EQ(response->status, 431u);
        EXPECT_TRUE(connection.wait_closed());
    }
}

TEST_F(Http, LargeButAcceptableHeadsAreServed) {
    // A 48 KiB field must still be served, so the limit lies between this size and the 431 cases.
    auto response = exchange(port(), request_text("GET", "/", "Cookie: " + std::string(48 * 1024, 'c') + "\r\n"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
}

// Takes about 30 seconds: the request-head timeout with the real clock.
TEST_F(Http, SlowRequestHeadsAreDisconnectedAfterThirtySeconds) {
    // One connection never sends, one sends a head without its blank line, and one finishes a
    // request and then stays idle.
    LoopbackConnection silent(port());
    LoopbackConnection partial(port());
    LoopbackConnection idle_keep_alive(port());
    ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost: x\r\n"));
    ASSERT_TRUE(idle_keep_alive.send(request_text("GET", "/")));
    ASSERT_TRUE(idle_keep_alive.read_response().has_value());

    // Each waits in its own thread, so each close is timed on its own.
    const auto start = std::chrono::steady_clock::now();
    struct Watch {
        LoopbackConnection* connection;
        const char* name;
        bool closed = false;
        std::chrono::steady_clock::duration after{};
    };
    Watch watches[] = {{&silent, "silent"}, {&partial, "partial"}, {&idle_keep_alive, "idle"}};
    std::vector<std::thread> waiters;
    for (auto& watch : watches) {
        // Each thread holds a reference to its own Watch. The array outlives the threads because
        // they are joined below.
        waiters.emplace_back([&watch, start] {
            watch.closed = watch.connection->wait_closed(60s);
            watch.after = std::chrono::steady_clock::now() - start;
        });
    }
    for (auto& waiter : waiters) waiter.join();
    for (const auto& watch : watches) {
        EXPECT_TRUE(watch.closed) << watch.name;
        // Never before the timeout; a late close only means a busy machine.
        EXPECT_GE(watch.after, 29s) << watch.name;
    }
    // Neither connection may receive an answer of any kind before the close.
    EXPECT_EQ(silent.received(), "");
    EXPECT_EQ(partial.received(), "");
}

}  // namespace
}  // namespace brimwick::e2e

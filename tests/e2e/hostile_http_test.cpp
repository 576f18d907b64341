// Attacks on the HTTP layer, at a small scale, against the real binary: bytes that
// would pile up in a connection's read buffer, bodies whose end the relay and a proxy
// could disagree on, and connections that never send a request. Each shows the sound
// outcome: bounded memory, a 400 and a closed connection, a client still served.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/http_probe.hpp"
#include "e2e/relay_process.hpp"

namespace brimwick::e2e {
namespace {

constexpr std::string_view kRtasrPath = "/api/asr/xfyun/rtasr-url";
constexpr size_t kHeadLimit = 64 * 1024;
constexpr size_t kRtasrBodyLimit = 2097152;
const std::string kChunkedJson = "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n";

// Resident memory of a process, in KiB.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

size_t descriptor_count(pid_t pid) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++n;
    }
    return n;
}

// Sends `prefix`, then `filler` over and over up to `total` bytes, stopping as soon as
// an answer has arrived or the relay stops reading. The answer, if any.
std::optional<HttpResponse> flood(LoopbackConnection& connection, const std::string& prefix, char filler,
                                  size_t total) {
    if (!connection.send(prefix)) return connection.read_response();
    const std::string piece(64 * 1024, filler);
    for (size_t sent = 0; sent < total; sent += piece.size()) {
        if (auto answer = connection.read_response(false, 0ms)) return answer;
        if (!connection.send(piece, 2s)) break;
    }
    return connection.read_response();
}

class HostileHttp : public ::testing::Test {
protected:
    void TearDown() override {
        if (!relay_) return;
        // The relay still serves, and logs nothing about any of this: the
        // configuration line and the listening line stay the only ones. Asked from an
        // address of its own: the test's connections may still count a moment after
        // they are gone.
        LoopbackConnection bystander(relay_->port(), "127.0.0.3");
        ASSERT_TRUE(bystander.send(request_text("GET", "/")));
        auto status = bystander.read_response();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->status, 200u);
        const std::string err = relay_->process().stderr_text();
        if (http_only_) {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
        }
    }

    void start(std::string_view yaml = "limits:\n") { relay_ = std::make_unique<ConfiguredRelay>(yaml); }
    uint16_t port() const { return relay_->port(); }
    pid_t pid() const { return relay_->running.process->pid(); }

    std::unique_ptr<ConfiguredRelay> relay_;
    bool http_only_ = true;  // false once a test opens a relay session, which logs
};

// A chunk line, a size line or a trailer that never ends: all of it used to sit in the
// connection's read buffer, for as long as the client sent.
TEST_F(HostileHttp, ChunkFramingThatNeverEndsGets400WithinABoundedBuffer) {
    start();
    struct Case {
        const char* name;
        std::string start;
        char filler;
    };
    const Case cases[] = {
        {"chunk extension", "1;", 'a'},
        {"size line of zeros", "", '0'},
        {"trailer", "0\r\nX-Trailer: ", 'a'},
    };
    constexpr size_t kSent = 16 * 1024 * 1024;
    const long before = resident_kib(pid());
    for (const auto& c : cases) {
        LoopbackConnection connection(port());
        auto answer = flood(connection, request_text("POST", kRtasrPath, kChunkedJson) + c.start, c.filler, kSent);
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(answer->status, 400u) << c.name;
        EXPECT_EQ(answer->header("Connection"), "close") << c.name;
        EXPECT_TRUE(connection.wait_closed()) << c.name;
    }
    // 48 MiB offered in all, 16 MiB on each connection; what the relay kept of it is a
    // read buffer or two (and, in a sanitizer build, some quarantined memory).
    const long grown = resident_kib(pid()) - before;
    EXPECT_LT(grown, 8 * 1024) << "KiB";
}

// The limits that are meant to hold still hold, and no further: a head of 64 KiB,
// pipelined or not, and a body of 2 MiB, chunked or not.
TEST_F(HostileHttp, HeadsAndBodiesUpToTheirLimitsAreStillRead) {
    start();
    auto head_of = [](size_t size) {
        std::string head = request_text("GET", "/", "X-Pad: \r\n");
        head.insert(head.find("X-Pad: ") + 7, std::string(size - head.size(), 'p'));
        return head;
    };
    const std::string largest = head_of(kHeadLimit);
    ASSERT_EQ(largest.size(), kHeadLimit);
    {
        LoopbackConnection connection(port());
        ASSERT_TRUE(connection.send(largest + largest));
        for (int i = 0; i < 2; ++i) {
            auto answer = connection.read_response();
            ASSERT_TRUE(answer.has_value()) << i;
            EXPECT_EQ(answer->status, 200u) << i;
        }
    }

    // A body of exactly the limit reaches the route, which (without a speech service)
    // answers 503 once it has read and parsed all of it.
    std::string body = R"({"room_id":"r","relay_admission":"")";
    body.insert(body.size() - 1, std::string(kRtasrBodyLimit - body.size() - 1, 'x'));
    body += "}";
    ASSERT_EQ(body.size(), kRtasrBodyLimit);
    std::string chunked;
    for (size_t at = 0; at < body.size(); at += 60000) {
        const std::string piece = body.substr(at, 60000);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        chunked += size_line + piece + "\r\n";
    }
    chunked += "0\r\nX-Trailer: yes\r\n\r\n";
    const std::string requests[] = {
        request_text("POST", kRtasrPath,
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
            body,
        request_text("POST", kRtasrPath, "Content-Type: application/json\r\nTransfer-Encoding: Chunked\r\n") +
            chunked,
    };
    for (const auto& request : requests) {
        LoopbackConnection connection(port());
        ASSERT_TRUE(connection.send(request));
        auto answer = connection.read_response();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 503u) << answer->body;
        EXPECT_EQ(answer->body, R"({"error":"rtasr_disabled"})");
    }
}

// A body the relay cannot delimit used to be "no body", and its bytes were served as
// the next request. Now: 400 and close, on every route, before the route runs.
TEST_F(HostileHttp, TransferCodingsOtherThanOneFinalChunkedGet400AndClose) {
    start();
    const std::string smuggled = "GET /?smuggled=1 HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string framings[] = {
        "Transfer-Encoding: xchunked\r\n",
        "Transfer-Encoding: gzip\r\n",
        "Transfer-Encoding: identity\r\n",
        "Transfer-Encoding: chunked, gzip\r\n",
        "Transfer-Encoding: gzip, chunked\r\n",
        "Transfer-Encoding: chunked,\r\n",
        "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
        "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n",
    };
    const std::pair<const char*, std::string> requests[] = {
        {"GET", "/"}, {"POST", "/"}, {"GET", "/nowhere"}, {"GET", "/ws?room_id=r&role=cli"},
        {"POST", std::string(kRtasrPath)},
    };
    for (const auto& framing : framings) {
        for (const auto& [method, target] : requests) {
            LoopbackConnection connection(port());
            ASSERT_TRUE(connection.send(
                request_text(method, target, "Content-Type: application/json\r\n" + framing) + smuggled));
            auto answer = connection.read_response();
            ASSERT_TRUE(answer.has_value()) << method << ' ' << target << ' ' << framing;
            EXPECT_EQ(answer->status, 400u) << method << ' ' << target << ' ' << framing;
            EXPECT_TRUE(connection.wait_closed()) << method << ' ' << target << ' ' << framing;
            // Nothing after the 400: the smuggled request was never served.
            EXPECT_EQ(connection.received(), "") << method << ' ' << target << ' ' << framing;
        }
    }
    // HTTP/1.0 has no transfer codings at all.
    LoopbackConnection old(port());
    ASSERT_TRUE(old.send("POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
                         smuggled));
    auto answer = old.read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400u);
    EXPECT_TRUE(old.wait_closed());
}

TEST_F(HostileHttp, MalformedChunkedBodiesGet400AndClose) {
    start();
    const char* bodies[] = {
        "zz\r\nhello\r\n0\r\n\r\n",
        "-1\r\nhello\r\n0\r\n\r\n",
        "10000000000000000\r\nhello\r\n0\r\n\r\n",  // 17 hex digits
        "3\r\nabcdef\r\n0\r\n\r\n",                  // more data than the size
        "3\r\nabc\r\n0\r\nno colon\r\n\r\n",          // a broken trailer
    };
    for (const char* body : bodies) {
        LoopbackConnection connection(port());
        ASSERT_TRUE(connection.send(request_text("POST", kRtasrPath, kChunkedJson) + body));
        auto answer = connection.read_response();
        ASSERT_TRUE(answer.has_value()) << testing::PrintToString(body);
        EXPECT_EQ(answer->status, 400u) << testing::PrintToString(body);
        EXPECT_TRUE(connection.wait_closed()) << testing::PrintToString(body);
    }
}

// One address holding connections that never send a request used to hold thousands of
// descriptors. Now it holds its share; more are closed at once, and others are served.
TEST_F(HostileHttp, ConnectionsThatNeverUpgradeAreBoundedPerAddress) {
    start("limits:\n  max_http_connections_per_ip: 4\n");
    const size_t baseline = descriptor_count(pid());
    std::vector<std::unique_ptr<LoopbackConnection>> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(std::make_unique<LoopbackConnection>(port()));
        ASSERT_TRUE(silent.back()->connected());
    }
    // One wait for all of them, so that a relay that keeps them open fails in seconds.
    const auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
    int closed_at_once = 0;
    for (size_t i = 4; i < silent.size(); ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (silent[i]->wait_closed(std::max(left, 0ms))) ++closed_at_once;
        EXPECT_EQ(silent[i]->received(), "");
    }
    EXPECT_EQ(closed_at_once, 36);
    silent.resize(4);
    EXPECT_LE(descriptor_count(pid()), baseline + 4);

    // Another address has its own share.
    LoopbackConnection other(port(), "127.0.0.2");
    ASSERT_TRUE(other.send(request_text("GET", "/")));
    auto answer = other.read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200u);

    // An upgraded connection stops counting here (admission's own counters apply), so
    // the share it used is free again once it has upgraded.
    http_only_ = false;
    silent.pop_back();
    // The relay notices the close a moment later; until then a newcomer is closed at once.
    const auto admitted = [&](const std::string& request) -> std::unique_ptr<LoopbackConnection> {
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto connection = std::make_unique<LoopbackConnection>(port());
            if (connection->send(request) && connection->read_response(false, 2s)) return connection;
            std::this_thread::sleep_for(50ms);
        }
        return nullptr;
    };
    auto upgraded = admitted(request_text("GET", "/ws?room_id=r&role=cli",
                                          "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                          "Sec-WebSocket-Version: 13\r\n"
                                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
    ASSERT_TRUE(upgraded);
    auto after = admitted(request_text("GET", "/"));
    EXPECT_TRUE(after);
    // Still four HTTP connections for the address: three silent ones and `after`.
    LoopbackConnection over(port());
    EXPECT_TRUE(over.wait_closed());
}

// Near its descriptor limit the relay used to stop accepting for as long as the silent
// connections lasted (30 s), and a new client went unserved. Now the oldest silent
// connection makes room for it.
TEST_F(HostileHttp, NearTheDescriptorLimitTheOldestSilentConnectionMakesRoom) {
    constexpr uint64_t kOpenFiles = 128;  // 64 for connections, 64 in reserve
    TempDir dir;
    RelayProcess relay({.args = {"--listen", "127.0.0.1:0", "--config",
                                 dir.write("relay.yaml", "limits:\n  max_http_connections_per_ip: 1000\n")},
                        .open_files_limit = kOpenFiles});
    ASSERT_TRUE(relay.wait_for_listening());
    const uint16_t port = relay.listening_port();

    std::vector<std::unique_ptr<LoopbackConnection>> silent;
    for (int i = 0; i < 150; ++i) {
        silent.push_back(std::make_unique<LoopbackConnection>(port));
        ASSERT_TRUE(silent.back()->connected());
    }
    // Once the silent ones have waited a while they may be shed, oldest first. (Past
    // the budget, one that has not waited that long is not shed: the newcomer is
    // closed at once instead.)
    std::this_thread::sleep_for(1500ms);
    // Each new client, kept open, takes the place of one silent connection.
    std::vector<std::unique_ptr<LoopbackConnection>> clients;
    for (int round = 0; round < 3; ++round) {
        clients.push_back(std::make_unique<LoopbackConnection>(port));
        ASSERT_TRUE(clients.back()->send(request_text("GET", "/")));
        auto answer = clients.back()->read_response();
        ASSERT_TRUE(answer.has_value()) << round;
        EXPECT_EQ(answer->status, 200u);
    }
    for (int oldest = 0; oldest < 3; ++oldest) EXPECT_TRUE(silent[oldest]->wait_closed()) << oldest;
    // The budget: 128 less a reserve of 64, the three clients included. A shed
    // connection is closed by its own worker, a moment after the newcomer got in.
    size_t still_open = 0;
    const auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
    do {
        still_open = 0;
        for (auto& connection : silent) still_open += connection->wait_closed(1ms) ? 0 : 1;
    } while (still_open > 64u - clients.size() && std::chrono::steady_clock::now() < deadline);
    EXPECT_LE(still_open, 64u - clients.size());
    EXPECT_GT(still_open, 0u);
    // The relay never came near its limit.
    EXPECT_LT(descriptor_count(relay.pid()), kOpenFiles - 32);
}

// The same when descriptors run out all the same (here the limit is lowered under a
// running relay, so its budget no longer fits): accept fails, and the oldest silent
// connection is closed so that the client waiting in the backlog gets in.
TEST_F(HostileHttp, OutOfDescriptorsAllTheSameTheOldestSilentConnectionMakesRoom) {
    start("limits:\n  max_http_connections_per_ip: 1000\n");
    rlimit original{};
    ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, nullptr, &original), 0);
    rlimit tight{descriptor_count(pid()) + 20, original.rlim_max};
    ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    std::vector<std::unique_ptr<LoopbackConnection>> silent;
    for (int i = 0; i < 30; ++i) {
        silent.push_back(std::make_unique<LoopbackConnection>(port()));
        ASSERT_TRUE(silent.back()->connected());
    }
    std::this_thread::sleep_for(1500ms);
    LoopbackConnection client(port(), "127.0.0.2");
    ASSERT_TRUE(client.send(request_text("GET", "/")));
    auto answer = client.read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200u);
    EXPECT_TRUE(silent[0]->wait_closed());
    ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &original, nullptr), 0);
}

}  // namespace
}  // namespace brimwick::e2e

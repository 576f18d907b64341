// brimwick-probe end to end: the real prober against the real relay, and against
// what an operator meets when something is wrong (nothing listening, a refusal, a
// listener that never answers, TLS where there is none).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/relay_process.hpp"

extern char** environ;

namespace brimwick::e2e {
namespace {

struct ProbeRun {
    int status = -1;     // exit status; -1 when it had to be killed
    std::string output;  // standard output and error
};

// Runs the prober to its end, bounded: a prober that hangs is killed and fails the test.
ProbeRun run_probe_binary(std::vector<std::string> args) {
    args.insert(args.begin(), BRIMWICK_PROBE_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, BRIMWICK_PROBE_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("cannot start " BRIMWICK_PROBE_BIN);
    }

    ProbeRun run;
    const auto deadline = std::chrono::steady_clock::now() + kProcessTimeout;
    std::array<char, 4096> chunk;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        ssize_t n = ::read(pipe_fds[0], chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.output.append(chunk.data(), static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

std::string ws_url(uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A loopback socket bound to a port, listening or not. Bound but not listening, the
// port refuses connections; listening but never accepting, it takes the connection
// and never answers.
class HeldPort {
public:
    explicit HeldPort(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            (listening && ::listen(fd_, 8) != 0) ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot hold a loopback port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

TEST(Probe, PairsTwoPeersThroughARunningRelayAndWritesTheTextfile) {
    ConfiguredRelay relay;
    const std::string textfile = relay.dir.path() + "/probe.prom";
    const std::string url = ws_url(relay.port());
    auto run = run_probe_binary({url, "--timeout", "20", "--prometheus", textfile});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.output.starts_with("ok rtt_ms=")) << run.output;
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << "one line: " << run.output;

    const std::string metrics = read_file(textfile);
    EXPECT_NE(metrics.find("brimwick_probe_success{target=\"" + url + "\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("brimwick_probe_round_trip_seconds{"), std::string::npos) << metrics;
    // Both peers really paired in a room of the probe's own.
    EXPECT_TRUE(relay.process().wait_for_stderr("relay: app connected room=brimwick-probe-"));

    // node_exporter's textfile collector parses the text format as Prometheus does;
    // promtool's linter is the same parser and says what it would reject.
    if (::access("/usr/bin/promtool", X_OK) == 0) {
        FILE* pipe = ::popen(("/usr/bin/promtool check metrics < " + textfile + " 2>&1").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string complaints;
        std::array<char, 4096> chunk{};
        while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) complaints += chunk.data();
        EXPECT_EQ(::pclose(pipe), 0) << complaints << "\n" << metrics;
        EXPECT_EQ(complaints, "") << metrics;
    }
}

TEST(Probe, RunsAgainAndAgainAgainstTheSameRelay) {
    ConfiguredRelay relay;
    for (int i = 0; i < 3; ++i) {
        auto run = run_probe_binary({ws_url(relay.port()), "--timeout", "20"});
        EXPECT_EQ(run.status, 0) << "run " << i << ": " << run.output;
    }
}

TEST(Probe, FailsWithTheReasonAnOperatorNeeds) {
    struct Case {
        std::string name;
        std::string yaml;     // the relay's configuration
        std::string path;     // after the relay's address
        std::string scheme;   // ws or wss
        int status;
        std::string line;     // how the one line starts
        std::string label;    // the textfile's failure reason
    };
    const std::vector<Case> cases = {
        {"global limit", "limits:\n  max_concurrent_connections: 0\n", "/ws", "ws", 3,
         "refused: cli upgrade answered HTTP 503: server at connection limit", "refused"},
        // One connection per address: the cli is admitted, the app is not.
        {"per-address limit", "limits:\n  max_connections_per_ip: 0\n", "/ws", "ws", 3,
         "refused: app upgrade answered HTTP 429: too many active websocket connections from this IP", "refused"},
        {"not the WebSocket path", "limits:\n", "/nowhere", "ws", 3, "refused: cli upgrade answered HTTP 404",
         "refused"},
        {"TLS to a plain relay", "limits:\n", "/ws", "wss", 6, "TLS error: cli TLS handshake: ", "tls_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfiguredRelay relay(c.yaml);
        const std::string textfile = relay.dir.path() + "/probe.prom";
        auto run = run_probe_binary({c.scheme + "://127.0.0.1:" + std::to_string(relay.port()) + c.path, "--timeout",
                                     "20", "--prometheus", textfile});
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_TRUE(run.output.starts_with(c.line)) << run.output;
        EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << "one line: " << run.output;
        const std::string metrics = read_file(textfile);
        EXPECT_NE(metrics.find("brimwick_probe_success{target=\"" + c.scheme + "://"), std::string::npos) << metrics;
        EXPECT_NE(metrics.find(",reason=\"" + c.label + "\"} 1\n"), std::string::npos) << metrics;
    }
}

TEST(Probe, FailsToConnectWhereNothingListens) {
    HeldPort closed(false);
    auto run = run_probe_binary({ws_url(closed.port()), "--timeout", "20"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(run.output.starts_with("connection failed: cli connect: ")) << run.output;
}

TEST(Probe, TimesOutOnAListenerThatNeverAnswers) {
    HeldPort silent(true);
    auto run = run_probe_binary({ws_url(silent.port()), "--timeout", "1"});
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_TRUE(run.output.starts_with("timeout: cli ")) << run.output;
}

TEST(Probe, AnUnreadableCaFileIsATlsError) {
    auto run = run_probe_binary({"wss://127.0.0.1:1/ws", "--ca-file", "/nonexistent/ca.pem"});
    EXPECT_EQ(run.status, 6) << run.output;
    EXPECT_TRUE(run.output.starts_with("TLS error: ")) << run.output;
}

TEST(Probe, ABadUrlIsAUsageError) {
    auto run = run_probe_binary({"http://127.0.0.1:8787/ws"});
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("ws or wss"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace brimwick::e2e

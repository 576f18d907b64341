// The process from the outside: command line, exit statuses, the start-up error
// report and the listening line, against the real binary.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "e2e/http_probe.hpp"
#include "e2e/relay_process.hpp"

namespace brimwick::e2e {
namespace {

constexpr const char* kValidConfig = "limits:\n  max_connections_per_ip: 8\n";
constexpr const char* kBrokenConfig = "limits: [unclosed\n";
const std::string kBinaryGarbage = {'\x7f', 'E', 'L', 'F', '\x02', '\x01', '\0', '\xff',
                                    '\xfe', ':', '\n', '\x80', '\0', '['};

// One timed INFO line with this message, and nothing else.
void expect_only_listening_line(const std::string& stderr_text, const std::string& address) {
    static const std::regex timed_info(R"(\[[^\]]{19}\] INFO brimwick: (.*)\n)");
    std::smatch line;
    ASSERT_TRUE(std::regex_match(stderr_text, line, timed_info)) << stderr_text;
    EXPECT_EQ(line[1], "relay listening on ws://" + address + "/ws");
}

TEST(CommandLine, HelpGoesToStandardOutputAndReadsNoConfiguration) {
    for (const char* flag : {"--help", "-h"}) {
        TempDir dir;
        dir.write("config.yaml", kBrokenConfig);  // would fail start-up if it were read
        RelayProcess relay({.args = {flag}, .cwd = dir.path()});
        ASSERT_EQ(relay.wait_exit(), 0) << flag;
        EXPECT_NE(relay.stdout_text().find("--listen"), std::string::npos) << relay.stdout_text();
        EXPECT_NE(relay.stdout_text().find("--config"), std::string::npos);
        EXPECT_EQ(relay.stderr_text(), "") << flag;
    }
}

TEST(CommandLine, ErrorsExitWithStatusTwoAndTheUsageOnStandardError) {
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0"},
        {"--config", "a.yaml", "--config", "b.yaml"},
        {"--listen"},
        {"--port", "8787"},
        {"--listen", "127.0.0.1:0", "extra"},
        {"-V"},
    };
    for (const auto& args : cases) {
        RelayProcess relay({.args = args});
        ASSERT_EQ(relay.wait_exit(), 2) << args[0];
        EXPECT_EQ(relay.stdout_text(), "");
        EXPECT_NE(relay.stderr_text().find("--listen"), std::string::npos) << relay.stderr_text();
        EXPECT_EQ(relay.stderr_text().find("relay listening"), std::string::npos);
    }
}

TEST(Startup, BadListenAddressIsReportedBeforeAnyConfigurationIsRead) {
    for (const char* listen : {"localhost:8787", "127.0.0.1", "::1:8787", "0.0.0.0:65536"}) {
        TempDir dir;
        dir.write("config.yaml", kBrokenConfig);
        RelayProcess relay({.args = {"--listen", listen}, .cwd = dir.path()});
        ASSERT_EQ(relay.wait_exit(), 1) << listen;
        const std::string expected_start = std::string("Error: invalid --listen address ") + listen +
                                           "\n\nCaused by:\n    ";
        const std::string err = relay.stderr_text();
        EXPECT_TRUE(err.starts_with(expected_start)) << err;
        EXPECT_TRUE(err.ends_with("\n"));
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;  // one-line cause
        EXPECT_EQ(relay.stdout_text(), "");
    }
}

TEST(Startup, ConfigurationFailuresAreReportedWithStatusOne) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string context;
    };
    const Case cases[] = {
        {dir.path() + "/missing.yaml", "failed to read config " + dir.path() + "/missing.yaml"},
        {dir.write("broken.yaml", kBrokenConfig), "failed to parse " + dir.path() + "/broken.yaml"},
        // Binary garbage: refused as text or as YAML, whichever comes first.
        {dir.write("garbage.yaml", kBinaryGarbage), "failed to "},
    };
    for (const auto& c : cases) {
        RelayProcess relay({.args = {"--listen", "127.0.0.1:0", "--config", c.path}});
        ASSERT_EQ(relay.wait_exit(), 1) << c.path;
        const std::string err = relay.stderr_text();
        EXPECT_TRUE(err.starts_with("Error: " + c.context)) << err;
        EXPECT_NE(err.find("\n\nCaused by:\n    "), std::string::npos) << err;
        EXPECT_EQ(err.find("relay listening"), std::string::npos) << err;
        EXPECT_EQ(err.find("xfyun.rtasr.enabled"), std::string::npos) << err;
    }
}

TEST(Startup, TakenPortIsReportedAfterTheConfigurationLine) {
    auto first = start_relay();
    TempDir dir;
    const std::string config = dir.write("relay.yaml", kValidConfig);
    const std::string address = "127.0.0.1:" + std::to_string(first.port);

    RelayProcess second({.args = {"--listen", address, "--config", config}});
    ASSERT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.stderr_text(), "xfyun.rtasr.enabled: false\n"
                                    "Error: failed to bind relay listener on " +
                                        address +
                                        "\n\nCaused by:\n    Address already in use (os error 98)\n");

    // The first one is untouched.
    auto status = exchange(first.port, request_text("GET", "/"));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->status, 200u);
}

TEST(Startup, ListeningLineNamesTheAddressAsGiven) {
    RelayProcess relay({.args = {"--listen", "127.0.0.1:0"}});
    ASSERT_EQ(relay.wait_for_listening(), "127.0.0.1:0") << relay.stderr_text();
    // No configuration file: no configuration line, only the listening line.
    expect_only_listening_line(relay.stderr_text(), "127.0.0.1:0");
    EXPECT_NE(relay.listening_port(), 0);
    EXPECT_EQ(relay.stdout_text(), "");
}

TEST(Startup, ListensOnIpv6Loopback) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    RelayProcess relay({.args = {"--listen", "[::1]:0"}});
    ASSERT_EQ(relay.wait_for_listening(), "[::1]:0") << relay.stderr_text();
    const uint16_t port = relay.listening_port();
    ASSERT_NE(port, 0);

    LoopbackConnection connection(port, /*ipv6=*/true);
    ASSERT_TRUE(connection.send(request_text("GET", "/")));
    auto response = connection.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
}

TEST(Startup, ConfigurationFileInTheWorkingDirectoryIsLoadedWhenNoneIsNamed) {
    TempDir dir;
    dir.write("config.yaml", kValidConfig);
    RelayProcess relay({.args = {"--listen", "127.0.0.1:0"}, .cwd = dir.path()});
    ASSERT_TRUE(relay.wait_for_listening()) << relay.stderr_text();
    EXPECT_TRUE(relay.stderr_text().starts_with("xfyun.rtasr.enabled: false\n["))
        << relay.stderr_text();
}

TEST(Startup, EnvironmentVariablesDoNotStandInForOptions) {
    TempDir dir;
    const std::map<std::string, std::optional<std::string>> env = {
        {"LISTEN", "127.0.0.1:0"},
        {"CONFIG", dir.path() + "/missing.yaml"},
        {"BRIMWICK_LISTEN", "127.0.0.1:0"},
        {"BRIMWICK_CONFIG", dir.path() + "/missing.yaml"},
    };
    // CONFIG would make start-up fail if it were read.
    RelayProcess explicit_listen({.args = {"--listen", "127.0.0.1:0"}, .env = env});
    ASSERT_TRUE(explicit_listen.wait_for_listening()) << explicit_listen.stderr_text();

    // LISTEN would move the relay off the default address. Whether the default port
    // is free here or not, the relay names the default address: in its listening
    // line or in its bind report.
    RelayProcess default_listen({.env = env});
    ASSERT_TRUE(default_listen.wait_for_stderr("127.0.0.1:8787")) << default_listen.stderr_text();
    EXPECT_EQ(default_listen.stderr_text().find("127.0.0.1:0"), std::string::npos);
}

TEST(Startup, InterruptEndsTheRelayAtOnceWithoutFurtherOutput) {
    auto relay = start_relay();
    const std::string before = relay.process->stderr_text();
    relay.process->send_signal(SIGINT);
    ASSERT_EQ(relay.process->wait_exit(), 128 + SIGINT);
    EXPECT_TRUE(relay.process->killed_by_signal());
    EXPECT_EQ(relay.process->stderr_text(), before);
}

TEST(Serving, OutOfDescriptorsTheRelayWaitsAndCarriesOnQuietly) {
    auto relay = start_relay();
    const pid_t pid = relay.process->pid();
    size_t open_fds = 0;
    for ([[maybe_unused]] const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++open_fds;
    }
    // Room for two more descriptors: two connections at a time, the others wait in
    // the backlog while accept fails with EMFILE.
    // Only the soft limit moves, so it can be put back without privileges.
    rlimit original{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
    rlimit tight{open_fds + 2, original.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

    std::vector<std::unique_ptr<LoopbackConnection>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<LoopbackConnection>(relay.port));
        ASSERT_TRUE(clients.back()->connected());
        // Each connection ends after its answer, which frees its descriptor.
        ASSERT_TRUE(clients.back()->send(request_text("GET", "/", "Connection: close\r\n")));
    }
    // In accept order: every client is served once earlier ones have gone.
    for (auto& client : clients) {
        auto response = client->read_response();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200u);
        client.reset();
    }

    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
    auto after = exchange(relay.port, request_text("GET", "/"));
    ASSERT_TRUE(after.has_value());
    // Accept failures are never logged.
    expect_only_listening_line(relay.process->stderr_text(), "127.0.0.1:0");
}

}  // namespace
}  // namespace brimwick::e2e

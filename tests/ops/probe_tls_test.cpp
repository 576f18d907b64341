// brimwick-probe over wss through the shipped HAProxy TLS configuration: it trusts the
// CA it is given, and refuses a certificate from another CA or for another host name
// with the TLS reason.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/relay_process.hpp"
#include "ops/haproxy_process.hpp"
#include "ops/ops_support.hpp"

namespace brimwick::ops {
namespace {

// A self-signed certificate for "localhost" named `name` in `dir`: `name`.pem for the
// client to trust, `name`-haproxy.pem (chain, then key) for the proxy.
bool make_certificate(const e2e::TempDir& dir, const std::string& name) {
    const std::string base = dir.path() + "/" + name;
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost -keyout '" + base + "-key.pem' -out '" + base + ".pem' 2>/dev/null"
        " && cat '" + base + ".pem' '" + base + "-key.pem' > '" + base + "-haproxy.pem'";
    return std::system(command.c_str()) == 0;
}

struct ProbeRun {
    int status = -1;
    std::string output;
};

// The prober's own --timeout bounds the run; timeout(1) bounds a prober that hangs anyway.
ProbeRun run_probe(const std::string& arguments) {
    ProbeRun run;
    const std::string command = "timeout -s KILL 60 " + std::string(BRIMWICK_PROBE_BIN) + " --timeout 20 " +
                                arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 512> chunk;
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) run.output += chunk.data();
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

TEST(ProbeTls, TrustsItsCaFileAndChecksTheCertificateAndHostName) {
    BRIMWICK_REQUIRE_HAPROXY(haproxy);
    e2e::TempDir dir;
    ASSERT_TRUE(make_certificate(dir, "proxy")) << "openssl could not make a certificate";
    ASSERT_TRUE(make_certificate(dir, "stranger"));
    auto relay = e2e::start_relay();
    auto proxy = start_haproxy(haproxy, shipped_haproxy_config("tls.cfg"), "BRIMWICK_TLS_BIND",
                               {{"BRIMWICK_TLS_CERT", dir.path() + "/proxy-haproxy.pem"},
                                {"BRIMWICK_RELAY", "127.0.0.1:" + std::to_string(relay.port)}},
                               dir);
    const std::string port = std::to_string(proxy.port);

    auto trusted = run_probe("--ca-file '" + dir.path() + "/proxy.pem' wss://localhost:" + port + "/ws");
    EXPECT_EQ(trusted.status, 0) << trusted.output;
    EXPECT_TRUE(trusted.output.starts_with("ok rtt_ms=")) << trusted.output;
    EXPECT_TRUE(relay.process->wait_for_stderr("relay: app connected room=brimwick-probe-"));

    struct Case {
        std::string name;
        std::string arguments;
    };
    const Case refused[] = {
        {"another CA", "--ca-file '" + dir.path() + "/stranger.pem' wss://localhost:" + port + "/ws"},
        {"the system store", "wss://localhost:" + port + "/ws"},
        // The certificate names localhost only.
        {"another host name", "--ca-file '" + dir.path() + "/proxy.pem' wss://127.0.0.1:" + port + "/ws"},
    };
    for (const auto& c : refused) {
        auto run = run_probe(c.arguments);
        EXPECT_EQ(run.status, 6) << c.name << ": " << run.output;
        EXPECT_TRUE(run.output.starts_with("TLS error: cli TLS handshake: ")) << c.name << ": " << run.output;
    }
}

}  // namespace
}  // namespace brimwick::ops

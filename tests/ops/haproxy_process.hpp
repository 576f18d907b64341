// Runs Debian's daemons in the foreground for the operations tests: haproxy with one of
// the configurations shipped in packaging/haproxy and its addresses passed through the
// environment, the way an operator's service would set them, and Prometheus. Every
// wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/relay_process.hpp"

namespace brimwick::ops {

using namespace std::chrono_literals;

// The haproxy executable, or nullopt when it is not installed.
std::optional<std::string> find_haproxy();

// The path of a configuration file shipped in packaging/haproxy.
std::string shipped_haproxy_config(std::string_view name);

// A loopback port that was free a moment ago, for programs that cannot report the port
// they bound.
uint16_t free_loopback_port();
// `count` different such ports, for processes that are started one after the other.
std::vector<uint16_t> free_loopback_ports(std::size_t count);

class ForegroundProcess {
public:
    // Starts `binary args...` with `env` on top of the test's environment; its standard
    // output and error go to a file in `dir` named after `name`. Throws when it cannot
    // be spawned.
    ForegroundProcess(const std::string& binary, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const e2e::TempDir& dir,
                      std::string_view name);
    // Kills it (SIGKILL) if it still runs and reaps it.
    ~ForegroundProcess();
    ForegroundProcess(const ForegroundProcess&) = delete;
    ForegroundProcess& operator=(const ForegroundProcess&) = delete;

    // Waits until 127.0.0.1:port accepts a TCP connection; false if the process ended
    // or the time ran out first.
    bool wait_accepting(uint16_t port, std::chrono::milliseconds timeout = 15s);
    // Waits until its standard error holds `text`; false if the time ran out first.
    bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout = 15s) const;
    std::string stderr_text() const;
    bool running();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string stderr_path_;
};

// haproxy with `config` in front of the given addresses, listening on a fresh loopback
// port named by `listen_variable`; retried on another port if the chosen one was taken
// in between. Throws when it does not come up. The listening port is never one of
// `reserved`: haproxy binds with SO_REUSEPORT, so it would share a port that another
// haproxy of the same test binds later (a peers port picked up front) instead of
// failing, and connections would go to either.
struct RunningHaproxy {
    std::unique_ptr<ForegroundProcess> process;
    uint16_t port = 0;
};
RunningHaproxy start_haproxy(const std::string& binary, const std::string& config, const std::string& listen_variable,
                             std::map<std::string, std::string> env, const e2e::TempDir& dir,
                             const std::vector<uint16_t>& reserved = {});

// Sends one command to haproxy's runtime API on the UNIX socket at `socket_path` and
// returns the whole answer (haproxy closes the connection after it); nullopt when the
// socket cannot be reached or the answer does not end within `timeout`. What
// `socat stdio UNIX-CONNECT:path` does for an operator.
std::optional<std::string> runtime_command(const std::string& socket_path, std::string_view command,
                                           std::chrono::milliseconds timeout = 5s);

}  // namespace brimwick::ops

// Runs the real brimwick-relay binary for end-to-end tests: its arguments,
// environment and working directory, its standard output and error captured as they
// arrive, and the port it actually listens on. Every wait here is bounded.
//
//   RelayProcess relay({.args = {"--listen", "127.0.0.1:0"}});
//   ASSERT_TRUE(relay.wait_for_listening());
//   uint16_t port = relay.listening_port();
//
// or, for a relay that tests only talk to: auto relay = start_relay();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brimwick::e2e {

using namespace std::chrono_literals;

// Generous: a sanitizer build on a busy shared machine starts slowly.
inline constexpr std::chrono::milliseconds kProcessTimeout = 30s;

// A scratch directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes `content` to `name` inside the directory; returns the file's full path.
    std::string write(std::string_view name, std::string_view content) const;

private:
    std::string path_;
};

struct RelayOptions {
    // Arguments after the program name, passed exactly as given.
    std::vector<std::string> args{};
    // On top of the test's own environment: a value sets the variable, nullopt
    // removes it. BRIMWICK_DEBUG is removed unless named here.
    std::map<std::string, std::optional<std::string>> env{};
    // Working directory; by default a fresh empty one, so no stray config.yaml from
    // the build tree is picked up.
    std::optional<std::string> cwd{};
    // The soft limit on open files the process starts with (RLIMIT_NOFILE); by
    // default the test's own.
    std::optional<uint64_t> open_files_limit{};
};

class RelayProcess {
public:
    // Starts the binary; throws std::runtime_error when it cannot be spawned.
    explicit RelayProcess(RelayOptions options = {});
    // Kills it (SIGKILL) if it still runs and reaps it.
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& cwd() const { return cwd_; }

    // Waits for the "relay listening on ws://{addr}/ws" line and returns {addr};
    // nullopt if the process ended or the time ran out first.
    std::optional<std::string> wait_for_listening(std::chrono::milliseconds timeout = kProcessTimeout);
    // Waits until standard error contains `text`; false if the process ended or the
    // time ran out first.
    bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout = kProcessTimeout);
    // Waits for the process to end: its exit status, or 128 + the signal that ended
    // it; nullopt if it still runs when the time is up.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = kProcessTimeout);
    // How it ended, once wait_exit has returned a value.
    bool killed_by_signal() const { return signaled_; }

    // Everything written so far (all of it, once wait_exit has returned a value).
    std::string stderr_text() const;
    std::string stdout_text() const;

    // The TCP port the process listens on, read from /proc, so `--listen
    // 127.0.0.1:0` works; 0 when it has no listening socket.
    uint16_t listening_port() const;

    void send_signal(int signal) const;

private:
    void read_output(int out_fd, int err_fd);
    bool wait_for(std::chrono::milliseconds timeout, const std::function<bool()>& done);

    std::unique_ptr<TempDir> own_cwd_;
    std::string cwd_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool signaled_ = false;
    int status_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string stdout_;
    std::string stderr_;
    bool output_closed_ = false;
    std::thread reader_;
};

// A relay on 127.0.0.1:0 (plus `extra_args`), listening, with its port found:
// what most HTTP and WebSocket tests need. Throws std::runtime_error, with the
// relay's standard error, when it does not come up.
struct RunningRelay {
    std::unique_ptr<RelayProcess> process;
    uint16_t port = 0;
};
RunningRelay start_relay(std::vector<std::string> extra_args = {}, RelayOptions options = {});

// A relay started with a configuration file made from `yaml`; the file lives as
// long as the relay.
struct ConfiguredRelay {
    explicit ConfiguredRelay(std::string_view yaml = "limits:\n") {
        running = start_relay({"--config", dir.write("relay.yaml", yaml)});
    }
    uint16_t port() const { return running.port; }
    RelayProcess& process() { return *running.process; }

    TempDir dir;
    RunningRelay running;
};

// Whether this machine can bind the IPv6 loopback address.
bool ipv6_loopback_available();

}  // namespace brimwick::e2e

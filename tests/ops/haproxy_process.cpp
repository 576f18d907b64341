/*
 * Starts and watches child daemons for the operations tests, and talks to haproxy's runtime
 * socket. The port helpers bind loopback sockets to port zero and read back the port the kernel
 * chose. ForegroundProcess spawns a binary with its output sent to a file in a temporary
 * directory, and its waits poll either a TCP connect or that file every 20 ms until a deadline.
 * start_haproxy joins these steps: it picks a port, passes it through an environment variable,
 * spawns haproxy, waits for it to accept, and retries on a fresh port. runtime_command sends one
 * line over a UNIX socket and reads until the peer closes.
 */
#include "ops/haproxy_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

// Read in the constructor, so the child inherits the test's whole environment with the caller's
// entries laid over it.
extern char** environ;

namespace brimwick::ops {

namespace {

bool tcp_connects(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Looks in the two sbin directories first, then in each PATH entry in order, and returns the first
// executable named haproxy.
std::optional<std::string> find_haproxy() {
    std::vector<std::string> dirs{"/usr/sbin", "/usr/local/sbin"};
    if (const char* path = std::getenv("PATH")) {
        std::stringstream in(path);
        for (std::string dir; std::getline(in, dir, ':');) dirs.push_back(dir);
    }
    for (const auto& dir : dirs) {
        std::string candidate = dir + "/haproxy";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// BRIMWICK_HAPROXY_DIR is a macro defined outside this file; whether the named file exists is not
// checked here.
std::string shipped_haproxy_config(std::string_view name) {
    return std::string(BRIMWICK_HAPROXY_DIR) + "/" + std::string(name);
}

uint16_t free_loopback_port() { return free_loopback_ports(1).front(); }

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Every socket is
// closed before returning, so each port stays free only until something else takes it, which
// start_haproxy allows for by retrying. Any failure closes the sockets opened so far and throws.
std::vector<uint16_t> free_loopback_ports(std::size_t count) {
    // All bound at once, so the system cannot hand out the same port twice.
    std::vector<int> fds;
    std::vector<uint16_t> ports;
    auto close_all = [&] {
        for (int fd : fds) ::close(fd);
    };
    for (std::size_t i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            close_all();
            throw std::runtime_error("socket failed");
        }
        fds.push_back(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            close_all();
            throw std::runtime_error("cannot find a free loopback port");
        }
        ports.push_back(ntohs(addr.sin_port));
    }
    close_all();
    return ports;
}

ForegroundProcess::ForegroundProcess(const std::string& binary, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env, const e2e::TempDir& dir,
                                     std::string_view name) {
    // Shared by every instance, so two processes with the same name in one directory get separate
    // logs, e.g. haproxy-1.err and then haproxy-2.err.
    static int started = 0;
    stderr_path_ = dir.path() + "/" + std::string(name) + "-" + std::to_string(++started) + ".err";

    std::vector<std::string> env_strings;
    // Copies each inherited variable whose name the caller does not override, then appends the
    // overrides, so no name appears twice.
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (!env.contains(std::string(name))) env_strings.emplace_back(entry);
    }
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<std::string> argv_strings{binary};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());

    // The char* pointers point into the string vectors, which stay in scope until posix_spawn has
    // returned.
    auto c_strings = [](std::vector<std::string>& strings) {
        std::vector<char*> out;
        for (auto& s : strings) out.push_back(s.data());
        out.push_back(nullptr);
        return out;
    };
    auto argv = c_strings(argv_strings);
    auto envp = c_strings(env_strings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Standard output and standard error both append to one file, so output from both streams
    // lands at its end instead of overwriting earlier text.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // posix_spawn reports failure through its return value, not errno, hence strerror(rc).
    int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn " + std::string(name) + ": " + std::strerror(rc));
}

ForegroundProcess::~ForegroundProcess() {
    // Once running() has reaped the child, pid_ may already name another process, so it is not
    // signalled.
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Retries only on EINTR, so the child is collected before the object goes away.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool ForegroundProcess::running() {
    if (reaped_) return false;
    int status = 0;
    // WNOHANG returns 0 while the child runs. Once waitpid returns the pid, reaped_ stops later
    // calls from waiting on a pid that may be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

bool ForegroundProcess::wait_accepting(uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checking the process first means a daemon that exits on a bad configuration fails at
        // once instead of using up the timeout.
        if (!running()) return false;
        if (tcp_connects(port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Rereads the whole file on each poll. The text is checked before the deadline is, so even a zero
// timeout checks once.
bool ForegroundProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stderr_text().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::string ForegroundProcess::stderr_text() const {
    std::ifstream in(stderr_path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

RunningHaproxy start_haproxy(const std::string& binary, const std::string& config, const std::string& listen_variable,
                             std::map<std::string, std::string> env, const e2e::TempDir& dir,
                             const std::vector<uint16_t>& reserved) {
    std::string failures;
    // A port taken between free_loopback_port and haproxy's bind shows up as a failure to accept,
    // and the next attempt tries another port. A port found in reserved skips the attempt without
    // spawning, but still uses one of the five.
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint16_t port = free_loopback_port();
        if (std::find(reserved.begin(), reserved.end(), port) != reserved.end()) continue;
        env[listen_variable] = "127.0.0.1:" + std::to_string(port);
        // -db keeps haproxy in the foreground, so the spawned pid is the one that is waited on and
        // killed.
        auto process = std::make_unique<ForegroundProcess>(binary, std::vector<std::string>{"-db", "-f", config}, env,
                                                           dir, "haproxy");
        if (process->wait_accepting(port)) return RunningHaproxy{std::move(process), port};
        // The failed process is destroyed at the end of the iteration, which kills and reaps it,
        // but its log file remains; its text is gathered for the final error.
        failures += process->stderr_text();
    }
    throw std::runtime_error("haproxy did not come up:\n" + failures);
}

std::optional<std::string> runtime_command(const std::string& socket_path, std::string_view command,
                                           std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path exactly as long as the field is
    // rejected too.
    if (socket_path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + socket_path);
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Closes fd on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    std::string line = std::string(command) + "\n";
    // MSG_NOSIGNAL makes a peer that has already closed give an error return instead of raising
    // SIGPIPE in the test process.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return std::nullopt;

    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string answer;
    char buffer[16384];
    for (;;) {
        // The remaining time is recomputed on each pass, so interrupted or empty polls all count
        // against the one deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // haproxy closes the connection after answering, so end of stream marks a complete answer,
        // which may be empty.
        if (got == 0) return answer;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace brimwick::ops

#include "ops/haproxy_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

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

std::string shipped_haproxy_config(std::string_view name) {
    return std::string(BRIMWICK_HAPROXY_DIR) + "/" + std::string(name);
}

uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

ForegroundProcess::ForegroundProcess(const std::string& binary, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env, const e2e::TempDir& dir,
                                     std::string_view name) {
    static int started = 0;
    stderr_path_ = dir.path() + "/" + std::string(name) + "-" + std::to_string(++started) + ".err";

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (!env.contains(std::string(name))) env_strings.emplace_back(entry);
    }
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<std::string> argv_strings{binary};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());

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
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn " + std::string(name) + ": " + std::strerror(rc));
}

ForegroundProcess::~ForegroundProcess() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool ForegroundProcess::running() {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

bool ForegroundProcess::wait_accepting(uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) return false;
        if (tcp_connects(port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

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
                             std::map<std::string, std::string> env, const e2e::TempDir& dir) {
    std::string failures;
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint16_t port = free_loopback_port();
        env[listen_variable] = "127.0.0.1:" + std::to_string(port);
        auto process = std::make_unique<ForegroundProcess>(binary, std::vector<std::string>{"-db", "-f", config}, env,
                                                           dir, "haproxy");
        if (process->wait_accepting(port)) return RunningHaproxy{std::move(process), port};
        failures += process->stderr_text();
    }
    throw std::runtime_error("haproxy did not come up:\n" + failures);
}

}  // namespace brimwick::ops

/*
 * Spawns the relay binary with one pipe for standard output and one for standard error, in a
 * chosen or fresh working directory and with an environment built from the test's own. A
 * background thread drains both pipes into strings under a mutex and wakes a condition variable on
 * each append, so the waits run predicates over the captured text and stop early once the output
 * closes. wait_exit polls waitpid and then joins the reader so the text is complete; otherwise the
 * destructor kills and reaps. The listening port is found by matching the process's socket inodes
 * against listening entries in its /proc TCP tables.
 */
#include "e2e/relay_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace brimwick::e2e {
namespace {

// wait_for_listening takes the address from just after this prefix up to the next "/ws\n".
constexpr std::string_view kListeningPrefix = "relay listening on ws://";

// Reads errno when called, so it must be called straight after the failing call.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Copies environ into a map keyed by name, so a change replaces or removes a variable by name;
// entries without '=' are dropped and the result comes out sorted by name. Example: environ A=0
// B=2 with changes {A: "1", B: nullopt} gives just A=1.
std::vector<std::string> build_environment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        env[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
    }
    // Erased before the changes are applied, so naming BRIMWICK_DEBUG in changes still sets it.
    env.erase("BRIMWICK_DEBUG");  // a developer's shell must not change what tests see
    for (const auto& [name, value] : changes) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

// The pointers point into `strings`, which must outlive the result and must not be resized
// meanwhile; the trailing null is what argv and envp need.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Inodes of the sockets the process holds open.
std::set<std::string> socket_inodes(pid_t pid) {
    // A failing iterator, for example after the process is gone, leaves the set empty; unreadable
    // links are skipped.
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec) continue;
        std::string text = target.string();
        if (text.starts_with("socket:[") && text.ends_with("]")) {
            // Strips the 8-character "socket:[" and the closing bracket: "socket:[12345]" gives
            // "12345".
            inodes.insert(text.substr(8, text.size() - 9));
        }
    }
    return inodes;
}

// Finds a listening socket with one of `inodes` in a /proc/<pid>/net/tcp{,6} table.
uint16_t listening_port_in(const std::string& table, const std::set<std::string>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // inode is compared as text, as socket_inodes collects it.
        if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: LISTEN
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        // The local field is hex address, colon, hex port: "0100007F:1F90" gives 8080.
        return static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    }
    // 0 doubles as "not found", which listening_port passes on.
    return 0;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brimwick-e2e-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside `pattern` itself, which is why its buffer is passed.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(errno_text("mkdtemp"));
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
    std::string full = path_ + "/" + std::string(name);
    std::ofstream out(full, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Checked after the write, so a failed open and a failed write both throw.
    if (!out) throw std::runtime_error("cannot write " + full);
    return full;
}

RelayProcess::RelayProcess(RelayOptions options) {
    if (options.cwd) {
        cwd_ = *options.cwd;
    } else {
        // Held as a member so the directory outlives the process running in it.
        own_cwd_ = std::make_unique<TempDir>();
        cwd_ = own_cwd_->path();
    }

    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child except where dup2 places them on 1 and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error(errno_text("pipe2"));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        throw std::runtime_error(errno_text("pipe2"));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    // A glibc extension; the child changes directory before exec.
    posix_spawn_file_actions_addchdir_np(&actions, cwd_.c_str());

    std::vector<std::string> argv_strings{BRIMWICK_RELAY_BIN};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    auto env_strings = build_environment(options.env);
    auto argv = c_strings(argv_strings);
    auto envp = c_strings(env_strings);

    // posix_spawn cannot set a limit in the child alone: this process lowers its own
    // soft limit for the moment of the spawn (the child inherits it) and puts it back.
    // Only the soft limit moves, so no privilege is needed either way.
    rlimit own_limit{};
    // If getrlimit fails the requested limit is quietly not applied.
    const bool limit_files = options.open_files_limit.has_value() && ::getrlimit(RLIMIT_NOFILE, &own_limit) == 0;
    if (limit_files) {
        // Clamped to the hard limit: a request of 4096 with a hard limit of 1024 gives 1024.
        rlimit tight{std::min<rlim_t>(*options.open_files_limit, own_limit.rlim_max), own_limit.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    int rc = ::posix_spawn(&pid_, BRIMWICK_RELAY_BIN, &actions, nullptr, argv.data(), envp.data());
    // Put back whether or not the spawn succeeded; the limit is process-wide, so anything spawned
    // by another thread in between inherits it too.
    if (limit_files) ::setrlimit(RLIMIT_NOFILE, &own_limit);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    }
    // The thread owns the read ends and closes them itself.
    reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_output(out, err); });
}

RelayProcess::~RelayProcess() {
    // After SIGKILL the pipes reach end of file, so the join below cannot wait forever on this
    // process.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (reader_.joinable()) reader_.join();
}

// Drains both pipes until the process has closed them, so the relay never blocks
// on a full pipe however much it logs.
void RelayProcess::read_output(int out_fd, int err_fd) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    int open = 2;
    std::array<char, 4096> chunk;
    while (open > 0) {
        // Blocks without a timeout; it ends only when both pipes close or poll fails with
        // something other than EINTR.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (auto& p : fds) {
            // A hang-up also sets revents; read then returns 0 and the fd is closed, and -1 makes
            // poll ignore that slot.
            if (p.fd < 0 || p.revents == 0) continue;
            ssize_t n = ::read(p.fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(p.fd);
                p.fd = -1;
                --open;
                continue;
            }
            std::lock_guard lock(mutex_);
            (p.fd == out_fd ? stdout_ : stderr_).append(chunk.data(), static_cast<size_t>(n));
            // Wakes every wait_for so its predicate is checked against the new text.
            changed_.notify_all();
        }
    }
    for (auto& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
    std::lock_guard lock(mutex_);
    // Lets pending waits give up once no more output can come.
    output_closed_ = true;
    changed_.notify_all();
}

bool RelayProcess::wait_for(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    // done runs under mutex_, so it may read stdout_ and stderr_ directly; the final done() makes
    // a wake by closed output or timeout return false unless the condition holds.
    return changed_.wait_for(lock, timeout, [&] { return done() || output_closed_; }) && done();
}

std::optional<std::string> RelayProcess::wait_for_listening(std::chrono::milliseconds timeout) {
    std::optional<std::string> address;
    wait_for(timeout, [&] {
        auto at = stderr_.find(kListeningPrefix);
        if (at == std::string::npos) return false;
        auto end = stderr_.find("/ws\n", at);
        if (end == std::string::npos) return false;
        at += kListeningPrefix.size();
        address = stderr_.substr(at, end - at);
        return true;
    });
    return address;
}

bool RelayProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
    return wait_for(timeout, [&] { return stderr_.find(text) != std::string::npos; });
}

std::optional<int> RelayProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (!reaped_) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            // WNOHANG plus the 10 ms sleep turns waitpid into a bounded wait.
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                reaped_ = true;
                signaled_ = WIFSIGNALED(status);
                // Shell style: a process ended by SIGKILL reports 137.
                status_ = signaled_ ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
                break;
            }
            // On any other waitpid error reaped_ stays false, so the destructor still kills and
            // reaps.
            if (done < 0 && errno != EINTR) return std::nullopt;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        // The process is gone, so the pipes reach end of file: collect the last bytes.
        if (reader_.joinable()) reader_.join();
    }
    // Once reaped, every later call returns the stored status at once.
    return status_;
}

std::string RelayProcess::stderr_text() const {
    std::lock_guard lock(mutex_);
    return stderr_;
}

std::string RelayProcess::stdout_text() const {
    std::lock_guard lock(mutex_);
    return stdout_;
}

uint16_t RelayProcess::listening_port() const {
    auto inodes = socket_inodes(pid_);
    const std::string net = "/proc/" + std::to_string(pid_) + "/net/";
    // /proc/<pid>/net lists every socket in the process's network namespace; the inode set narrows
    // it to this process's own.
    for (const char* table : {"tcp", "tcp6"}) {
        if (auto port = listening_port_in(net + table, inodes)) return port;
    }
    return 0;
}

void RelayProcess::send_signal(int signal) const {
    // After reaping the pid may belong to another process, so no signal is sent.
    if (!reaped_) ::kill(pid_, signal);
}

RunningRelay start_relay(std::vector<std::string> extra_args, RelayOptions options) {
    // The listen argument goes first, then options.args, then extra_args; port 0 has the kernel
    // pick, and the real port is read from /proc.
    options.args.insert(options.args.begin(), {"--listen", "127.0.0.1:0"});
    options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
    RunningRelay relay{std::make_unique<RelayProcess>(std::move(options)), 0};
    if (relay.process->wait_for_listening()) relay.port = relay.process->listening_port();
    // Covers both the listening line never appearing and no listening socket being found.
    if (relay.port == 0) {
        throw std::runtime_error("relay did not come up; its standard error:\n" +
                                 relay.process->stderr_text());
    }
    return relay;
}

bool ipv6_loopback_available() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // Binding [::1] on port 0 is the test; it fails where IPv6 is off or has no loopback address.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace brimwick::e2e

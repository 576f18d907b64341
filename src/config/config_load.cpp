// Choosing and reading the configuration file; the parsing rules are in config_parse.cpp.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "config/config.hpp"
#include "config/text_check.hpp"
#include "log/log.hpp"

namespace brimwick {
namespace {

constexpr const char* kDefaultConfigFile = "config.yaml";

// Only a regular file is read, so a mistaken path (a device such as /dev/zero, a FIFO
// that never ends) is refused before a byte of it is taken. A regular file is read
// whole up to a cap that no real configuration, long comments and all, comes near;
// it only bounds what a wrong file could make the start-up hold.
constexpr std::size_t kMaxConfigBytes = 64 * 1024 * 1024;

// The system's text and number, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error) {
    return std::error_code(error, std::generic_category()).message() + " (os error " +
           std::to_string(error) + ")";
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The whole file, or the cause of the failure. Opened without blocking, so that a
// FIFO with no writer does not hang the start-up before it is found to be no file.
Result<std::string, std::string> read_config_file(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) return unexpected(os_error_text(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return unexpected(os_error_text(errno));
    if (S_ISDIR(info.st_mode)) return unexpected(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return unexpected(std::string("not a regular file"));
    std::string bytes;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(os_error_text(errno));
        }
        if (n == 0) return bytes;
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
            return unexpected("the file is larger than " + std::to_string(kMaxConfigBytes) +
                              " bytes");
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

Result<RelayConfig, ContextError> load_config(const std::optional<std::string>& path) {
    std::string chosen;
    if (path) {
        chosen = *path;  // as given, relative to the working directory; no fallback
    } else {
        // Any failure to find the default file (absent, a dangling link, a directory
        // that cannot be searched) means running on defaults. Once found, it is read
        // whatever it is, so a directory of that name is an error, not a silent default.
        struct stat info {};
        if (::stat(kDefaultConfigFile, &info) != 0) return RelayConfig{};
        chosen = kDefaultConfigFile;
    }

    auto bytes = read_config_file(chosen);
    if (!bytes) return unexpected(ContextError{"failed to read config " + chosen, bytes.error()});
    if (auto problem = find_invalid_utf8(strip_utf8_bom(*bytes))) {
        return unexpected(
            ContextError{"failed to read config " + chosen, describe_text_problem(*problem)});
    }

    auto config = parse_config_text(*bytes);
    if (!config) return unexpected(ContextError{"failed to parse " + chosen, config.error()});

    const bool enabled = config->xfyun.rtasr && config->xfyun.rtasr->enabled;
    write_stderr_line(std::string("xfyun.rtasr.enabled: ") + (enabled ? "true" : "false"));
    return std::move(config).value();
}

}  // namespace brimwick

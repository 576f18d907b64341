/*
 * Formats diagnostic lines and writes each one to standard error under a single process-wide
 * mutex, retrying until every byte is out. log_line builds a timestamped, levelled line and drops
 * DEBUG unless BRIMWICK_DEBUG holds an accepted word. The untimed writer and the bare writer use
 * the same locked writer. The debug switch is parsed in four steps: strict UTF-8 decoding,
 * trimming of Unicode white space, ASCII case folding, then a comparison against four words.
 */
#include "log/log.hpp"

#include "common/utf8_decode.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

namespace brimwick {
namespace {

// A function-local static, so the mutex is built on first use, whichever caller comes first.
std::mutex& stderr_lock() {
    static std::mutex lock;
    return lock;
}

// One write per line keeps lines whole even against other processes sharing the fd.
void write_all_locked(std::string_view bytes) {
    std::lock_guard guard(stderr_lock());
    while (!bytes.empty()) {
        ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // closed or broken standard error: the line is dropped
        }
        // After a short write the rest stays in `bytes`, and the loop carries on from where the
        // kernel stopped.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// These are the code points trimmed from both ends of the switch value; the first range covers tab
// through carriage return.
bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes UTF-8 strictly; nullopt for anything that is not valid Unicode text.
std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    while (!text.empty()) {
        size_t length = 0;
        auto cp = decode_utf8_char(text, length);
        // One invalid sequence rejects the whole value rather than being skipped, so the switch
        // then reads as off.
        if (!cp) return std::nullopt;
        out.push_back(*cp);
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace

void log_line(std::string_view level, std::string_view message) {
    // This test runs before the timestamp is built, so a suppressed debug line costs only the
    // environment lookup.
    if (level == kLevelDebug && !debug_enabled()) return;
    std::string line;
    std::string stamp = local_timestamp();
    // The 16 extra bytes cover the fixed text around the parts: the brackets, the spaces, "
    // brimwick: " and the newline, 15 bytes in all.
    line.reserve(stamp.size() + level.size() + message.size() + 16);
    line.append("[").append(stamp).append("] ").append(level).append(" brimwick: ");
    line.append(message).push_back('\n');
    write_all_locked(line);
}

void log_info(std::string_view message) { log_line(kLevelInfo, message); }
void log_warn(std::string_view message) { log_line(kLevelWarn, message); }

void log_warn_untimed(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 16);
    line.append("WARN brimwick: ").append(message).push_back('\n');
    write_all_locked(line);
}

void write_stderr_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    write_all_locked(line);
}

bool debug_value_enabled(std::string_view value) {
    auto decoded = decode_utf8(value);
    if (!decoded) return false;
    std::u32string_view v(*decoded);
    while (!v.empty() && is_unicode_white_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_unicode_white_space(v.back())) v.remove_suffix(1);
    std::string lowered;
    for (char32_t c : v) {
        // Any non-ASCII code point left after trimming fails the match. For example, " On\n" trims
        // to "On", lowers to "on" and returns true.
        if (c >= 0x80) return false;
        char ch = static_cast<char>(c);
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        lowered.push_back(ch);
    }
    return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

bool debug_enabled() {
    const char* value = std::getenv("BRIMWICK_DEBUG");
    return value != nullptr && debug_value_enabled(value);
}

std::string local_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr) {
        char buffer[20];
        size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
        // A four-digit year gives exactly 19 characters, and the 20-byte buffer leaves room for
        // the terminator. Any other length, or a failed localtime_r, falls back to the epoch
        // seconds as decimal digits.
        if (n == 19) return std::string(buffer, n);
    }
    return std::to_string(static_cast<long long>(now));
}

}  // namespace brimwick

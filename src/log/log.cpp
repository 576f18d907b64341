#include "log/log.hpp"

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
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes UTF-8 strictly; nullopt for anything that is not valid Unicode text.
std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<uint8_t>(text[i]);
        int extra;
        char32_t cp;
        if (byte < 0x80) {
            extra = 0;
            cp = byte;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            extra = 1;
            cp = byte & 0x1F;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            extra = 2;
            cp = byte & 0x0F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            extra = 3;
            cp = byte & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + static_cast<size_t>(extra) >= text.size() && extra > 0) return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return std::nullopt;
        out.push_back(cp);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

}  // namespace

void log_line(std::string_view level, std::string_view message) {
    if (level == kLevelDebug && !debug_enabled()) return;
    std::string line;
    std::string stamp = local_timestamp();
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
        if (n == 19) return std::string(buffer, n);
    }
    return std::to_string(static_cast<long long>(now));
}

}  // namespace brimwick

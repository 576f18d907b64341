// A raw HTTP/1.1 client over loopback TCP for end-to-end tests: requests are
// written byte for byte (garbage included) and answers read with every wait bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimwick::e2e {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kIoTimeout = 10s;

struct HttpResponse {
    unsigned status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;

    // The value of a header, the name compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

class LoopbackConnection {
public:
    // Connects to 127.0.0.1:port, or [::1]:port; see connected().
    explicit LoopbackConnection(uint16_t port, bool ipv6 = false);
    // Connects to 127.0.0.1:port from `source`, another IPv4 loopback address such as
    // "127.0.0.2": a different peer address as far as the relay can tell.
    LoopbackConnection(uint16_t port, const char* source);
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    bool connected() const { return fd_ >= 0; }

    // False when not everything could be written within the time (or at all).
    bool send(std::string_view bytes, std::chrono::milliseconds timeout = kIoTimeout);

    // Reads one response. The answer to a HEAD request has no body, whatever its
    // Content-Length says: pass head_request. nullopt when the connection closed or
    // the time ran out before a whole response arrived.
    std::optional<HttpResponse> read_response(bool head_request = false,
                                              std::chrono::milliseconds timeout = kIoTimeout);

    // Waits for the server to close the connection (end of file or reset); false if
    // it is still open when the time is up. Bytes that arrive first stay in received().
    bool wait_closed(std::chrono::milliseconds timeout = kIoTimeout);

    // Bytes received and not consumed by read_response.
    const std::string& received() const { return buffer_; }

private:
    enum class Read { Data, Closed, TimedOut };
    Read read_more(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
};

// "GET {target} HTTP/1.1" with a Host header, then `extra_headers` (each ending in
// "\r\n"), then the blank line.
std::string request_text(std::string_view method, std::string_view target,
                         std::string_view extra_headers = "");

// One request on a fresh connection: exchange(port, request_text("GET", "/")).
// An object rather than a function, so that argument-dependent lookup cannot pick
// std::exchange instead when the port is an lvalue.
struct Exchange {
    std::optional<HttpResponse> operator()(uint16_t port, std::string_view request,
                                           bool head_request = false) const;
};
inline constexpr Exchange exchange{};

}  // namespace brimwick::e2e

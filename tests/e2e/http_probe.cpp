/*
 * Implements a loopback HTTP/1.1 test client. A LoopbackConnection owns one non-blocking socket:
 * send writes a whole request, and read_response pulls bytes through read_more into buffer_ until
 * a head and its Content-Length body are complete. Responses are cut from that shared buffer, so
 * bytes past one response stay there for the next call, which is how pipelined answers are read
 * one at a time. Every wait goes through poll_wait against a steady-clock deadline, so no call
 * blocks past its timeout. Exchange wraps connect, send and read on a fresh connection.
 */
#include "e2e/http_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace brimwick::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Used for header names. The lengths must match first, so "Host" never equals "Hosts". The cast to
// unsigned char keeps std::tolower defined for bytes above 0x7f.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns poll's result: positive when ready, 0 once the deadline has passed, negative on error.
// The remaining time is recomputed on every pass, so an EINTR restart waits only for what is left.
int poll_wait(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A remainder under one millisecond truncates to 0 and counts as expired. This also keeps
        // a negative timeout, which poll would treat as "wait forever", from ever reaching it.
        if (left.count() <= 0) return 0;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

// Takes the head without its closing blank line. Gives nullopt when the status line is not
// HTTP/1.x or when a header line has no colon.
std::optional<HttpResponse> parse_head(std::string_view head) {
    HttpResponse response;
    auto line_end = head.find("\r\n");
    response.status_line = std::string(head.substr(0, line_end));
    // 12 characters is the shortest line that reaches offsets 9 to 11. For example, "HTTP/1.1 404
    // Not Found" gives substr(9, 3) = "404".
    if (!response.status_line.starts_with("HTTP/1.") || response.status_line.size() < 12) {
        return std::nullopt;
    }
    response.status = static_cast<unsigned>(std::stoul(response.status_line.substr(9, 3)));
    // npos means there is no CRLF after the status line, so everything is consumed and the header
    // loop never runs.
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    while (!head.empty()) {
        auto end = head.find("\r\n");
        auto line = head.substr(0, end);
        // A final line without CRLF is taken whole, which ends the loop.
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // Names keep the case they arrived in, and duplicate names are all kept.
        response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return response;
}

}  // namespace

// Scans in arrival order, so with a duplicated name the first value wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

// On any failure fd_ stays -1. connected() reports this, and send and read_more treat it as a
// closed connection.
LoopbackConnection::LoopbackConnection(uint16_t port, bool ipv6) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int rc;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // A loopback connect completes at once; from here on every wait goes through poll.
    if (rc != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

// `from` keeps port 0, so the kernel picks the local port; only the source address is chosen.
LoopbackConnection::LoopbackConnection(uint16_t port, const char* source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // The steps stop at the first failure. An unparsable source, a failed bind, a refused connect
    // or a failed switch to non-blocking each close the socket and leave fd_ at -1.
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

LoopbackConnection::~LoopbackConnection() {
    if (fd_ >= 0) ::close(fd_);
}

// One deadline covers the whole call, not each write. Partial writes advance the view, and EAGAIN
// waits for POLLOUT. Any other error, a zero-byte write or an expired deadline gives false.
bool LoopbackConnection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which would end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (poll_wait(fd_, POLLOUT, deadline) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Each call appends at most one recv's worth (16 KiB) and returns Data, so callers loop until they
// have enough. End of file and hard errors map to Closed. A poll timeout or poll failure maps to
// TimedOut.
LoopbackConnection::Read LoopbackConnection::read_more(Clock::time_point deadline) {
    if (fd_ < 0) return Read::Closed;
    std::array<char, 16384> chunk;
    for (;;) {
        ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
        if (n > 0) {
            buffer_.append(chunk.data(), static_cast<size_t>(n));
            return Read::Data;
        }
        if (n == 0) return Read::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Read::Closed;  // reset
        if (poll_wait(fd_, POLLIN, deadline) <= 0) return Read::TimedOut;
    }
}

std::optional<HttpResponse> LoopbackConnection::read_response(bool head_request,
                                                              std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    size_t head_end;
    // The same deadline covers the head and the body together.
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (read_more(deadline) != Read::Data) return std::nullopt;
    }
    auto response = parse_head(std::string_view(buffer_).substr(0, head_end));
    if (!response) return std::nullopt;
    // Drops the head and its 4-byte terminator, so the body starts at buffer_[0].
    buffer_.erase(0, head_end + 4);

    size_t length = 0;
    // 1xx answers such as 100 Continue carry no body, so, like HEAD answers, their Content-Length
    // is ignored and length stays 0.
    bool interim = response->status / 100 == 1;
    // Without a Content-Length the body counts as empty, and any bytes that follow stay in
    // buffer_.
    if (auto value = response->header("Content-Length"); value && !head_request && !interim) {
        length = std::stoul(*value);
    }
    while (buffer_.size() < length) {
        if (read_more(deadline) != Read::Data) return std::nullopt;
    }
    // Bytes past `length`, such as the next pipelined response, stay buffered.
    response->body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return response;
}

// Everything that arrives is kept in buffer_. Returns true on end of file or reset, and false at
// the deadline.
bool LoopbackConnection::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Bounded by the deadline: each pass either reads bytes or ends.
    while (Clock::now() < deadline) {
        switch (read_more(deadline)) {
            case Read::Data:
                continue;
            case Read::Closed:
                return true;
            case Read::TimedOut:
                return false;
        }
    }
    return false;
}

std::string request_text(std::string_view method, std::string_view target,
                         std::string_view extra_headers) {
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    text.append(extra_headers).append("\r\n");
    return text;
}

// If the connect fails, send returns false and the result is nullopt. The socket closes when the
// connection object goes out of scope on return.
std::optional<HttpResponse> Exchange::operator()(uint16_t port, std::string_view request,
                                                 bool head_request) const {
    LoopbackConnection connection(port);
    if (!connection.send(request)) return std::nullopt;
    return connection.read_response(head_request);
}

}  // namespace brimwick::e2e

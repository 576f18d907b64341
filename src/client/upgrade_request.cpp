/*
 * Builds the text of the client's upgrade request and reads the status and length of the relay's
 * response head. The two functions share no state: one is written before the other is read.
 */
#include "client/upgrade_request.hpp"

namespace brimwick {

std::string upgrade_request(std::string_view target, std::string_view host) {
    std::string request = "GET ";
    request += target;
    request += " HTTP/1.1\r\nHost: ";
    request += host;
    request += "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
    request += kUpgradeKey;
    request += "\r\n\r\n";
    return request;
}

std::optional<ResponseHead> parse_response_head(std::string_view received) {
    constexpr std::string_view kEnd = "\r\n\r\n";
    const std::size_t end = received.find(kEnd);
    if (end == std::string_view::npos) return std::nullopt;
    // size counts through the blank line. A head whose blank line starts at index 40 gives size
    // 44, where the first frame begins. A bad status line still returns this head with status 0,
    // so the caller can skip past it.
    ResponseHead head{.status = 0, .size = end + kEnd.size()};
    // "HTTP/1.1 101 ...": three digits after the version.
    constexpr std::string_view kVersion = "HTTP/1.1 ";
    const std::string_view line = received.substr(0, received.find("\r\n"));
    if (!line.starts_with(kVersion) || line.size() < kVersion.size() + 3) return head;
    unsigned status = 0;
    // Digits accumulate left to right: "101" gives 1, then 10, then 101. Any non-digit leaves
    // status at 0.
    for (char c : line.substr(kVersion.size(), 3)) {
        if (c < '0' || c > '9') return head;
        status = status * 10 + static_cast<unsigned>(c - '0');
    }
    head.status = status;
    return head;
}

}  // namespace brimwick

/*
 * Splits operator text of the form "host:port" into a numeric IP and a decimal port, and formats
 * an address back to that text. parse_listen_address takes the bracketed IPv6 form or splits at
 * the last colon, then sends the host to parse_ip and the port to parse_port. Both parsers run,
 * and a failure in either one gives the same kBadSyntax message, so the error never says which
 * half was wrong.
 */
#include "config/listen_address.hpp"

#include <arpa/inet.h>

#include <optional>

namespace brimwick {

namespace {

constexpr std::string_view kBadSyntax = "invalid socket address syntax";

std::optional<uint16_t> parse_port(std::string_view text) {
    // More than five digits cannot be a port, even with leading zeros, and the limit also keeps
    // value well inside uint32_t. Leading zeros within five digits are accepted, so "08080" gives
    // 8080.
    if (text.empty() || text.size() > 5) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// inet_pton is strict (no shortened IPv4 forms, no octal, no leading zeros) and never
// looks anything up. Our own character check keeps zones and stray bytes out.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text, bool v6) {
    // 45 characters is the longest textual IPv6 form, the IPv4-mapped one with a dotted tail.
    if (text.empty() || text.size() > 45) return std::nullopt;
    for (char c : text) {
        bool ok = (c >= '0' && c <= '9') || c == '.' ||
                  (v6 && (c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!ok) return std::nullopt;
    }
    std::string z(text);  // inet_pton needs a terminated string
    if (v6) {
        boost::asio::ip::address_v6::bytes_type bytes{};
        if (::inet_pton(AF_INET6, z.c_str(), bytes.data()) != 1) return std::nullopt;
        return boost::asio::ip::address_v6(bytes);
    }
    boost::asio::ip::address_v4::bytes_type bytes{};
    if (::inet_pton(AF_INET, z.c_str(), bytes.data()) != 1) return std::nullopt;
    return boost::asio::ip::address_v4(bytes);
}

}  // namespace

Result<ListenAddress, std::string> parse_listen_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    bool v6 = false;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return unexpected(std::string(kBadSyntax));
        // For "[::1]:80", close is 4, so host is "::1" and port is "80". "[::1]" with no port has
        // no "]:" and is refused.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        v6 = true;
    } else {
        // Searching from the right makes the last colon the separator. An unbracketed IPv6 host
        // then reaches parse_ip with v6 false and fails its character check.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return unexpected(std::string(kBadSyntax));
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    auto ip = parse_ip(host, v6);
    auto number = parse_port(port);
    if (!ip || !number) return unexpected(std::string(kBadSyntax));
    return ListenAddress{*ip, *number};
}

std::string to_string(const ListenAddress& address) {
    std::string host = address.ip.to_string();
    if (address.ip.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(address.port);
}

}  // namespace brimwick

// Socket addresses as an operator writes them, for --listen and for the configuration's
// listen keys alike. Parsing only: nothing here binds or resolves a host name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "common/result.hpp"

namespace brimwick {

// An IP socket address: "a.b.c.d:port" or "[v6]:port".
struct ListenAddress {
    boost::asio::ip::address ip;
    uint16_t port = 0;
    bool operator==(const ListenAddress&) const = default;
};

// Strict: numeric addresses only (host names are refused, never resolved), no IPv6
// zone, a decimal port. The error is the complaint that goes under "Caused by:".
Result<ListenAddress, std::string> parse_listen_address(std::string_view text);

// The usual text form: "127.0.0.1:8787", "[::1]:8787". A port of 0 stays 0.
std::string to_string(const ListenAddress& address);

}  // namespace brimwick

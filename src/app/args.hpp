// The command line and the listen address. Parsing only: nothing here binds,
// resolves a host name or reads a file.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "common/result.hpp"

namespace brimwick {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8787";

struct Args {
    std::string listen{kDefaultListen};
    std::optional<std::string> config;
};

// The parser has already written what the user should see (help on `out`, the
// complaint and the usage on `err`); the process ends with this status.
struct ExitNow {
    int status;
};

// Exit status of every command-line error.
inline constexpr int kUsageExitStatus = 2;

std::variant<Args, ExitNow> parse_args(int argc, const char* const* argv, std::ostream& out,
                                       std::ostream& err);

// An IP socket address as given to --listen: "a.b.c.d:port" or "[v6]:port".
struct ListenAddress {
    boost::asio::ip::address ip;
    uint16_t port = 0;
};

// Strict: numeric addresses only (host names are refused, never resolved), no IPv6
// zone, a decimal port. The error is the complaint that goes under "Caused by:".
Result<ListenAddress, std::string> parse_listen_address(std::string_view text);

// The usual text form: "127.0.0.1:8787", "[::1]:8787". A port of 0 stays 0.
std::string to_string(const ListenAddress& address);

}  // namespace brimwick

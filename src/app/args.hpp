// The command line. Parsing only: nothing here binds, resolves a host name or reads a
// file. The --listen text is checked by config/listen_address.hpp, which the
// configuration's listen keys share.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/listen_address.hpp"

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

}  // namespace brimwick

// brimwick-probe's command line. Parsing only: nothing here connects or opens a file.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

namespace brimwick {

inline constexpr double kDefaultProbeTimeoutSeconds = 10;

struct ProbeArgs {
    std::string url;
    std::chrono::milliseconds timeout{static_cast<int64_t>(kDefaultProbeTimeoutSeconds * 1000)};
    std::optional<std::string> ca_file;
    std::optional<std::string> prometheus_file;
};

// The parser has already written what the user should see (help on `out`, the
// complaint and the usage on `err`); the prober ends with this status.
struct ProbeUsageExit {
    int status;
};

// Exit status of every command-line error, as for the relay.
inline constexpr int kProbeUsageExitStatus = 2;

std::variant<ProbeArgs, ProbeUsageExit> parse_probe_args(int argc, const char* const* argv, std::ostream& out,
                                                         std::ostream& err);

}  // namespace brimwick

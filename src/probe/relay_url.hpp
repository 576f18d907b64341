// The relay URL the prober is given: ws:// or wss://, a host, an optional port and the
// WebSocket path. Parsing only: nothing here resolves the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace brimwick {

struct RelayUrl {
    bool tls = false;      // wss
    std::string host;      // a name or an address, IPv6 without its brackets
    uint16_t port = 0;     // the scheme's when the URL names none
    std::string path;      // "/ws" when the URL has none
    bool operator==(const RelayUrl&) const = default;
};

// The error says what is wrong with the URL, for a usage message.
Result<RelayUrl, std::string> parse_relay_url(std::string_view text);

}  // namespace brimwick

// The client's opening handshake as text: the upgrade request a raw peer writes and the
// reading of the relay's response head. No I/O, so a blocking test peer and an
// asynchronous load generator share it; never checks Sec-WebSocket-Accept, which the
// handshake tests of src/websocket cover.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brimwick {

// The fixed key every raw peer sends: the sample nonce of the WebSocket RFC.
inline constexpr std::string_view kUpgradeKey = "dGhlIHNhbXBsZSBub25jZQ==";

// "GET <target> HTTP/1.1" with the headers an upgrade needs and nothing else.
std::string upgrade_request(std::string_view target, std::string_view host = "127.0.0.1");

struct ResponseHead {
    unsigned status = 0;    // 0 when the head does not open with an HTTP/1.1 status line
    std::size_t size = 0;   // through the blank line: the first frame starts here
};

// The response head at the start of `received`; nullopt until its blank line arrived.
std::optional<ResponseHead> parse_response_head(std::string_view received);

}  // namespace brimwick

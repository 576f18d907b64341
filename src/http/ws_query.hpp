// The /ws query string: room_id and role, form-decoded. Pure text in, a record or the
// refusal's reason out; takes any bytes and never touches the network or the registry.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "protocol/frame.hpp"

namespace brimwick {

struct WsQuery {
    std::string room_id;  // decoded but not yet checked against the room id rule
    Role role;
    bool operator==(const WsQuery&) const = default;
};

// Form decoding: `+` is a space, %XX is a byte; a malformed escape stays as it is.
std::string form_decode(std::string_view text);

// room_id and role, each exactly once; other keys are ignored. The error is the reason
// text that follows "Failed to deserialize query string: " in the 400 reply.
Result<WsQuery, std::string> parse_ws_query(std::string_view query);

}  // namespace brimwick

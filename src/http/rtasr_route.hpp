// The speech-URL route as the HTTP layer sees it: the body limit it enforces while
// reading, and the reply for a complete request.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/http_reply.hpp"
#include "relay/relay_state.hpp"

namespace brimwick {

// Largest request body the route buffers.
std::size_t rtasr_body_limit();
// The answer when the body is over that limit.
HttpReply rtasr_body_too_large();
// The answer for a complete request: `content_type` is the header's value, if any.
HttpReply rtasr_route(const RelayState& state, std::optional<std::string_view> content_type,
                      std::string_view body);

}  // namespace brimwick

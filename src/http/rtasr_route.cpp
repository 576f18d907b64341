/*
 * Thin forwarders that give the speech module's body limit, too-large reply and URL handler the
 * names the HTTP layer calls, adding no logic.
 */
#include "http/rtasr_route.hpp"

#include "speech/rtasr_body.hpp"
#include "speech/rtasr_endpoint.hpp"

namespace brimwick {

std::size_t rtasr_body_limit() { return kRtasrMaxBodyBytes; }

HttpReply rtasr_body_too_large() { return rtasr_body_too_large_reply(); }

HttpReply rtasr_route(const RelayState& state, std::optional<std::string_view> content_type,
                      std::string_view body) {
    return rtasr_url_handler(state, content_type, body);
}

}  // namespace brimwick

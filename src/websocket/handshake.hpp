// The server's side of the WebSocket opening handshake once a request has been
// admitted: the 101 answer. The checks of the request belong to admission.
#pragma once

#include <string>
#include <string_view>

namespace brimwick::ws {

// Base64 of the SHA-1 of the client's Sec-WebSocket-Key followed by the protocol's
// fixed GUID: the proof that this server understood the request. Any key text is
// answered; which keys to accept is admission's decision.
std::string accept_key(std::string_view client_key);

// The complete 101 Switching Protocols head for a request with `client_key`. No
// subprotocol, no extension, and no Server field.
std::string switching_protocols_response(std::string_view client_key);

}  // namespace brimwick::ws

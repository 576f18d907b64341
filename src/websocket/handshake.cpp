/*
 * Computes the Sec-WebSocket-Accept value by hashing the client's key followed by the fixed GUID
 * and Base64-encoding the 20-byte SHA-1 digest, then wraps it into the 101 response head.
 */
#include "websocket/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace brimwick::ws {

namespace {

// The GUID that RFC 6455 fixes for every server; any other value makes clients reject the answer.
constexpr std::string_view kHandshakeGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

std::string accept_key(std::string_view client_key) {
    std::string input;
    input.reserve(client_key.size() + kHandshakeGuid.size());
    // The key text is hashed exactly as passed, so any whitespace left on it changes the result.
    input.append(client_key).append(kHandshakeGuid);
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    // 4 * ceil(20 / 3) = 28 characters, plus the NUL that EVP_EncodeBlock writes.
    std::array<unsigned char, 29> encoded{};
    const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
    return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

std::string switching_protocols_response(std::string_view client_key) {
    std::string response =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    // The blank line ends the head; frames may follow directly after it.
    response.append(accept_key(client_key)).append("\r\n\r\n");
    return response;
}

}  // namespace brimwick::ws

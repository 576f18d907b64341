// The 101 answer: the accept value is what a client computes from its own key.
#include <gtest/gtest.h>

#include <string>

#include "websocket/handshake.hpp"

namespace brimwick::ws {
namespace {

TEST(Handshake, AcceptKeyMatchesWhatClientsCompute) {
    // The worked example of RFC 6455, section 1.3.
    EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Any key text is answered, a long one included (admission decides what to accept).
    EXPECT_EQ(accept_key(std::string(200, 'k')).size(), 28u);
    EXPECT_NE(accept_key("a"), accept_key("b"));
}

TEST(Handshake, ResponseIsACompleteHeadWithoutServerField) {
    const std::string response = switching_protocols_response("dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(response,
              "HTTP/1.1 101 Switching Protocols\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

}  // namespace
}  // namespace brimwick::ws

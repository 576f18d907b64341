/*
 * Tests the client side of the WebSocket upgrade: the GET request it sends and the parsing of the
 * response head it gets back. The request uses the fixed kUpgradeKey, and the response comes from
 * the relay's own ws::switching_protocols_response, so both ends are held to the same handshake.
 */
#include "client/upgrade_request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "websocket/handshake.hpp"

namespace brimwick {
namespace {

TEST(UpgradeRequest, CarriesWhatAnUpgradeNeedsOnce) {
    const std::string request = upgrade_request("/ws?room_id=r%20x&role=cli");
    EXPECT_TRUE(request.starts_with("GET /ws?room_id=r%20x&role=cli HTTP/1.1\r\nHost: 127.0.0.1\r\n")) << request;
    EXPECT_TRUE(request.ends_with("\r\n\r\n"));
    EXPECT_EQ(request.find("\r\n\r\n"), request.size() - 4) << "one blank line, at the end";
    const std::string headers[] = {"Connection: Upgrade\r\n", "Upgrade: websocket\r\n", "Sec-WebSocket-Version: 13\r\n",
                                   "Sec-WebSocket-Key: " + std::string(kUpgradeKey) + "\r\n"};
    for (const std::string& header : headers) {
        const auto at = request.find(header);
        EXPECT_NE(at, std::string::npos) << header;
        EXPECT_EQ(request.find(header, at + 1), std::string::npos) << header;
    }
    EXPECT_TRUE(upgrade_request("/", "[::1]:9").starts_with("GET / HTTP/1.1\r\nHost: [::1]:9\r\n"));
}

// The relay's own 101 answer, read as it arrives: nothing until the blank line, then
// the status and where the first frame begins.
TEST(UpgradeRequest, ReadsTheResponseHead) {
    const std::string head = ws::switching_protocols_response(kUpgradeKey);
    const std::string received = head + "\x82\x02hi";
    // Every prefix shorter than the full head yields nullopt. The full input yields a size equal
    // to the head alone, so the two frame bytes after it stay for the frame reader.
    for (std::size_t cut = 0; cut < head.size(); ++cut) {
        EXPECT_EQ(parse_response_head(std::string_view(received).substr(0, cut)), std::nullopt) << cut;
    }
    const auto parsed = parse_response_head(received);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->status, 101u);
    EXPECT_EQ(parsed->size, head.size());

    // A complete head that is not HTTP/1.1 with a three-digit code still parses, but with status
    // 0. This covers HTTP/1.0, a non-numeric or two-digit code, and a non-HTTP banner; size still
    // spans the whole head.
    const struct {
        const char* text;
        unsigned status;
    } cases[] = {
        {"HTTP/1.1 429 Too Many Requests\r\ncontent-length: 0\r\n\r\n", 429},
        {"HTTP/1.1 503\r\n\r\n", 503},
        {"HTTP/1.0 101 Switching Protocols\r\n\r\n", 0},
        {"HTTP/1.1 1x1 Odd\r\n\r\n", 0},
        {"HTTP/1.1 10\r\n\r\n", 0},
        {"SSH-2.0-x\r\n\r\n", 0},
    };
    for (const auto& c : cases) {
        const auto got = parse_response_head(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(got->status, c.status) << c.text;
        EXPECT_EQ(got->size, std::string_view(c.text).size()) << c.text;
    }
}

}  // namespace
}  // namespace brimwick

// Temporary: the /ws and speech-URL handlers land with their own changes.
#include "http/rtasr_route.hpp"
#include "http/ws_handler.hpp"
#include "http/ws_upgrade.hpp"

namespace brimwick {

std::variant<HttpReply, WsAdmission> ws_handler(const RelayState&,
                                                const boost::beast::http::request_header<>&,
                                                const IpAddress&, bool) {
    // Every call gets 501 and never a WsAdmission, so no request is upgraded through this
    // definition.
    return HttpReply{501, kContentTypeText, "not implemented yet", {}};
}

boost::asio::awaitable<void> upgrade_and_run_session(
    boost::beast::tcp_stream, boost::beast::http::request<boost::beast::http::empty_body>,
    WsAdmission, RelayState) {
    co_return;
}

// 2097152 is 2 * 1024 * 1024 bytes. The matching refusal below answers 413 in plain text.
std::size_t rtasr_body_limit() { return 2097152; }
HttpReply rtasr_body_too_large() { return HttpReply{413, kContentTypeText, "Failed to buffer the request body", {}}; }
// Content type and body are ignored, and every complete request gets 501.
HttpReply rtasr_route(const RelayState&, std::optional<std::string_view>, std::string_view) {
    return HttpReply{501, kContentTypeText, "not implemented yet", {}};
}

}  // namespace brimwick

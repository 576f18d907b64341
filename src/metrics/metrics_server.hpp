// The metrics listener: a small HTTP/1.1 server of its own that answers GET and HEAD
// /metrics with the exposition and 404 to everything else. Separate from the relay's
// listener, so that the relay's routes never change; it never touches a session.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/http_reply.hpp"
#include "metrics/exposition.hpp"
#include "server/relay_state.hpp"

namespace brimwick {

inline constexpr std::string_view kMetricsPath = "/metrics";
// Scrapers are few; one more connection than this is closed at once.
inline constexpr std::size_t kMaxMetricsConnections = 8;

// The answer to one request: the exposition for GET and HEAD of /metrics (the caller
// leaves out the body of a HEAD answer), 405 for other methods there, 404 elsewhere.
// The query string plays no part. `expose` is called only when the exposition is sent.
template <typename Expose>
HttpReply answer_metrics_request(std::string_view method, std::string_view target, Expose expose);

// Accepts on `listener` until the process ends, each connection on a strand of its
// own, with the relay's head limit and timeouts.
void start_metrics_server(const boost::asio::any_io_executor& executor,
                          boost::asio::ip::tcp::acceptor listener, const RelayState& state);

template <typename Expose>
HttpReply answer_metrics_request(std::string_view method, std::string_view target, Expose expose) {
    if (target.substr(0, target.find('?')) != kMetricsPath) return HttpReply{404, "", "", {}};
    if (method != "GET" && method != "HEAD") return HttpReply{405, "", "", {{"Allow", "GET,HEAD"}}};
    return HttpReply{200, std::string(kMetricsContentType), expose(), {}};
}

}  // namespace brimwick

/*
 * Maps a method and a request target to a route or to a ready reply. request_path reduces an
 * absolute-form target to its path and drops the query. dispatch then compares that path exactly
 * against the three fixed paths. A known path with the wrong method gets 405 with an Allow list,
 * and any other path gets an empty 404.
 */
#include "http/router.hpp"

#include <string>


namespace brimwick {
namespace {

constexpr std::string_view kAllowGet = "GET,HEAD";
constexpr std::string_view kAllowPost = "POST";

HttpReply not_found() { return HttpReply{404, "", "", {}}; }

HttpReply method_not_allowed(std::string_view allow) {
    return HttpReply{405, "", "", {{"Allow", std::string(allow)}}};
}

}  // namespace

std::string_view request_path(std::string_view target) {
    auto scheme_end = target.find("://");
    // A target starting with '/' is already origin-form. Only other targets that contain "://" are
    // treated as absolute-form.
    if (!target.starts_with('/') && scheme_end != std::string_view::npos) {
        auto path_start = target.find_first_of("/?", scheme_end + 3);
        if (path_start == std::string_view::npos || target[path_start] == '?') return "/";
        target.remove_prefix(path_start);
    }
    return target.substr(0, target.find('?'));
}

Dispatch dispatch(std::string_view method, std::string_view target) {
    auto path = request_path(target);
    // Method names compare case-sensitively, so "get" falls through to a 405.
    bool get_or_head = method == "GET" || method == "HEAD";
    if (path == kStatusPath) {
        if (get_or_head) return Route::Status;
        return method_not_allowed(kAllowGet);
    }
    if (path == kWsPath) {
        // HEAD goes on to the handler, which refuses it with its own 405.
        if (get_or_head) return Route::Ws;
        return method_not_allowed(kAllowGet);
    }
    if (path == kRtasrUrlPath) {
        if (method == "POST") return Route::RtasrUrl;
        return method_not_allowed(kAllowPost);
    }
    return not_found();
}

}  // namespace brimwick

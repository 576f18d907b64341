// The route table: which handler a request goes to, or the answer the router gives
// itself (an empty 404, or 405 with Allow). Pure: no I/O, no HTTP library, so the
// whole table is tested without sockets. Adds no middleware: no CORS, compression
// or request logging.
#pragma once

#include <string_view>
#include <variant>

#include "admission/connection_limits.hpp"
#include "common/http_reply.hpp"
#include "session/session.hpp"
#include "session/worker_executors.hpp"
#include "speech/rtasr_endpoint.hpp"

namespace brimwick {

inline constexpr std::string_view kStatusPath = "/";
inline constexpr std::string_view kWsPath = "/ws";
inline constexpr std::string_view kRtasrUrlPath = "/api/asr/xfyun/rtasr-url";

enum class Route { Status, Ws, RtasrUrl };

// A route to run, or the router's own reply.
using Dispatch = std::variant<Route, HttpReply>;

// The path of a request target, without its query; the path of an absolute-form
// target ("http://host/x?y" → "/x").
std::string_view request_path(std::string_view target);

// Exact, case-sensitive path match (no trailing-slash folding). GET routes also take
// HEAD; the connection drops the body of every answer to a HEAD request.
Dispatch dispatch(std::string_view method, std::string_view target);

// Built once at start-up and shared, read-only, by every connection: what each route
// works with. /ws admits with the counters, moves each connection to its room's worker
// (null or empty `workers`: it stays where it is) and hands its sessions their context;
// the speech route gets only its endpoint; the status route needs nothing.
struct Router {
    SessionContext sessions;
    ConnectionCounters connections;
    RtasrContext rtasr;
    std::shared_ptr<const WorkerExecutors> workers;
};

}  // namespace brimwick

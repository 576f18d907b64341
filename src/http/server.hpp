// The listener and the serve loop: binds the relay's TCP socket, accepts
// connections forever and runs one HTTP/1.1 connection task per socket, the
// connections spread over the worker threads. A failure of one connection ends that
// connection only and is never logged; nothing here ends the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"
#include "http/router.hpp"

namespace brimwick {

class HttpConnectionTable;

// Each request head must be complete this long after the connection starts waiting
// for it; an idle keep-alive connection is closed after the same time.
inline constexpr std::chrono::seconds kRequestHeadTimeout{30};
// A request body being read, or an answer being written, gets the same allowance.
inline constexpr std::chrono::seconds kIoTimeout = kRequestHeadTimeout;
// Request line plus header fields. Larger heads are answered 431 and closed.
inline constexpr uint32_t kMaxRequestHeadBytes = 64 * 1024;
// What a connection may hold of bytes it has read and not yet parsed: a whole head,
// plus room for chunk framing. Body bytes pass through as they are parsed, so only a
// head, a chunk line or a trailer ever sits here whole; one that does not end within
// this is refused (431 for a head, 400 for a chunk line or trailer).
inline constexpr uint32_t kChunkFramingAllowance = 4 * 1024;
inline constexpr uint32_t kMaxConnectionReadBytes = kMaxRequestHeadBytes + kChunkFramingAllowance;
inline constexpr int kListenBacklog = 128;

// A stream socket of the endpoint's family, non-blocking, close-on-exec, with
// SO_REUSEADDR, bound and listening. The error is the system's complaint, written
// "Address already in use (os error 98)".
Result<boost::asio::ip::tcp::acceptor, std::string> bind_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint);

// Accepts until the process ends. Refused, reset and aborted connections are
// skipped at once. Connections that have not upgraded are bounded per address
// (`max_http_connections_per_ip`; one over it is closed at once) and, together with
// the upgraded ones, by a budget drawn from the descriptor limit: at the budget the
// oldest idle connection is closed to make room for the new one. Out of descriptors
// all the same, the oldest idle connection is closed and the accept retried; any other
// accept failure waits a second first, so a full descriptor table does not spin a
// worker. `table` counts the connections not yet upgraded (metrics read it too).
// New connections go to the router's workers in turn (each run by one thread; null or
// empty: the listener's executor, which must then be run by one thread too).
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const Router> router,
                                   std::shared_ptr<HttpConnectionTable> table);

}  // namespace brimwick

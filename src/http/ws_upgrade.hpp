// Completes the WebSocket upgrade of an admitted /ws request and hands the connection
// to a relay session, which outlives the HTTP task that called this.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/ws_handler.hpp"
#include "session/session.hpp"
#include "session/worker_executors.hpp"

namespace brimwick {

// The admitted connection, moved to its room's worker (see WorkerExecutors), where
// its upgrade is to be completed: the 101 then leaves from the thread that runs the
// room, so a cli's session is queued there before its client can have connected the
// app, and a room's joins are handled in the order they come in. Empty, and the
// connection closed with a warning, when the worker cannot take it.
std::optional<boost::asio::ip::tcp::socket> move_to_room_worker(boost::asio::ip::tcp::socket socket,
                                                                const WorkerExecutors* workers,
                                                                std::string_view room_id);

// Writes the 101 answer to the request's `client_key`, then starts the session with
// the bare socket: the session lives for hours, and nothing the HTTP layer allocated
// may stay with it. A client that is gone before the 101 is written never gets a
// session; its admission is released and nothing is logged.
boost::asio::awaitable<void> upgrade_and_start_session(boost::asio::ip::tcp::socket socket,
                                                       std::string client_key,
                                                       std::vector<uint8_t> early_bytes,
                                                       WsAdmission admission, SessionContext sessions);

}  // namespace brimwick

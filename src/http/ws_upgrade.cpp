/*
 * Takes an admitted /ws connection through its last steps before the relay session.
 * move_to_room_worker first moves the socket to the executor chosen for its room.
 * upgrade_and_start_session then writes the 101 answer under a deadline and hands the bare socket,
 * the early bytes and the admission's guard to start_session. The guard travels by value, so when
 * the coroutine returns early it is destroyed with the coroutine frame.
 */
#include "http/ws_upgrade.hpp"

#include <chrono>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "log/log.hpp"
#include "session/session.hpp"
#include "websocket/handshake.hpp"

namespace brimwick {

namespace beast = boost::beast;

namespace {

// A client that does not take the 101 must not hold its admission forever.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

}  // namespace

std::optional<boost::asio::ip::tcp::socket> move_to_room_worker(boost::asio::ip::tcp::socket socket,
                                                                const WorkerExecutors* workers,
                                                                std::string_view room_id) {
    // A null pointer and an empty worker set are treated alike: the socket stays where it is and
    // is returned unchanged.
    if (workers == nullptr || workers->empty()) return socket;
    auto moved = move_to_worker(std::move(socket), room_executor(*workers, room_id));
    if (!moved) {
        log_warn("relay: closing upgraded connection, its worker cannot take it: " + moved.error().message());
        return std::nullopt;
    }
    return std::move(moved).value();
}

boost::asio::awaitable<void> upgrade_and_start_session(boost::asio::ip::tcp::socket socket,
                                                       std::string client_key,
                                                       std::vector<uint8_t> early_bytes,
                                                       WsAdmission admission, SessionContext sessions) {
    const std::string response = ws::switching_protocols_response(client_key);
    beast::tcp_stream stream(std::move(socket));
    // The deadline covers only the write below; expires_never clears it before the socket is taken
    // out of the stream.
    stream.expires_after(kHandshakeTimeout);
    auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(response),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;  // the client left before the switch
    stream.expires_never();
    // Only a successful write reaches this call; on the early return above, the guard inside
    // `admission` is destroyed, which gives back the counted slot.
    start_session(stream.release_socket(), std::move(early_bytes), std::move(sessions), std::move(admission.room_id),
                  admission.role, std::move(admission.guard));
}

}  // namespace brimwick

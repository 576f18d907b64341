#include "http/ws_upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/session.hpp"
#include "relay/ws_connection.hpp"

namespace brimwick {

boost::asio::awaitable<void> upgrade_and_run_session(
    boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::empty_body> request,
    WsAdmission admission, RelayState state) {
    // From here on the session keeps its own time; the HTTP layer's deadline must not fire.
    stream.expires_never();
    WsStream ws(std::move(stream));
    configure_relay_websocket(ws);
    auto [ec] = co_await ws.async_accept(request, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;  // the client left before the switch: the guard is released, nothing is logged
    co_await run_session(std::move(ws), std::move(state), std::move(admission.room_id), admission.role,
                         std::move(admission.guard));
}

}  // namespace brimwick

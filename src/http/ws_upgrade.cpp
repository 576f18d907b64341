#include "http/ws_upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/session.hpp"
#include "relay/ws_connection.hpp"

namespace brimwick {

boost::asio::awaitable<void> upgrade_and_run_session(
    boost::asio::ip::tcp::socket socket, boost::beast::http::request<boost::beast::http::empty_body> request,
    WsAdmission admission, RelayState state) {
    // A fresh stream: the session keeps its own time, no HTTP deadline carries over.
    WsStream ws(std::move(socket));
    configure_relay_websocket(ws);
    auto [ec] = co_await ws.async_accept(request, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;  // the client left before the switch: the guard is released, nothing is logged
    // This frame stays suspended for the whole session: let the request's fields go now.
    request = {};
    co_await run_session(std::move(ws), std::move(state), std::move(admission.room_id), admission.role,
                         std::move(admission.guard));
}

}  // namespace brimwick

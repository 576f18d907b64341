#include "session/readiness_wait.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace brimwick {

namespace asio = boost::asio;

WaitableSocket::WaitableSocket(asio::ip::tcp::socket&& socket)
    : asio::ip::tcp::socket(std::move(socket)),
      reactor_(&asio::use_service<asio::detail::epoll_reactor>(
          asio::query(get_executor(), asio::execution::context))) {}

ReadinessOp::ReadinessOp(Readiness readiness, func_type complete)
    : reactor_op(boost::system::error_code(), &ReadinessOp::perform, complete), readiness_(readiness) {}

void ReadinessOp::start(WaitableSocket& socket) {
    ec_ = {};
    bytes_transferred_ = 0;
    // Speculative: when an edge came since the last wait, the reactor performs the wait
    // at once instead of queueing it.
    socket.reactor().start_op(static_cast<int>(readiness_), socket.native_handle(), socket.reactor_entry(), this,
                              /*is_continuation=*/false, /*allow_speculative=*/true);
}

// Done whenever performed: by the reactor on an edge, or at arming when an edge came
// while no wait was queued. "Exhausted" clears the entry's mark, so that the next wait
// is queued until the next edge.
asio::detail::reactor_op::status ReadinessOp::perform(reactor_op*) { return done_and_exhausted; }

}  // namespace brimwick

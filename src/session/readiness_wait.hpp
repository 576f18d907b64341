// A wait for a socket to become readable or writable, for a connection that does its
// own reads and writes until the kernel has nothing more to give or take.
//
// Asio's wait (socket::async_wait) cannot know whether the socket was drained, so every
// wait re-registers the descriptor with epoll_ctl to have data already there reported:
// one system call per read turn, a tenth of the server's time with small frames. Asio
// registers a socket edge-triggered once, when it is opened; once a read came back
// short (or a read or write would block), the kernel reports the next edge without
// being asked again, so this wait only queues itself on the socket's reactor entry.
//
// An edge that comes while no wait is queued is not lost: the reactor marks the entry
// worth trying at once, and a wait armed then completes at once, clearing the mark.
// The mark and the queue are both under the entry's lock, so the check holds with
// the reactor on another thread.
//
// Built on Asio's epoll reactor, an internal interface; a Boost whose reactor differs
// fails to compile here rather than misbehave.
#pragma once

#include <memory>
#include <utility>

// The socket first: the reactor's header depends on what it brings in.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>

namespace brimwick {

static_assert(std::is_same_v<boost::asio::detail::reactor, boost::asio::detail::epoll_reactor>,
              "ReadinessWait queues itself on Asio's epoll reactor");

// A TCP socket whose reactor entry a ReadinessWait can reach.
class WaitableSocket : public boost::asio::ip::tcp::socket {
public:
    explicit WaitableSocket(boost::asio::ip::tcp::socket&& socket);
    boost::asio::detail::epoll_reactor& reactor() { return *reactor_; }
    boost::asio::detail::epoll_reactor::per_descriptor_data& reactor_entry() {
        return impl_.get_implementation().reactor_data_;
    }

private:
    boost::asio::detail::epoll_reactor* reactor_;
};

enum class Readiness : int {
    Readable = boost::asio::detail::epoll_reactor::read_op,
    Writable = boost::asio::detail::epoll_reactor::write_op,
};

// The operation the reactor queues; what completes it is up to ReadinessWait.
class ReadinessOp : public boost::asio::detail::reactor_op {
protected:
    ReadinessOp(Readiness readiness, func_type complete);
    // Arm only after the socket was drained in this direction (see above). A wait
    // ends with an error when the socket is closed.
    void start(WaitableSocket& socket);

private:
    static status perform(reactor_op*);
    Readiness readiness_;
};

// At most one wait at a time; `Owner` is kept alive while it is queued, and
// `Owner::*OnReady` runs on the thread that runs the socket's context, through no
// executor: the owner's context must be run by that one thread.
template <class Owner, void (Owner::*OnReady)(const boost::system::error_code&)>
class ReadinessWait : ReadinessOp {
public:
    explicit ReadinessWait(Readiness readiness) : ReadinessOp(readiness, &ReadinessWait::complete) {}
    ReadinessWait(const ReadinessWait&) = delete;
    ReadinessWait& operator=(const ReadinessWait&) = delete;

    void arm(WaitableSocket& socket, std::shared_ptr<Owner> owner) {
        owner_ = std::move(owner);
        start(socket);
    }

private:
    // `context` is null when the io_context is destroyed with the wait queued.
    static void complete(void* context, boost::asio::detail::operation* base, const boost::system::error_code&,
                         std::size_t) {
        auto* wait = static_cast<ReadinessWait*>(base);
        // The owner may arm the wait again, and the wait may be part of the owner: it
        // is let go of last, from here.
        std::shared_ptr<Owner> owner = std::move(wait->owner_);
        if (context != nullptr) ((*owner).*OnReady)(wait->ec_);
    }

    std::shared_ptr<Owner> owner_;
};

}  // namespace brimwick

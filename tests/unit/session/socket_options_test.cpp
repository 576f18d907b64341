// What an upgraded connection's socket is given by the configuration.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "session/session.hpp"

namespace brimwick {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Reads TCP_NODELAY from the kernel. The value stays -1 if getsockopt fails, and the EXPECT
// reports that failure.
int nodelay_of(tcp::socket& socket) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    return value;
}

TEST(SocketOptions, NoDelayOnlyWhenConfigured) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Each pass makes a new loopback pair, so the false case sees a new socket's default and not a
    // value left over from the true case.
    for (const bool configured : {false, true}) {
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        tcp::socket accepted = acceptor.accept();
        apply_socket_options(accepted, NetworkConfig{.tcp_nodelay = configured});
        // Compared as nonzero and not as 1, since only whether the option is on matters.
        EXPECT_EQ(nodelay_of(accepted) != 0, configured) << configured;
    }
}

}  // namespace
}  // namespace brimwick

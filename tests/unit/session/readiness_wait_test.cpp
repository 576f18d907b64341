// The wait a connection arms once it has drained its socket: it must complete for
// every edge that comes after the drain, whether or not it was queued yet, and let go
// of its owner however it ends.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "session/readiness_wait.hpp"

namespace brimwick {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Watcher {
    std::vector<boost::system::error_code> results;
    void on_ready(const boost::system::error_code& ec) { results.push_back(ec); }
};
using Wait = ReadinessWait<Watcher, &Watcher::on_ready>;

struct Connection {
    explicit Connection(asio::io_context& io) : client(io), server(connect(io, client)) {
        client.non_blocking(true);
    }
    static WaitableSocket connect(asio::io_context& io, tcp::socket& client) {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        return WaitableSocket(acceptor.accept());
    }
    // Reads until the kernel has nothing more, as a connection does before it waits.
    std::size_t drain() {
        std::size_t total = 0;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(server.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return total;
            total += static_cast<std::size_t>(n);
        }
    }
    void send_to_server() { ASSERT_EQ(::send(client.native_handle(), "x", 1, MSG_NOSIGNAL), 1); }

    tcp::socket client;
    WaitableSocket server;
};

// Runs handlers and the reactor until `done` or the time is up; the reactor runs
// even with nothing queued, as it does in the relay.
// The guard goes before the restart: letting go of the last work stops the context.
template <class Done>
void run_until(asio::io_context& io, Done done) {
    {
        auto guard = asio::make_work_guard(io);
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
    }
    io.restart();
}

// One pass of the reactor over what the kernel reports, with nothing else to run.
void reactor_pass(asio::io_context& io) {
    {
        auto guard = asio::make_work_guard(io);
        io.poll();
    }
    io.restart();
}

// A new socket has had its first edge: the first wait completes at once. Arms one and
// lets it complete, then drains, so that the next wait waits for an edge still to come.
void settle(asio::io_context& io, Wait& wait, Connection& connection, const std::shared_ptr<Watcher>& watcher) {
    wait.arm(connection.server, watcher);
    run_until(io, [&] { return !watcher->results.empty(); });
    ASSERT_EQ(watcher->results.size(), 1u) << "the first wait stayed queued";
    watcher->results.clear();
    connection.drain();
}

TEST(ReadinessWait, ReadableWaitCompletesForEveryEdgeAfterTheDrain) {
    asio::io_context io;
    Connection connection(io);
    auto watcher = std::make_shared<Watcher>();
    Wait wait(Readiness::Readable);

    settle(io, wait, connection, watcher);

    struct Case {
        const char* name;
        bool edge_seen_before_arming;  // the reactor took the edge while no wait was queued
    };
    for (const Case& c : {Case{"queued first", false}, Case{"edge first", true}}) {
        SCOPED_TRACE(c.name);
        watcher->results.clear();
        connection.drain();
        if (c.edge_seen_before_arming) {
            connection.send_to_server();
            pollfd readable{.fd = connection.server.native_handle(), .events = POLLIN, .revents = 0};
            ASSERT_EQ(::poll(&readable, 1, 5000), 1);
            reactor_pass(io);
            wait.arm(connection.server, watcher);
        } else {
            wait.arm(connection.server, watcher);
            reactor_pass(io);
            EXPECT_TRUE(watcher->results.empty()) << "completed with nothing to read";
            connection.send_to_server();
        }
        run_until(io, [&] { return !watcher->results.empty(); });
        ASSERT_EQ(watcher->results.size(), 1u);
        EXPECT_FALSE(watcher->results[0]);
        EXPECT_EQ(connection.drain(), 1u);
    }
}

TEST(ReadinessWait, WritableWaitCompletesOnceThePeerReads) {
    asio::io_context io;
    Connection connection(io);
    auto watcher = std::make_shared<Watcher>();
    Wait wait(Readiness::Writable);

    // Fill the socket until a send is refused, as a connection does before it waits.
    const std::vector<char> block(65536, 'x');
    while (::send(connection.server.native_handle(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    wait.arm(connection.server, watcher);
    // Either the wait is queued, or an earlier edge completes it at once; in both cases
    // the socket is still full, and only the peer's reading may free it.
    run_until(io, [&] { return !watcher->results.empty(); });
    if (!watcher->results.empty()) {
        watcher->results.clear();
        ASSERT_LE(::send(connection.server.native_handle(), block.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL), 0);
        wait.arm(connection.server, watcher);
        reactor_pass(io);
        EXPECT_TRUE(watcher->results.empty()) << "completed while the socket was full";
    }

    std::vector<char> sink(1 << 20);
    run_until(io, [&] {
        while (::recv(connection.client.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
        return !watcher->results.empty();
    });
    ASSERT_EQ(watcher->results.size(), 1u);
    EXPECT_FALSE(watcher->results[0]);
}

TEST(ReadinessWait, LetsGoOfItsOwnerWhenTheSocketCloses) {
    asio::io_context io;
    Connection connection(io);
    auto watcher = std::make_shared<Watcher>();
    Wait wait(Readiness::Readable);
    settle(io, wait, connection, watcher);

    wait.arm(connection.server, watcher);
    EXPECT_EQ(watcher.use_count(), 2);
    connection.server.close();
    run_until(io, [&] { return !watcher->results.empty(); });
    ASSERT_EQ(watcher->results.size(), 1u);
    EXPECT_EQ(watcher->results[0], asio::error::operation_aborted);
    EXPECT_EQ(watcher.use_count(), 1);
}

TEST(ReadinessWait, LetsGoOfItsOwnerWhenTheContextIsDestroyed) {
    auto watcher = std::make_shared<Watcher>();
    Wait wait(Readiness::Readable);
    {
        asio::io_context io;
        Connection connection(io);
        settle(io, wait, connection, watcher);
        wait.arm(connection.server, watcher);
        reactor_pass(io);
        EXPECT_EQ(watcher.use_count(), 2);
    }
    EXPECT_TRUE(watcher->results.empty()) << "called without a context";
    EXPECT_EQ(watcher.use_count(), 1);
}

}  // namespace
}  // namespace brimwick

/*
 * Runs a small HTTP/1.1 listener of its own for scrapes. start_metrics_server spawns an accept
 * loop on the given executor. Each accepted socket gets its own strand and a metrics_connection
 * coroutine, which reads requests one after another and answers them through
 * answer_metrics_request, so the exposition is built from the RelayState only for a 200 answer. A
 * shared atomic counter caps open connections: the accept loop raises it, and the ConnectionSlot
 * held by each connection coroutine lowers it again when that coroutine's frame is destroyed.
 */
#include "metrics/metrics_server.hpp"

#include <atomic>
#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/server.hpp"
#include "log/log_failure.hpp"
#include "metrics/exposition.hpp"

namespace brimwick {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Completion token that hands the error code back as the first tuple element instead of throwing,
// so each await checks its own error.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Out of descriptors or memory: the relay matters more than a scrape, so back off.
constexpr std::chrono::seconds kAcceptBackoff{1};
// Name under which log_failure reports an exception escaping the accept loop.
constexpr std::string_view kMetricsTaskName = "metrics: listener task";

// Gives a connection's place back however the connection ends.
class ConnectionSlot {
public:
    // Takes over a place the accept loop has already counted; the slot itself only ever gives one
    // back.
    explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {}
    ConnectionSlot(ConnectionSlot&&) = default;  // the moved-from slot gives nothing back
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    // A moved-from slot holds a null pointer, so each counted connection is given back exactly
    // once.
    ~ConnectionSlot() {
        if (open_) open_->fetch_sub(1, std::memory_order_relaxed);
    }

private:
    // Shared ownership keeps the counter alive for as long as any connection holds it.
    std::shared_ptr<std::atomic<std::size_t>> open_;
};

// One scraper's connection: requests one after another on keep-alive, each head
// within the relay's limit and time; anything malformed or slow just ends it.
asio::awaitable<void> metrics_connection(tcp::socket socket, RelayState state, ConnectionSlot) {
    beast::tcp_stream stream(std::move(socket));
    // The buffer's maximum size caps how much a read may hold; a head that does not fit fails the
    // read and ends the connection.
    beast::flat_buffer buffer(kMaxConnectionReadBytes);
    for (;;) {
        // A request_parser handles one message, so each request gets a fresh one.
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kMaxRequestHeadBytes);
        // When this expiry passes, tcp_stream cancels the read, which then fails and ends the
        // loop.
        stream.expires_after(kRequestHeadTimeout);
        auto [read_error, read] = co_await http::async_read(stream, buffer, parser, nothrow);
        // End of stream, a timeout, an oversized or malformed head: all of them close the
        // connection without an answer.
        if (read_error) break;
        const auto& request = parser.get();
        const bool head_request = request.method() == http::verb::head;
        // The lambda runs only for a 200 answer, so 404 and 405 answers never read the relay
        // state.
        HttpReply reply = answer_metrics_request(request.method_string(), request.target(),
                                                 [&] { return expose_metrics(read_metrics(state)); });

        // The answer repeats the request's HTTP version.
        http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
        // 404 and 405 answers carry an empty content type, so they get no Content-Type header.
        if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
        // For example, the Allow header of a 405 answer.
        for (auto& [name, value] : reply.headers) response.insert(name, value);
        response.keep_alive(request.keep_alive());
        response.body() = std::move(reply.body);
        // Sets Content-Length from the full body, which the HEAD branch keeps after it drops the
        // body.
        response.prepare_payload();
        // The write gets its own expiry; the read's expiry does not carry over.
        stream.expires_after(kIoTimeout);
        error_code write_error;
        if (head_request) {
            // The Content-Length the body would have had, without the body.
            http::response<http::empty_body> bare{std::move(response.base())};
            std::tie(write_error, std::ignore) = co_await http::async_write(stream, bare, nothrow);
        } else {
            std::tie(write_error, std::ignore) = co_await http::async_write(stream, response, nothrow);
        }
        // A client that did not ask for keep-alive gets one answer only.
        if (write_error || !request.keep_alive()) break;
    }
    error_code ignored;
    // Half-closes so the scraper sees end of stream after the last answer; the error is ignored
    // because a timeout may already have closed the socket.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_metrics_connections(tcp::acceptor listener, RelayState state) {
    // One counter for the whole listener, shared by every ConnectionSlot.
    auto open = std::make_shared<std::atomic<std::size_t>>(0);
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(nothrow);
        // Accept errors are followed by a one-second pause instead of an immediate retry, so a
        // persistent error cannot spin the loop.
        if (ec) {
            asio::steady_timer pause(listener.get_executor(), kAcceptBackoff);
            co_await pause.async_wait(nothrow);
            continue;
        }
        // fetch_add returns the count before the increment: with a limit of 8 and 8 connections
        // open it returns 8, so the ninth connection is undone here and dropped.
        if (open->fetch_add(1, std::memory_order_relaxed) >= kMaxMetricsConnections) {
            open->fetch_sub(1, std::memory_order_relaxed);
            continue;  // the socket closes as it goes out of scope
        }
        // A strand per connection keeps each connection's handlers in sequence even when the
        // executor runs on several threads.
        auto strand = asio::make_strand(listener.get_executor());
        // The slot moves into the coroutine, so the count drops when the connection ends, whether
        // normally or by an exception.
        asio::co_spawn(strand, metrics_connection(std::move(socket), state, ConnectionSlot{open}),
                       asio::detached);
    }
}

}  // namespace

void start_metrics_server(const asio::any_io_executor& executor, tcp::acceptor listener,
                          const RelayState& state) {
    // The loop never returns on its own, so this handler runs only when an exception escapes the
    // accept coroutine.
    asio::co_spawn(executor, accept_metrics_connections(std::move(listener), state),
                   [](std::exception_ptr failure) { log_failure(kMetricsTaskName, failure); });
}

}  // namespace brimwick

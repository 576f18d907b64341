#include "http/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/range/iterator_range.hpp>

#include "http/connection_table.hpp"
#include "http/request_framing.hpp"
#include "http/status.hpp"
#include "http/ws_handler.hpp"
#include "http/ws_upgrade.hpp"
#include "log/log_failure.hpp"
#include "speech/rtasr_body.hpp"
#include "speech/rtasr_endpoint.hpp"

namespace brimwick {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Every I/O step reports its error as a value: a connection's failures are ordinary
// outcomes here, never exceptions.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::seconds kAcceptBackoff{1};
// After shedding a connection for want of descriptors: time for its close to run on
// its worker before accepting again.
constexpr std::chrono::milliseconds kShedPause{10};
// How long, and for how many bytes, a closing connection keeps reading what the
// client is still sending (see linger_close).
constexpr std::chrono::seconds kLingerTimeout{2};
constexpr size_t kLingerBytes = 4 * 1024 * 1024;

// What the failure line of a connection task names.
constexpr std::string_view kConnectionTaskName = "http: connection task";

using HeadParser = http::request_parser<http::empty_body>;

std::string os_error(int err) {
    return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// What to tell a client whose request head could not be read. Nothing (just close)
// when the client went away or was too slow; a status when it sent something broken,
// so a confused client sees why the connection ends.
std::optional<HttpReply> answer_for_bad_head(const error_code& ec) {
    // The read buffer holds a little more than the head limit, so a head too long
    // meets header_limit first; buffer_overflow is the same complaint.
    if (ec == http::error::header_limit || ec == http::error::bad_alloc ||
        ec == http::error::buffer_overflow) {
        return HttpReply{431, "", "", {}};
    }
    for (auto malformed :
         {http::error::bad_line_ending, http::error::bad_method, http::error::bad_target,
          http::error::bad_version, http::error::bad_field, http::error::bad_value,
          http::error::bad_content_length, http::error::bad_transfer_encoding,
          http::error::bad_obs_fold, http::error::multiple_content_length}) {
        if (ec == malformed) return HttpReply{400, "", "", {}};
    }
    return std::nullopt;
}

// The parser refuses every version but HTTP/1.0 and 1.1; this tells the HTTP/2
// connection preface ("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") apart from other bad heads.
bool opens_with_http2_preface(const beast::flat_buffer& buffer) {
    constexpr std::string_view kPrefaceStart = "PRI * HTTP/2.0\r\n";
    auto data = buffer.data();
    std::string_view received(static_cast<const char*>(data.data()), data.size());
    return received.starts_with(kPrefaceStart);
}

// Writes one answer. For a HEAD request the header (with the Content-Length the body
// would have had) goes out without the body.
asio::awaitable<bool> write_reply(beast::tcp_stream& stream, HttpReply reply, unsigned version,
                                  bool keep_alive, bool head_request) {
    http::response<http::string_body> response;
    response.version(version);
    response.result(reply.status);
    if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
    for (auto& [name, value] : reply.headers) response.insert(name, value);
    response.keep_alive(keep_alive);
    response.body() = std::move(reply.body);
    response.prepare_payload();

    error_code ec;
    // A client that stops reading must not hold the connection forever.
    stream.expires_after(kIoTimeout);
    if (head_request) {
        http::response<http::empty_body> bare{std::move(response.base())};
        std::tie(ec, std::ignore) = co_await http::async_write(stream, bare, nothrow);
    } else {
        std::tie(ec, std::ignore) = co_await http::async_write(stream, response, nothrow);
    }
    stream.expires_never();
    co_return !ec;
}

// Ends a connection the server chose to close, so that the answer just written
// reaches the client even while it is still sending (a rest of a body, a header too
// large to read): closing with unread bytes would make the kernel send a reset, and
// the client could lose the answer with it. So: half-close, then read and drop
// what still comes, for a bounded time and amount.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    stream.expires_after(kLingerTimeout);
    std::array<char, 8192> sink;
    for (size_t drained = 0; drained < kLingerBytes;) {
        auto [read_error, n] = co_await stream.async_read_some(asio::buffer(sink), nothrow);
        if (read_error) break;
        drained += n;
    }
}

// Transfer-Encoding fields as the client sent them; the parser agreeing that the
// body is chunked guards against the two readings ever differing.
bool framing_acceptable(const HeadParser& head) {
    const auto& request = head.get();
    std::vector<std::string_view> codings;
    for (const auto& field : boost::make_iterator_range(request.equal_range(http::field::transfer_encoding))) {
        codings.push_back(field.value());
    }
    if (codings.empty()) return true;
    return transfer_coding_acceptable(codings, request.version()) && head.chunked();
}

struct RouteOutcome {
    HttpReply reply;
    bool body_consumed = false;  // false: the request's body is still on the wire
};

// The speech-URL route: buffers the body up to the route's limit, then hands it over.
// nullopt when the connection failed while the body was being read.
asio::awaitable<std::optional<RouteOutcome>> run_rtasr_route(beast::tcp_stream& stream,
                                                             beast::flat_buffer& buffer,
                                                             HeadParser& head,
                                                             const RtasrContext& endpoint) {
    const auto limit = kRtasrMaxBodyBytes;
    const auto& request = head.get();
    // A body the route would refuse whatever it holds, or that is declared longer than
    // the limit, is refused before a byte of it is read.
    std::optional<std::string_view> content_type;
    if (auto field = request.find(http::field::content_type); field != request.end()) {
        content_type = field->value();
    }
    if (auto refused = check_rtasr_content_type(content_type)) {
        count_rtasr_outcome(RtasrOutcome::InvalidBody);
        co_return RouteOutcome{rtasr_body_refusal_reply(*refused), false};
    }
    if (auto length = head.content_length(); length && *length > limit) {
        count_rtasr_outcome(RtasrOutcome::InvalidBody);
        co_return RouteOutcome{rtasr_body_too_large_reply(), false};
    }
    if (request.version() == 11 && beast::iequals(request[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        auto [ec, n] = co_await http::async_write(stream, go_on, nothrow);
        if (ec) co_return std::nullopt;
    }

    http::request_parser<http::string_body> parser{std::move(head)};
    // Counts down as chunks arrive, so a chunked body is held to the same limit.
    parser.body_limit(limit);
    // A body trickled in byte by byte must not hold the connection forever either.
    stream.expires_after(kIoTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
    stream.expires_never();
    if (ec == http::error::body_limit) {
        count_rtasr_outcome(RtasrOutcome::InvalidBody);
        co_return RouteOutcome{rtasr_body_too_large_reply(), false};
    }
    if (ec && body_read_was_malformed(ec)) co_return RouteOutcome{malformed_request_reply(), false};
    if (ec) co_return std::nullopt;

    const auto& full = parser.get();
    // The head moved into the body parser; its Content-Type is read again from there.
    content_type.reset();
    if (auto field = full.find(http::field::content_type); field != full.end()) {
        content_type = field->value();
    }
    co_return RouteOutcome{rtasr_url_handler(endpoint, content_type, full.body()), true};
}

// One HTTP connection, shared with the table's closer: the stream is touched only
// on the connection's worker, by its task or by a shed posted there.
struct HttpConnection {
    HttpConnection(tcp::socket socket, std::shared_ptr<HttpConnectionTable> table)
        : stream(std::move(socket)), table(std::move(table)) {}

    beast::tcp_stream stream;
    std::shared_ptr<HttpConnectionTable> table;  // outlives the slot
    HttpConnectionSlot slot;
};

// Closes the connection, if it still runs, from whichever thread sheds it.
template <typename Executor>
ShedConnection closer_for(const std::shared_ptr<HttpConnection>& connection, const Executor& executor) {
    return [weak = std::weak_ptr<HttpConnection>(connection), executor] {
        asio::post(executor, [weak] {
            if (auto alive = weak.lock()) alive->stream.close();
        });
    };
}

// The life of one connection: request after request until the client closes, a
// request asks to close, a head is late or broken, or /ws takes the socket over.
asio::awaitable<void> serve_connection(std::shared_ptr<HttpConnection> connection, IpAddress peer,
                                       std::shared_ptr<const Router> router) {
    beast::tcp_stream& stream = connection->stream;
    // Bounded: a chunk line or trailer that never ends fails the read with
    // buffer_overflow instead of growing this without limit.
    beast::flat_buffer buffer{kMaxConnectionReadBytes};
    for (;;) {
        HeadParser head;
        head.header_limit(kMaxRequestHeadBytes);
        // The head parser would otherwise refuse a large Content-Length before any
        // route has looked at it; the route that reads a body applies its own limit.
        head.body_limit(boost::none);

        // The timeout also bounds an idle keep-alive connection.
        stream.expires_after(kRequestHeadTimeout);
        auto [read_error, head_bytes] = co_await http::async_read_header(stream, buffer, head, nothrow);
        stream.expires_never();
        if (read_error) {
            // An HTTP/2 client would not understand an HTTP/1 answer: just close.
            if (read_error == http::error::bad_version && opens_with_http2_preface(buffer)) co_return;
            if (auto answer = answer_for_bad_head(read_error)) {
                if (co_await write_reply(stream, std::move(*answer), 11, false, false)) {
                    co_await linger_close(stream);
                }
            }
            co_return;
        }

        const auto& request = head.get();

        // Decided here, before any route: a body whose end the relay cannot know would
        // otherwise be read as the next request.
        if (!framing_acceptable(head)) {
            if (co_await write_reply(stream, malformed_request_reply(), 11, false, false)) {
                co_await linger_close(stream);
            }
            co_return;
        }

        const unsigned version = request.version();
        const bool head_request = request.method() == http::verb::head;
        const bool has_body = !head.is_done();
        bool keep_alive = request.keep_alive();
        RouteOutcome outcome;

        auto decision = dispatch(request.method_string(), request.target());
        if (auto* own = std::get_if<HttpReply>(&decision)) {
            outcome.reply = std::move(*own);
        } else {
            switch (std::get<Route>(decision)) {
                case Route::Status:
                    outcome.reply = status_handler();
                    break;
                case Route::Ws: {
                    auto admitted = ws_handler(router->connections, router->sessions.config->limits, request, peer,
                                               version == 11);
                    if (auto* admission = std::get_if<WsAdmission>(&admitted)) {
                        // From here the upgrade owns the socket, on the room's worker;
                        // this task ends.
                        std::string client_key(request[http::field::sec_websocket_key]);
                        // A client may send its first frames right behind the head.
                        auto early = buffer.cdata();
                        const auto* early_begin = static_cast<const uint8_t*>(early.data());
                        std::vector<uint8_t> early_bytes(early_begin, early_begin + early.size());
                        buffer = beast::flat_buffer();
                        // Counted by admission from here on, no longer as an HTTP connection.
                        connection->slot.release();
                        auto moved = move_to_room_worker(stream.release_socket(), router->workers.get(),
                                                         admission->room_id);
                        if (!moved) co_return;
                        const auto room_worker = moved->get_executor();
                        asio::co_spawn(room_worker,
                                       upgrade_and_start_session(std::move(*moved), std::move(client_key),
                                                                 std::move(early_bytes), std::move(*admission),
                                                                 router->sessions),
                                       [](std::exception_ptr failure) { log_failure(kConnectionTaskName, failure); });
                        co_return;
                    }
                    outcome.reply = std::move(std::get<HttpReply>(admitted));
                    break;
                }
                case Route::RtasrUrl: {
                    auto result = co_await run_rtasr_route(stream, buffer, head, router->rtasr);
                    if (!result) co_return;
                    outcome = std::move(*result);
                    break;
                }
            }
        }

        // A body nobody read is still on the wire ahead of the next request; rather
        // than read through it, answer and close.
        if (has_body && !outcome.body_consumed) keep_alive = false;

        // A whole request is in: the connection is not shed while it is answered.
        connection->slot.mark_answering();
        bool written = co_await write_reply(stream, std::move(outcome.reply), version, keep_alive,
                                            head_request);
        connection->slot.mark_waiting(Clock::now());
        if (!written) co_return;
        if (!keep_alive) {
            co_await linger_close(stream);
            co_return;
        }
    }
}

// Each connection's steps run on one worker's thread, one at a time, with no strand:
// a strand would only cost every connection an allocation and every operation an
// indirection.
void start_connection(const asio::any_io_executor& executor, int fd, const tcp::endpoint& peer,
                      const std::shared_ptr<const Router>& router,
                      const std::shared_ptr<HttpConnectionTable>& table) {
    tcp::socket socket{executor};
    error_code ec;
    socket.assign(peer.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    auto connection = std::make_shared<HttpConnection>(std::move(socket), table);
    auto admitted = table->admit(connection->slot, peer.address(), router->connections.active->load(),
                                 Clock::now(), closer_for(connection, executor));
    if (admitted.shed) admitted.shed();
    // Refused: closed at once, without an answer. Writing one would cost the relay
    // more than the client spent on the connection.
    if (admitted.admission != HttpAdmission::Admitted) return;
    // A connection's task reports its failures as values; anything it throws anyway is
    // a fault of ours, written down and confined to that one connection.
    asio::co_spawn(executor, serve_connection(std::move(connection), peer.address(), router),
                   [](std::exception_ptr failure) { log_failure(kConnectionTaskName, failure); });
}

}  // namespace

Result<tcp::acceptor, std::string> bind_listener(const asio::any_io_executor& executor,
                                                 const tcp::endpoint& endpoint) {
    // Created by hand rather than through the acceptor so that the socket is
    // close-on-exec from its first moment.
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected(os_error(errno));
    auto fail = [fd](int err) {
        ::close(fd);
        return unexpected(os_error(err));
    };
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(errno);
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) return fail(errno);
    if (::listen(fd, kListenBacklog) != 0) return fail(errno);

    tcp::acceptor acceptor{executor};
    error_code ec;
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) return fail(ec.value());
    return acceptor;
}

asio::awaitable<void> serve(tcp::acceptor listener, std::shared_ptr<const Router> router,
                            std::shared_ptr<HttpConnectionTable> table) {
    const auto executor = listener.get_executor();
    const WorkerExecutors* workers = router->workers.get();
    std::size_t turn = 0;  // the worker the next connection goes to
    asio::steady_timer backoff{executor};
    for (;;) {
        // accept4 rather than the acceptor's own accept: the new socket is
        // non-blocking and close-on-exec atomically, and errno tells the failures apart.
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            tcp::endpoint peer;
            if (length > peer.capacity()) {
                ::close(fd);
                continue;
            }
            std::memcpy(peer.data(), &address, length);
            peer.resize(length);
            // No socket options on accepted connections: the listener's settings are
            // all the relay asks of the kernel (Nagle's algorithm stays on).
            const bool spread = workers && !workers->empty();
            start_connection(spread ? (*workers)[turn++ % workers->size()] : executor, fd, peer, router, table);
            continue;
        }
        switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
            {
                auto [ec] = co_await listener.async_wait(tcp::acceptor::wait_read, nothrow);
                if (!ec) continue;
                break;  // the wait itself failed: back off like any other failure
            }
            // The connection died in the backlog; the next one is unaffected.
            case EINTR:
            case ECONNREFUSED:
            case ECONNRESET:
            case ECONNABORTED:
                continue;
            // Out of descriptors all the same (sockets still closing, say): the oldest
            // idle connection makes room, so the client waiting in the backlog is served.
            case EMFILE:
            case ENFILE:
                if (auto shed = table->shed_oldest(Clock::now())) {
                    shed();
                    backoff.expires_after(kShedPause);
                    co_await backoff.async_wait(nothrow);
                    continue;
                }
                break;
            default:
                break;
        }
        backoff.expires_after(kAcceptBackoff);
        co_await backoff.async_wait(nothrow);
    }
}

}  // namespace brimwick

#include "relay/session.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log/log.hpp"
#include "protocol/codec.hpp"
#include "protocol/error_messages.hpp"
#include "relay/inbound_limiter.hpp"
#include "relay/log_sanitize.hpp"
#include "relay/outbox.hpp"
#include "relay/peer_channel.hpp"
#include "relay/registry.hpp"
#include "relay/room_id.hpp"
#include "websocket/frame_reader.hpp"
#include "websocket/frame_writer.hpp"

namespace brimwick {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kJoinTimeout = 10s;
constexpr auto kHeartbeatPeriod = 10s;
constexpr auto kHeartbeatTimeout = 30s;
// A peer that has not taken a byte of what is waiting for it for this long is gone.
constexpr auto kWriteStallLimit = 30s;
// After the relay has finished with a connection it stops sending and gives the
// peer this long to read what was sent before the socket is closed.
constexpr auto kLingerAfterEnd = 1s;
// How long a Close the relay sent may wait for the peer's answer.
constexpr auto kCloseHandshakeGrace = 2s;
constexpr std::size_t kMaxOutboundFrameBytes = 1048576;
// Largest message the transport accepts: one byte more than the largest binary frame
// a peer may send, so that "too large" is the relay's own decision.
constexpr std::size_t kMaxTransportMessageBytes = 1048577;
constexpr uint16_t kCloseTryAgainLater = 1013;
// Frames taken from the queue per write. What stays queued still counts against the
// peer's queue capacity, so a peer that stops reading is found slow by the registry
// instead of being buffered here without end.
constexpr std::size_t kFramesPerBatch = 64;
// One read takes at most this much; a connection gets a few reads per turn before
// the others on its thread get theirs.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr int kReadsPerTurn = 4;
// Answers to the peer's pings are skipped while more than this waits for it: a peer
// that pings without reading must not grow the backlog with pongs. (A lost pong is
// not fatal; the heartbeat ends a peer that has stopped reading for good.)
constexpr std::size_t kMaxBacklogForReplies = 64 * 1024;

// Per worker thread: reads land here, and frames taken from a queue wait here to be
// encoded. A connection copies into storage of its own only an incomplete frame.
// Handlers never suspend, so a thread's buffers serve one connection at a time.
struct ThreadBuffers {
    std::unique_ptr<uint8_t[]> read{new uint8_t[kReadChunkBytes]};
    std::vector<OuterFrame> frames;
};

ThreadBuffers& thread_buffers() {
    thread_local ThreadBuffers buffers;
    return buffers;
}

enum class Phase : uint8_t { Joining, Relaying, Ending, Closed };
enum class TimerRole : uint8_t { JoinDeadline, Heartbeat, Linger };

uint64_t elapsed_ms(Instant since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string describe_close(const ws::Message& close) {
    if (!close.close_code) return "none";
    std::string text = "code=" + std::to_string(*close.close_code);
    if (!close.close_reason.empty()) text.append(" reason=").append(close.close_reason);
    return text;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const RelayState& state, std::string room_id, Role role, ConnectionGuard guard)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          rooms_(state.rooms),
          config_(state.config),
          room_id_(std::move(room_id)),
          role_(role),
          guard_(std::move(guard)),
          conn_id_(state.next_connection->fetch_add(1)),
          created_at_(Clock::now()),
          reader_(kMaxTransportMessageBytes) {}

    void start(std::vector<uint8_t> early_bytes);
    tcp::socket::executor_type executor() { return socket_.get_executor(); }

private:
    // ---- identity in log lines
    std::string fields() const {
        std::string text = "role=";
        text.append(wire_name(role_)).append(" room=").append(room_id_);
        text.append(" conn=").append(std::to_string(conn_id_));
        return text;
    }
    void log_rejected(std::string_view room_text, std::string_view reason) const {
        std::string line = "relay: rejected role=";
        line.append(wire_name(role_)).append(" room=").append(room_text);
        line.append(" conn=").append(std::to_string(conn_id_)).append(" reason=").append(reason);
        log_warn(line);
    }

    // ---- event sources; each handler ends by flushing what it produced
    std::pair<Sender<OuterFrame>, Sender<EvictReason>> open_channels();
    void notify_from_channel();
    void arm_read();
    void arm_write();
    void arm_timer(TimerRole role, Clock::duration after);
    void on_readable();
    void on_writable();
    void on_timer(TimerRole role);
    void on_wake();

    // ---- inbound
    void consume(Instant now);
    void on_message(const ws::Message& message, Instant now);
    void on_join_phase_message(const ws::Message& message);
    void admit(const Join& join);
    void on_relay_message(const ws::Message& message, Instant now);
    void on_binary(std::span<const uint8_t> payload);
    void on_violation(const ws::Violation& violation);
    void on_peer_gone(std::optional<std::string> error);
    void refuse(const InboundRefusal& refusal, std::size_t length);
    void heartbeat_tick();

    // ---- outbound
    std::vector<uint8_t>& outgoing() { return outbox_.bytes(); }
    bool behind() const { return outbox_.backlog_bytes() > 0; }
    bool append_frame(const OuterFrame& frame, bool size_checked);
    void append_error(ErrorCode code, std::string_view message);
    void append_error(ErrorCode code) { append_error(code, error_message(code)); }
    void pump();
    bool flush();
    void on_write_failed();

    // ---- ending
    void end_joined(std::optional<Clock::duration> linger);
    void end_transport(Clock::duration linger);
    void drop();

    tcp::socket socket_;
    asio::steady_timer timer_;
    // Only what a session uses of the shared state: it is kept for hours per connection.
    std::shared_ptr<RoomRegistry> rooms_;
    std::shared_ptr<const RelayConfig> config_;
    std::string room_id_;
    Role role_;
    ConnectionGuard guard_;  // released when the session is destroyed
    uint64_t conn_id_;
    Instant created_at_;

    Receiver<OuterFrame> outbound_;  // both empty until the join
    Receiver<EvictReason> signal_;
    std::atomic<bool> wake_posted_{false};

    ws::FrameReader reader_;
    std::optional<InboundLimiter> limiter_;
    Outbox outbox_;

    Phase phase_ = Phase::Joining;
    bool read_armed_ = false;
    bool write_armed_ = false;
    bool shutdown_pending_ = false;
    uint32_t timer_generation_ = 0;
    Instant last_seen_{};
};

// ---------------------------------------------------------------- event sources

// A peer's two channels live and die together, so they share one allocation.
struct PeerChannels {
    PeerChannels(std::size_t capacity, const ChannelWaker& waker) : outbound(capacity, waker), signal(1, waker) {}
    ChannelState<OuterFrame> outbound;
    ChannelState<EvictReason> signal;
};

std::pair<Sender<OuterFrame>, Sender<EvictReason>> Session::open_channels() {
    const auto capacity = config_->limits.outbound_channel_capacity;
    // The registry's offers run on other threads; they only flag this session and
    // post one wake-up to its strand while none is pending.
    ChannelWaker waker = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->notify_from_channel();
    };
    auto channels = std::make_shared<PeerChannels>(capacity == 0 ? 1 : capacity, waker);
    std::shared_ptr<ChannelState<OuterFrame>> outbound(channels, &channels->outbound);
    std::shared_ptr<ChannelState<EvictReason>> signal(channels, &channels->signal);
    outbound_ = Receiver<OuterFrame>(outbound);
    signal_ = Receiver<EvictReason>(signal);
    return {Sender<OuterFrame>(std::move(outbound)), Sender<EvictReason>(std::move(signal))};
}

void Session::notify_from_channel() {
    if (wake_posted_.exchange(true)) return;
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->on_wake(); });
}

// Waits for readiness rather than reading into a buffer of the connection's own: an
// idle connection then holds no read buffer, and the read itself goes into the
// thread's buffer. Arming re-registers the socket, which reports data already there.
void Session::arm_read() {
    if (read_armed_ || phase_ == Phase::Closed) return;
    read_armed_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        self->read_armed_ = false;
        if (ec || self->phase_ == Phase::Closed) return;
        self->on_readable();
    });
}

void Session::arm_write() {
    if (write_armed_ || phase_ == Phase::Closed) return;
    write_armed_ = true;
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
        self->write_armed_ = false;
        if (ec || self->phase_ == Phase::Closed) return;
        self->on_writable();
    });
}

void Session::arm_timer(TimerRole role, Clock::duration after) {
    const uint32_t generation = ++timer_generation_;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), role, generation](boost::system::error_code ec) {
        // A wait that expired just as the timer was re-armed still completes: the
        // generation tells it apart from the current one.
        if (ec || generation != self->timer_generation_ || self->phase_ == Phase::Closed) return;
        self->on_timer(role);
    });
}

void Session::start(std::vector<uint8_t> early_bytes) {
    if (!is_valid_room_id(room_id_)) {
        log_rejected(sanitize_for_log(room_id_), error_message(ErrorCode::InvalidRoomId));
        append_error(ErrorCode::InvalidRoomId);
        end_transport(kLingerAfterEnd);
        flush();
        return;
    }
    log_info("websocket upgraded " + fields());
    arm_timer(TimerRole::JoinDeadline, kJoinTimeout);
    if (!early_bytes.empty()) {
        reader_.feed(early_bytes);
        consume(Clock::now());
    }
    // The join is usually on its way already: read at once rather than wait for the
    // next readiness report, which comes only after every handler queued before it.
    on_readable();
}

void Session::on_readable() {
    uint8_t* chunk = thread_buffers().read.get();
    const Instant now = Clock::now();
    const int fd = socket_.native_handle();
    for (int turn = 0; turn < kReadsPerTurn && phase_ != Phase::Closed; ++turn) {
        const ssize_t n = ::recv(fd, chunk, kReadChunkBytes, MSG_DONTWAIT);
        if (n > 0) {
            reader_.feed(std::span<uint8_t>(chunk, static_cast<std::size_t>(n)));
            consume(now);
            if (static_cast<std::size_t>(n) < kReadChunkBytes) break;
            continue;
        }
        if (n == 0) {
            on_peer_gone(std::nullopt);
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            on_peer_gone(std::system_category().message(errno));
        }
        break;
    }
    arm_read();
    flush();
}

void Session::on_writable() {
    if (!flush()) {
        on_write_failed();
        return;
    }
    if (!behind() && phase_ == Phase::Relaying) {
        pump();
        flush();
    }
}

void Session::on_timer(TimerRole role) {
    switch (role) {
        case TimerRole::JoinDeadline:
            if (phase_ != Phase::Joining) return;
            log_rejected(room_id_, error_message(ErrorCode::JoinTimeout));
            append_error(ErrorCode::JoinTimeout);
            end_transport(kLingerAfterEnd);
            break;
        case TimerRole::Heartbeat:
            if (phase_ != Phase::Relaying) return;
            heartbeat_tick();
            break;
        case TimerRole::Linger:
            drop();
            return;
    }
    flush();
}

void Session::on_wake() {
    wake_posted_ = false;
    if (phase_ != Phase::Relaying) return;
    pump();
    flush();
}

// ---------------------------------------------------------------- inbound

void Session::consume(Instant now) {
    for (;;) {
        auto next = reader_.next();
        if (!next) {
            on_violation(next.error());
            return;
        }
        if (!*next) return;
        on_message(**next, now);
    }
}

void Session::on_message(const ws::Message& message, Instant now) {
    switch (phase_) {
        case Phase::Joining:
            on_join_phase_message(message);
            break;
        case Phase::Relaying:
            on_relay_message(message, now);
            break;
        case Phase::Ending:
            // Read only to notice the peer going: its Close answers ours, or ends it.
            if (message.kind == ws::MessageKind::Close) drop();
            break;
        case Phase::Closed:
            break;
    }
}

void Session::on_join_phase_message(const ws::Message& message) {
    switch (message.kind) {
        case ws::MessageKind::Close:
            log_rejected(room_id_, "closed before join");
            ws::append_close(outgoing(), message.close_code);
            end_transport(kLingerAfterEnd);
            return;
        case ws::MessageKind::Ping:
        case ws::MessageKind::Pong:
        case ws::MessageKind::Text:
            log_rejected(room_id_, "initial frame was not binary join");
            drop();
            return;
        case ws::MessageKind::Binary:
            break;
    }
    if (message.payload.size() > config_->limits.max_binary_frame_bytes) {
        log_rejected(room_id_, "initial binary frame exceeds size limit");
        append_error(ErrorCode::FrameTooLarge);
        end_transport(kLingerAfterEnd);
        return;
    }
    auto decoded = decode_frame(message.payload);
    const Join* join = decoded ? std::get_if<Join>(&decoded.value()) : nullptr;
    if (join == nullptr) {
        log_rejected(room_id_, error_message(ErrorCode::InvalidJoin));
        append_error(ErrorCode::InvalidJoin);
        end_transport(kLingerAfterEnd);
        return;
    }
    if (join->room_id != room_id_ || join->role != role_) {
        log_rejected(room_id_, "join room/role mismatch joined_room=" + sanitize_for_log(join->room_id) +
                                   " joined_role=" + std::string(wire_name(join->role)));
        append_error(ErrorCode::JoinRoomRoleMismatch);
        end_transport(kLingerAfterEnd);
        return;
    }
    admit(*join);
}

void Session::admit(const Join& join) {
    if (debug_enabled()) {
        log_line(kLevelDebug, "relay: join decoded room=" + room_id_ + " role=" +
                                  std::string(wire_name(role_)) + " conn=" + std::to_string(conn_id_) +
                                  " proof=" + (join.pairing_token_proof ? "present" : "absent") +
                                  " salt=" + (join.connection_salt ? "present" : "absent"));
    }
    auto [outbound_sender, signal_sender] = open_channels();
    JoinRequest request{
        .room_id = room_id_,
        .role = role_,
        .conn_id = conn_id_,
        .device_pubkey = join.device_pubkey,
        .pairing_token_proof = join.pairing_token_proof,
        .relay_admission = join.relay_admission,
        .connection_salt = join.connection_salt,
        .app_join_intent = join.app_join_intent,
        .outbound = std::move(outbound_sender),
        .signal = std::move(signal_sender),
    };
    auto joined = join_room(*rooms_, std::move(request));
    if (!joined) {
        const RoomJoinError& error = joined.error();
        std::string text = error.text();
        log_rejected(room_id_, "room join failed: " + text);
        append_error(error.code(), text);
        end_transport(kLingerAfterEnd);
        return;
    }
    if (joined->took_over_app) {
        log_info("relay: app evicted previous connection room=" + room_id_ + " conn=" + std::to_string(conn_id_));
    }
    // join_accepted goes to the socket before anything from the queue, so the peer
    // always sees it first.
    if (join.supports_join_accepted) {
        append_frame(OuterFrame{JoinAccepted{}}, false);
        if (!flush()) {
            leave_room(*rooms_, room_id_, role_, conn_id_);
            log_rejected(room_id_, "failed to send join_accepted");
            drop();
            return;
        }
    }
    log_info("relay: " + std::string(wire_name(role_)) + " connected room=" + room_id_ +
             " conn=" + std::to_string(conn_id_));

    phase_ = Phase::Relaying;
    const Instant now = Clock::now();
    limiter_.emplace(config_->limits, now);
    last_seen_ = now;
    heartbeat_tick();  // the first tick comes at once
    if (phase_ == Phase::Relaying) pump();
}

void Session::on_relay_message(const ws::Message& message, Instant now) {
    const std::size_t length = message.payload.size();
    switch (message.kind) {
        case ws::MessageKind::Close:
            log_info("relay: websocket close received " + fields() + " close=" + describe_close(message));
            ws::append_close(outgoing(), message.close_code);
            end_joined(kLingerAfterEnd);
            return;
        case ws::MessageKind::Ping:
        case ws::MessageKind::Pong:
            last_seen_ = now;
            if (auto refusal = limiter_->check_control_message(length, now)) {
                refuse(*refusal, length);
                return;
            }
            if (message.kind == ws::MessageKind::Ping && outbox_.backlog_bytes() <= kMaxBacklogForReplies) {
                ws::append_frame(outgoing(), ws::Opcode::Pong, message.payload);
            }
            return;
        case ws::MessageKind::Text:
            last_seen_ = now;
            if (auto refusal = limiter_->check_text_message(length, now)) refuse(*refusal, length);
            return;
        case ws::MessageKind::Binary:
            last_seen_ = now;
            if (auto refusal = limiter_->check_binary_message(length, now)) {
                refuse(*refusal, length);
                return;
            }
            on_binary(message.payload);
            return;
    }
}

void Session::on_binary(std::span<const uint8_t> payload) {
    auto decoded = decode_frame(payload);
    if (!decoded) return;  // undecodable frames are dropped; they have used their tokens
    OuterFrame& frame = decoded.value();
    if (std::holds_alternative<Data>(frame) || std::holds_alternative<Ack>(frame)) {
        forward_frame(*rooms_, room_id_, role_, conn_id_, std::move(frame));
    } else if (std::holds_alternative<Ping>(frame) && outbox_.backlog_bytes() <= kMaxBacklogForReplies) {
        append_frame(OuterFrame{Pong{}}, true);  // a pong that cannot be sent is not fatal
    }
}

void Session::on_violation(const ws::Violation& violation) {
    switch (phase_) {
        case Phase::Joining:
            log_rejected(room_id_, "websocket receive failed: " + std::string(violation.what));
            ws::append_close(outgoing(), violation.close_code);
            end_transport(kCloseHandshakeGrace);
            return;
        case Phase::Relaying:
            log_warn("relay: websocket receive failed " + fields() + " error=" + std::string(violation.what));
            ws::append_close(outgoing(), violation.close_code);
            end_joined(kCloseHandshakeGrace);
            return;
        case Phase::Ending:
        case Phase::Closed:
            drop();
            return;
    }
}

// End of stream (no error) or a failed read.
void Session::on_peer_gone(std::optional<std::string> error) {
    switch (phase_) {
        case Phase::Joining:
            log_rejected(room_id_, error ? "websocket receive failed: " + *error : std::string("closed before join"));
            drop();
            return;
        case Phase::Relaying:
            if (error) log_warn("relay: websocket receive failed " + fields() + " error=" + *error);
            end_joined(std::nullopt);
            return;
        case Phase::Ending:
        case Phase::Closed:
            drop();
            return;
    }
}

void Session::refuse(const InboundRefusal& refusal, std::size_t length) {
    append_error(refusal.code);
    log_warn(refusal_log_line(refusal, role_, room_id_, conn_id_, length));
    end_joined(kLingerAfterEnd);
}

void Session::heartbeat_tick() {
    const Instant now = Clock::now();
    // Bytes the peer has not taken for this long will not be taken; the Ping below
    // would only queue behind them.
    if (behind() && now - outbox_.last_progress() > kWriteStallLimit) {
        log_warn("relay: websocket send failed " + fields());
        end_joined(std::nullopt);
        return;
    }
    if (now - last_seen_ > kHeartbeatTimeout) {
        append_error(ErrorCode::HeartbeatTimeout);
        end_joined(kLingerAfterEnd);
        return;
    }
    ws::append_frame_header(outgoing(), ws::Opcode::Ping, 0);
    arm_timer(TimerRole::Heartbeat, kHeartbeatPeriod);
}

// ---------------------------------------------------------------- outbound

bool Session::append_frame(const OuterFrame& frame, bool size_checked) {
    const std::size_t size = encoded_size(frame);
    if (size_checked && size > kMaxOutboundFrameBytes) {
        log_warn("relay: refusing oversized outbound frame bytes=" + std::to_string(size));
        return false;
    }
    auto& out = outgoing();
    ws::append_frame_header(out, ws::Opcode::Binary, size);
    encode_frame(frame, out);
    return true;
}

void Session::append_error(ErrorCode code, std::string_view message) {
    append_frame(OuterFrame{Error{std::string(message), code}}, true);
}

// Moves what the registry queued for the peer onto the wire, a batch per write, for
// as long as the socket keeps up; then acts on an eviction signal or a closed queue.
void Session::pump() {
    auto& frames = thread_buffers().frames;
    while (phase_ == Phase::Relaying && !behind()) {
        frames.clear();
        outbound_.take_batch(frames, kFramesPerBatch);
        if (frames.empty()) break;
        for (const auto& frame : frames) {
            if (!append_frame(frame, true)) {
                frames.clear();
                log_warn("relay: websocket send failed " + fields());
                end_joined(kLingerAfterEnd);
                return;
            }
        }
        frames.clear();
        if (!flush()) {
            on_write_failed();
            return;
        }
    }
    if (phase_ != Phase::Relaying) return;

    if (auto reason = signal_.try_take()) {
        // Frames queued before the eviction go out before its Close, even behind a slow
        // socket: a replaced cli must see its peer_left and a taken-over app its
        // evicted frame. The registry has let go of this peer, so nothing more is
        // queued and this is bounded by the queue's capacity.
        outbound_.take_batch(frames, outbound_.backlog());
        for (const auto& frame : frames) append_frame(frame, true);
        frames.clear();
        const std::string_view text = close_reason(*reason);
        log_warn("relay: closing evicted connection " + fields() + " reason=" + std::string(text));
        ws::append_close(outgoing(), kCloseTryAgainLater, text);
        end_joined(kCloseHandshakeGrace);
        return;
    }
    if (outbound_.finished()) {
        log_warn("relay: outbound channel closed " + fields());
        end_joined(kLingerAfterEnd);
        return;
    }
    if (signal_.finished()) end_joined(kLingerAfterEnd);  // the registry let go of this peer
}

// Writes what this turn produced; what the socket does not take waits for it to be
// writable. False when the connection has failed. An ending connection stops sending
// once everything is written.
bool Session::flush() {
    if (phase_ == Phase::Closed) {
        outbox_.discard();
        return false;
    }
    if (write_armed_) return true;  // the backlog goes when the socket is writable
    switch (outbox_.send(socket_.native_handle(), Clock::now())) {
        case SendOutcome::Failed:
            return false;
        case SendOutcome::Blocked:
            arm_write();
            return true;
        case SendOutcome::Done:
            break;
    }
    if (shutdown_pending_) {
        shutdown_pending_ = false;
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    return true;
}

void Session::on_write_failed() {
    if (phase_ == Phase::Relaying) {
        log_warn("relay: websocket send failed " + fields());
        end_joined(std::nullopt);
        return;
    }
    drop();
}

// ---------------------------------------------------------------- ending

// The end of a joined session, in this order: heartbeat, channels, transport, the
// registry, the disconnected line. Without `linger` the connection is dropped at once
// (the peer is gone); with it, what was written gets that long to be read.
void Session::end_joined(std::optional<Clock::duration> linger) {
    signal_.close();
    outbound_.close();
    if (linger) {
        end_transport(*linger);  // replaces the heartbeat on the timer
    } else {
        drop();
    }
    leave_room(*rooms_, room_id_, role_, conn_id_);
    log_info("relay: " + std::string(wire_name(role_)) + " disconnected room=" + room_id_ +
             " conn=" + std::to_string(conn_id_) + " duration_ms=" + std::to_string(elapsed_ms(created_at_)));
}

// Stops sending once what is written has gone (the peer then sees the end of the
// stream), keeps reading to notice the peer leaving, and closes the socket when it
// does or when `linger` is over.
void Session::end_transport(Clock::duration linger) {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Ending;
    arm_timer(TimerRole::Linger, linger);
    shutdown_pending_ = true;  // done by the flush that ends this turn
    arm_read();
}

void Session::drop() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    ++timer_generation_;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    outbox_.discard();
    signal_.close();
    outbound_.close();
}

}  // namespace

void start_session(tcp::socket socket, std::vector<uint8_t> early_bytes, RelayState state, std::string room_id,
                   Role role, ConnectionGuard guard) {
    auto session = std::make_shared<Session>(std::move(socket), state, std::move(room_id), role,
                                             std::move(guard));
    // Everything a session does runs on its connection's strand, the start included.
    auto executor = session->executor();
    asio::post(executor, [session = std::move(session), early = std::move(early_bytes)]() mutable {
        session->start(std::move(early));
    });
}

}  // namespace brimwick

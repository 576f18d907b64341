#include "relay/session.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "protocol/codec.hpp"
#include "protocol/error_messages.hpp"
#include "relay/inbound_limiter.hpp"
#include "relay/log_sanitize.hpp"
#include "relay/peer_channel.hpp"
#include "relay/registry.hpp"
#include "relay/room_id.hpp"

namespace brimwick {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kJoinTimeout = 10s;
constexpr auto kHeartbeatPeriod = 10s;
constexpr auto kHeartbeatTimeout = 30s;
// A peer that has not taken a byte of a pending write for this long is gone.
constexpr auto kWriteStallLimit = 30s;
// After the relay has finished with a connection it stops sending and gives the
// peer this long to read what was sent before the socket is closed.
constexpr auto kLingerAfterEnd = 1s;
constexpr std::size_t kMaxOutboundFrameBytes = 1048576;
constexpr uint16_t kCloseTryAgainLater = 1013;
// An encode buffer larger than this is given back after use: a connection that once
// carried large frames must not keep their buffer while it sits idle. Small frames,
// the common case, reuse it.
constexpr std::size_t kRetainedEncodeBuffer = 2 * 1024;

enum class Phase : uint8_t { Joining, Relaying, Ending };

struct PendingRefusal {
    ErrorCode code;
    std::string log_line;
};

uint64_t elapsed_ms(Instant since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(WsStream ws, RelayState state, std::string room_id, Role role, ConnectionGuard guard)
        : conn_(std::move(ws)),
          state_(std::move(state)),
          room_id_(std::move(room_id)),
          role_(role),
          guard_(std::move(guard)),
          conn_id_(state_.next_connection->fetch_add(1)),
          created_at_(Clock::now()),
          wake_(conn_.get_executor()),
          heartbeat_(conn_.get_executor()),
          linger_(conn_.get_executor()),
          join_timer_(conn_.get_executor()) {}

    asio::awaitable<void> run();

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

    // ---- start and join
    void open_channels();
    asio::awaitable<std::optional<Join>> await_join();
    asio::awaitable<bool> admit(const Join& join);

    // ---- relaying
    asio::awaitable<void> relay_loop();
    asio::awaitable<void> read_loop(std::shared_ptr<Session> self);
    asio::awaitable<void> heartbeat_loop(std::shared_ptr<Session> self);
    void on_control(WsControlKind kind, std::size_t length);
    void on_binary(std::span<const uint8_t> payload);
    void refuse(InboundRefusal refusal, std::size_t length);

    // ---- sending
    asio::awaitable<bool> send_frame(const OuterFrame& frame, bool size_checked);
    asio::awaitable<void> send_error(ErrorCode code, std::string_view message);
    asio::awaitable<void> send_error(ErrorCode code) { return send_error(code, error_message(code)); }

    // ---- wake-ups from other threads and from this connection's own tasks
    void notify_from_channel();
    void wake() { wake_.cancel(); }

    // ---- ending
    void end_transport();

    WsConnection conn_;
    RelayState state_;
    std::string room_id_;
    Role role_;
    std::optional<ConnectionGuard> guard_;  // released when the session is destroyed
    uint64_t conn_id_;
    Instant created_at_;

    std::optional<Receiver<OuterFrame>> outbound_;
    std::optional<Receiver<EvictReason>> signal_;
    std::optional<Sender<OuterFrame>> outbound_sender_;
    std::optional<Sender<EvictReason>> signal_sender_;
    std::atomic<bool> wake_posted_{false};

    asio::steady_timer wake_;
    asio::steady_timer heartbeat_;
    asio::steady_timer linger_;
    asio::steady_timer join_timer_;

    Phase phase_ = Phase::Joining;
    bool join_timed_out_ = false;
    bool join_saw_control_ = false;
    bool reader_done_ = false;
    bool heartbeat_due_ = false;
    bool write_in_flight_ = false;
    Instant write_started_{};
    Instant last_seen_{};
    uint32_t pongs_owed_ = 0;
    std::optional<PendingRefusal> refusal_;
    // Taken from the channels but not yet handled: a pass of the loop handles one event.
    std::optional<EvictReason> pending_signal_;
    std::optional<OuterFrame> pending_frame_;
    std::optional<InboundLimiter> limiter_;
    std::vector<uint8_t> encode_buffer_;
    uint64_t shuffle_state_ = 0;
};

void Session::open_channels() {
    const auto capacity = state_.config->limits.outbound_channel_capacity;
    // The registry's offers run on other threads; they only flag this session and
    // post one wake-up to its executor while none is pending.
    ChannelWaker waker = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->notify_from_channel();
    };
    auto [out_tx, out_rx] = make_channel<OuterFrame>(capacity == 0 ? 1 : capacity, waker);
    auto [sig_tx, sig_rx] = make_channel<EvictReason>(1, waker);
    outbound_.emplace(std::move(out_rx));
    signal_.emplace(std::move(sig_rx));
    outbound_sender_.emplace(std::move(out_tx));
    signal_sender_.emplace(std::move(sig_tx));
}

void Session::notify_from_channel() {
    if (wake_posted_.exchange(true)) return;
    asio::post(conn_.get_executor(), [self = shared_from_this()] {
        self->wake_posted_ = false;
        self->wake();
    });
}

asio::awaitable<void> Session::run() {
    open_channels();
    if (!is_valid_room_id(room_id_)) {
        log_rejected(sanitize_for_log(room_id_), error_message(ErrorCode::InvalidRoomId));
        co_await send_error(ErrorCode::InvalidRoomId);
        end_transport();
        co_return;
    }
    log_info("websocket upgraded " + fields());

    auto join = co_await await_join();
    if (!join) {
        end_transport();
        co_return;
    }
    if (!co_await admit(*join)) {
        end_transport();
        co_return;
    }

    co_await relay_loop();

    // End of a joined session, in this order.
    phase_ = Phase::Ending;
    heartbeat_.cancel();
    signal_->close();
    outbound_->close();
    end_transport();
    leave_room(*state_.rooms, room_id_, role_, conn_id_);
    log_info("relay: " + std::string(wire_name(role_)) + " disconnected room=" + room_id_ +
             " conn=" + std::to_string(conn_id_) + " duration_ms=" + std::to_string(elapsed_ms(created_at_)));
}

asio::awaitable<std::optional<Join>> Session::await_join() {
    conn_.on_control([this](WsControlKind kind, std::size_t length) { on_control(kind, length); });
    join_timer_.expires_after(kJoinTimeout);
    join_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->phase_ != Phase::Joining) return;
        self->join_timed_out_ = true;
        asio::co_spawn(
            self->conn_.get_executor(),
            [self]() -> asio::awaitable<void> {
                self->log_rejected(self->room_id_, error_message(ErrorCode::JoinTimeout));
                co_await self->send_error(ErrorCode::JoinTimeout);
                // The pending receive ends when the peer goes or the linger runs out.
                self->end_transport();
            },
            asio::detached);
    });

    WsMessage message = co_await conn_.receive();
    join_timer_.cancel();
    if (join_timed_out_) co_return std::nullopt;
    if (join_saw_control_) {
        log_rejected(room_id_, "initial frame was not binary join");
        co_return std::nullopt;
    }
    switch (message.kind) {
        case WsMessageKind::End:
        case WsMessageKind::Closed:
            log_rejected(room_id_, "closed before join");
            co_return std::nullopt;
        case WsMessageKind::Failed:
            log_rejected(room_id_, "websocket receive failed: " + message.detail);
            co_return std::nullopt;
        case WsMessageKind::Text:
            log_rejected(room_id_, "initial frame was not binary join");
            co_return std::nullopt;
        case WsMessageKind::Binary:
            break;
    }
    if (message.payload.size() > state_.config->limits.max_binary_frame_bytes) {
        log_rejected(room_id_, "initial binary frame exceeds size limit");
        co_await send_error(ErrorCode::FrameTooLarge);
        co_return std::nullopt;
    }
    auto decoded = decode_frame(message.payload);
    Join* join = decoded ? std::get_if<Join>(&decoded.value()) : nullptr;
    if (join == nullptr) {
        log_rejected(room_id_, error_message(ErrorCode::InvalidJoin));
        co_await send_error(ErrorCode::InvalidJoin);
        co_return std::nullopt;
    }
    if (join->room_id != room_id_ || join->role != role_) {
        log_rejected(room_id_, "join room/role mismatch joined_room=" + sanitize_for_log(join->room_id) +
                                   " joined_role=" + std::string(wire_name(join->role)));
        co_await send_error(ErrorCode::JoinRoomRoleMismatch);
        co_return std::nullopt;
    }
    co_return std::move(*join);
}

asio::awaitable<bool> Session::admit(const Join& join) {
    phase_ = Phase::Relaying;  // from here on control frames count against the limits
    if (debug_enabled()) {
        log_line(kLevelDebug, "relay: join decoded room=" + room_id_ + " role=" +
                                  std::string(wire_name(role_)) + " conn=" + std::to_string(conn_id_) +
                                  " proof=" + (join.pairing_token_proof ? "present" : "absent") +
                                  " salt=" + (join.connection_salt ? "present" : "absent"));
    }
    JoinRequest request{
        .room_id = room_id_,
        .role = role_,
        .conn_id = conn_id_,
        .device_pubkey = join.device_pubkey,
        .pairing_token_proof = join.pairing_token_proof,
        .relay_admission = join.relay_admission,
        .connection_salt = join.connection_salt,
        .app_join_intent = join.app_join_intent,
        .outbound = std::move(*outbound_sender_),
        .signal = std::move(*signal_sender_),
    };
    outbound_sender_.reset();
    signal_sender_.reset();
    auto joined = join_room(*state_.rooms, std::move(request));
    if (!joined) {
        const RoomJoinError& error = joined.error();
        std::string text = error.text();
        log_rejected(room_id_, "room join failed: " + text);
        co_await send_error(error.code(), text);
        co_return false;
    }
    if (joined->took_over_app) {
        log_info("relay: app evicted previous connection room=" + room_id_ + " conn=" + std::to_string(conn_id_));
    }
    if (join.supports_join_accepted) {
        // Named, not a temporary: g++ 12 mishandles temporaries inside co_await.
        const OuterFrame accepted{JoinAccepted{}};
        if (!co_await send_frame(accepted, false)) {
            leave_room(*state_.rooms, room_id_, role_, conn_id_);
            log_rejected(room_id_, "failed to send join_accepted");
            co_return false;
        }
    }
    log_info("relay: " + std::string(wire_name(role_)) + " connected room=" + room_id_ +
             " conn=" + std::to_string(conn_id_));
    co_return true;
}

void Session::on_control(WsControlKind kind, std::size_t length) {
    (void)kind;
    if (phase_ == Phase::Joining) {
        // Only a binary join may open a session.
        join_saw_control_ = true;
        conn_.drop();
        return;
    }
    if (phase_ != Phase::Relaying || refusal_) return;
    last_seen_ = Clock::now();
    if (auto refusal = limiter_->check_control_message(length, last_seen_)) refuse(*refusal, length);
}

void Session::refuse(InboundRefusal refusal, std::size_t length) {
    refusal_ = PendingRefusal{refusal.code, refusal_log_line(refusal, role_, room_id_, conn_id_, length)};
    wake();
}

void Session::on_binary(std::span<const uint8_t> payload) {
    auto decoded = decode_frame(payload);
    if (!decoded) return;  // undecodable frames are dropped; they have used their tokens
    OuterFrame& frame = decoded.value();
    if (std::holds_alternative<Data>(frame) || std::holds_alternative<Ack>(frame)) {
        forward_frame(*state_.rooms, room_id_, role_, conn_id_, std::move(frame));
    } else if (std::holds_alternative<Ping>(frame)) {
        ++pongs_owed_;
        wake();
    }
}

asio::awaitable<void> Session::read_loop(std::shared_ptr<Session> self) {
    (void)self;
    for (;;) {
        WsMessage message = co_await conn_.receive();
        const bool finished = message.kind == WsMessageKind::End ||
                              message.kind == WsMessageKind::Closed ||
                              message.kind == WsMessageKind::Failed;
        if (phase_ != Phase::Relaying || refusal_) {
            // The session is ending: read only to notice when the peer is gone.
            if (finished) break;
            continue;
        }
        switch (message.kind) {
            case WsMessageKind::End:
                break;
            case WsMessageKind::Failed:
                log_warn("relay: websocket receive failed " + fields() + " error=" + message.detail);
                break;
            case WsMessageKind::Closed:
                log_info("relay: websocket close received " + fields() + " close=" + message.detail);
                break;
            case WsMessageKind::Text:
                last_seen_ = Clock::now();
                if (auto refusal = limiter_->check_text_message(message.payload.size(), last_seen_)) {
                    refuse(*refusal, message.payload.size());
                }
                break;
            case WsMessageKind::Binary:
                last_seen_ = Clock::now();
                if (auto refusal = limiter_->check_binary_message(message.payload.size(), last_seen_)) {
                    refuse(*refusal, message.payload.size());
                } else {
                    on_binary(message.payload);
                }
                break;
        }
        if (finished) break;
    }
    reader_done_ = true;
    if (phase_ == Phase::Ending) {
        linger_.cancel();  // nothing left to wait for
    } else {
        wake();
    }
}

asio::awaitable<void> Session::heartbeat_loop(std::shared_ptr<Session> self) {
    (void)self;
    while (phase_ == Phase::Relaying) {
        heartbeat_due_ = true;
        wake();
        heartbeat_.expires_after(kHeartbeatPeriod);
        auto [ec] = co_await heartbeat_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || phase_ != Phase::Relaying) break;
        // A write that a peer has not accepted for this long will not finish; nor
        // will the Close of an evicted peer that queues behind it.
        if (write_in_flight_ && Clock::now() - write_started_ > kWriteStallLimit) conn_.drop();
        if (!pending_signal_) pending_signal_ = signal_->try_take();
        if (write_in_flight_ && (pending_signal_ || signal_->finished())) conn_.drop();
    }
}

asio::awaitable<void> Session::relay_loop() {
    limiter_.emplace(state_.config->limits, Clock::now());
    last_seen_ = Clock::now();
    shuffle_state_ = conn_id_ * 0x9E3779B97F4A7C15ULL + 1;
    auto self = shared_from_this();
    asio::co_spawn(conn_.get_executor(), read_loop(self), asio::detached);
    asio::co_spawn(conn_.get_executor(), heartbeat_loop(self), asio::detached);

    enum Event : uint8_t { kSignal, kHeartbeat, kOutbound, kSocket };
    auto& signal = pending_signal_;
    auto& frame = pending_frame_;
    for (;;) {
        if (reader_done_) co_return;  // the reader wrote its line, if any

        // Gather what is ready now; peek without consuming so a pass handles one event.
        std::array<Event, 4> ready{};
        std::size_t count = 0;
        if (!frame) frame = outbound_->try_take();
        if (!signal) signal = signal_->try_take();
        // Frames queued before an eviction go out first: a replaced cli must see its
        // peer_left and a taken-over app its evicted frame. Then the eviction's Close
        // comes before the queue is found closed, which the same eviction causes. Once
        // a peer's slot is gone nothing more is queued for it, so this is bounded.
        if (frame || (outbound_->finished() && !signal)) ready[count++] = kOutbound;
        if ((signal || signal_->finished()) && !frame) ready[count++] = kSignal;
        if (heartbeat_due_) ready[count++] = kHeartbeat;
        if (refusal_ || pongs_owed_ > 0) ready[count++] = kSocket;

        if (count == 0) {
            wake_.expires_at(Instant::max());
            co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // When several are ready, take them in a random order.
        shuffle_state_ ^= shuffle_state_ << 13;
        shuffle_state_ ^= shuffle_state_ >> 7;
        shuffle_state_ ^= shuffle_state_ << 17;
        switch (ready[shuffle_state_ % count]) {
            case kSignal: {
                if (!signal) co_return;  // the registry let go of this peer
                auto reason = close_reason(*signal);
                log_warn("relay: closing evicted connection " + fields() + " reason=" + std::string(reason));
                write_in_flight_ = true;
                write_started_ = Clock::now();
                co_await conn_.send_close(kCloseTryAgainLater, reason);
                write_in_flight_ = false;
                co_return;
            }
            case kHeartbeat: {
                heartbeat_due_ = false;
                if (Clock::now() - last_seen_ > kHeartbeatTimeout) {
                    co_await send_error(ErrorCode::HeartbeatTimeout);
                    co_return;
                }
                write_in_flight_ = true;
                write_started_ = Clock::now();
                bool sent = co_await conn_.send_ping();
                write_in_flight_ = false;
                if (!sent) co_return;
                break;
            }
            case kOutbound: {
                if (!frame) {
                    log_warn("relay: outbound channel closed " + fields());
                    co_return;
                }
                OuterFrame next = std::move(*frame);
                frame.reset();
                if (!co_await send_frame(next, true)) {
                    log_warn("relay: websocket send failed " + fields());
                    co_return;
                }
                break;
            }
            case kSocket: {
                if (refusal_) {
                    co_await send_error(refusal_->code);
                    log_warn(refusal_->log_line);
                    co_return;
                }
                --pongs_owed_;
                const OuterFrame pong{Pong{}};
                co_await send_frame(pong, true);  // a lost pong is not fatal
                break;
            }
        }
    }
}

asio::awaitable<bool> Session::send_frame(const OuterFrame& frame, bool size_checked) {
    encode_buffer_.clear();
    encode_frame(frame, encode_buffer_);
    if (size_checked && encode_buffer_.size() > kMaxOutboundFrameBytes) {
        log_warn("relay: refusing oversized outbound frame bytes=" + std::to_string(encode_buffer_.size()));
        co_return false;
    }
    write_in_flight_ = true;
    write_started_ = Clock::now();
    bool sent = co_await conn_.send_binary(encode_buffer_);
    write_in_flight_ = false;
    if (encode_buffer_.capacity() > kRetainedEncodeBuffer) std::vector<uint8_t>().swap(encode_buffer_);
    co_return sent;
}

asio::awaitable<void> Session::send_error(ErrorCode code, std::string_view message) {
    const OuterFrame error{Error{std::string(message), code}};
    co_await send_frame(error, true);
}

void Session::end_transport() {
    phase_ = Phase::Ending;
    conn_.shutdown_send();
    if (reader_done_) {
        conn_.drop();
        return;
    }
    linger_.expires_after(kLingerAfterEnd);
    linger_.async_wait([self = shared_from_this()](boost::system::error_code) { self->conn_.drop(); });
}

}  // namespace

asio::awaitable<void> run_session(WsStream ws, RelayState state, std::string room_id, Role role,
                                  ConnectionGuard guard) {
    auto session = std::make_shared<Session>(std::move(ws), std::move(state), std::move(room_id), role,
                                             std::move(guard));
    co_await session->run();
}

}  // namespace brimwick

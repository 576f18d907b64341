// The relay session's object, shared by the files that implement it: session.cpp
// (its life: start, event sources, ending), session_inbound.cpp (what the peer sends:
// the join phase and relaying) and session_outbound.cpp (what goes to the peer); how
// a session ends is decided in session_ending.cpp.
// Nothing outside src/session/session*.cpp includes this; the interface is session.hpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log/log.hpp"
#include "protocol/error_messages.hpp"
#include "protocol/frame.hpp"
#include "admission/connection_limits.hpp"
#include "session/heartbeat_ring.hpp"
#include "session/inbound_limiter.hpp"
#include "session/outbox.hpp"
#include "session/readiness_wait.hpp"
#include "rooms/peer_channel.hpp"
#include "rooms/registry.hpp"
#include "session/session.hpp"
#include "session/session_ending.hpp"
#include "websocket/frame_reader.hpp"

namespace brimwick::session_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto kJoinTimeout = 10s;
inline constexpr auto kHeartbeatTimeout = 30s;
// A peer that has not taken a byte of what is waiting for it for this long is gone.
inline constexpr auto kWriteStallLimit = 30s;
inline constexpr std::size_t kMaxOutboundFrameBytes = 1048576;
// Largest message the transport accepts: one byte more than the largest binary frame
// a peer may send, so that "too large" is the relay's own decision.
inline constexpr std::size_t kMaxTransportMessageBytes = 1048577;
// Frames taken from the queue per write. What stays queued still counts against the
// peer's queue capacity, so a peer that stops reading is found slow by the registry
// instead of being buffered here without end.
inline constexpr std::size_t kFramesPerBatch = 64;
// One read takes at most this much; a connection gets a few reads per turn before
// the others on its thread get theirs.
inline constexpr std::size_t kReadChunkBytes = 64 * 1024;
inline constexpr int kReadsPerTurn = 4;
// Data and ack frames one turn hands to the registry before the rest of what was read
// waits for a later turn. A burst within the inbound limits could otherwise fill the
// partner's queue before the partner's session has had a turn to send any of it, and
// get a partner that reads evicted as slow. Kept well below the queue's capacity (and
// to half of a smaller one), so the partner's wake-up, posted by the first of these
// frames, runs before the sender forwards the next share.
inline constexpr std::size_t kForwardsPerTurn = 16;
// With several worker threads the partner's session may still not have run when the
// sender's next turn comes (its thread busy or descheduled). A sender that finds the
// partner's queue without room for another turn stops reading and looks again every
// poll, for at most the wait; a partner still that far behind then is slow: the sender
// no longer waits for it (until it catches up), and the first frame that does not fit
// evicts it as before. A slow peer never holds its partner back for longer.
inline constexpr auto kPartnerDrainPoll = 1ms;
inline constexpr auto kPartnerDrainWait = 100ms;
// Connections that have ended but still linger so that the peer can read their last
// frames. They no longer count against the admission limits, so this caps how many
// descriptors they may hold at once; past it an ended connection is closed at once.
inline constexpr uint32_t kMaxLingeringConnections = 1024;

// One of the lingering places above, given back when the socket is closed.
class LingerSlot {
public:
    LingerSlot() = default;
    LingerSlot(const LingerSlot&) = delete;
    LingerSlot& operator=(const LingerSlot&) = delete;
    ~LingerSlot() { release(); }
    bool try_take();
    void release();

private:
    bool held_ = false;
};

// Per worker thread: reads land here, and frames taken from a queue wait here to be
// written. A connection copies into storage of its own only an incomplete frame.
// Handlers never suspend, so a thread's buffers serve one connection at a time; each
// handler runs inside a Session::Turn, which leaves them (and the outbox's staging
// buffer) empty for the next connection.
struct ThreadBuffers {
    std::unique_ptr<uint8_t[]> read{new uint8_t[kReadChunkBytes]};
    std::vector<QueuedFrame> frames;
    // When each relayed frame staged by this turn arrived; it goes with the staged
    // bytes, to be counted once they are handed to the socket (see flush).
    std::vector<Instant> arrivals;
    // What `frames` held once written, for this thread's next forwards.
    QueuedFrameBuffers spare;
};

inline ThreadBuffers& thread_buffers() {
    thread_local ThreadBuffers buffers;
    return buffers;
}

// The heartbeat is not among them: it comes from the process's HeartbeatRing.
enum class TimerRole : uint8_t { JoinDeadline, Linger };

class Session : public std::enable_shared_from_this<Session>, public RingHook {
public:
    Session(tcp::socket socket, const SessionContext& context, std::string room_id, Role role,
            ConnectionGuard guard)
        : socket_(std::move(socket)),
          rooms_(context.rooms),
          heartbeats_(context.heartbeats),
          config_(context.config),
          room_id_(std::move(room_id)),
          role_(role),
          guard_(std::move(guard)),
          conn_id_(context.next_connection->fetch_add(1)),
          created_at_(Clock::now()),
          reader_(kMaxTransportMessageBytes) {}

    ~Session() {
        if (heartbeats_) heartbeats_->remove(*this);
    }

    void start(std::vector<uint8_t> early_bytes);
    tcp::socket::executor_type executor() { return socket_.get_executor(); }
    // The ring's visit, posted to the session's worker.
    void on_heartbeat();

private:
    // A handler's turn on the thread's shared buffers. What a turn stages for its peer
    // sits in a buffer every connection of the thread writes from, so it must leave
    // before another connection's handler runs. Every handler opens a Turn first; when
    // it closes, what the turn staged is written (a write that fails ends the session
    // with `if_unsent`), and debug builds check that nothing is left behind.
    class Turn {
    public:
        explicit Turn(Session& session, EndCause if_unsent = EndCause::WriteFailed);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        Session& session_;
        EndCause if_unsent_;
    };

    SessionIdentity identity() const { return {role_, room_id_, conn_id_}; }

    // ---- event sources; each handler opens a Turn
    std::pair<Sender<QueuedFrame>, Sender<EvictReason>> open_channels();
    void notify_from_channel();
    void arm_read();
    void arm_write();
    void read_soon();
    void on_read_ready(const boost::system::error_code& ec);
    void on_write_ready(const boost::system::error_code& ec);
    void arm_timer(TimerRole role, Clock::duration after);
    void stop_timer();
    void on_readable();
    void on_writable();
    void on_timer(TimerRole role);
    void on_join_deadline();
    void on_linger_over();
    void on_wake();
    void on_resume();
    void on_drain_check();
    void read_socket();
    void resume_reading();
    void pause_reading();
    void arm_drain_check();

    // ---- inbound
    std::size_t queue_capacity() const {
        return std::max<std::size_t>(config_->limits.outbound_channel_capacity, 1);
    }
    std::size_t forwards_per_turn() const {
        return std::max<std::size_t>(1, std::min(kForwardsPerTurn, queue_capacity() / 2));
    }
    // The partner's backlog from which it has no room for another turn of forwards.
    std::size_t congested_backlog() const { return queue_capacity() - forwards_per_turn(); }
    void consume(Instant now);
    void on_message(const ws::Message& message, Instant now);
    void on_join_phase_message(const ws::Message& message);
    void enter_room(const Join& join);
    void on_relay_message(const ws::Message& message, Instant now);
    void on_ending_phase_message(const ws::Message& message, Instant now);
    void on_binary(std::span<const uint8_t> payload, Instant now);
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
    void keep_staged_arrivals();
    void count_handed_off(Instant now);
    void settle_held_bytes();

    // ---- ending: every path calls finish, which alone acts on how the session ends
    void finish(const SessionEnd& end);
    void write_farewell(const Farewell& farewell);
    void linger(Clock::duration duration);
    void drop();
    void release_admission() { guard_.reset(); }

    WaitableSocket socket_;
    ReadinessWait<Session, &Session::on_read_ready> read_wait_{Readiness::Readable};
    // Made the first time the peer is slower than the relay's writes.
    std::unique_ptr<ReadinessWait<Session, &Session::on_write_ready>> write_wait_;
    // The join deadline and the linger; made when one of them starts, so that a joined
    // connection holds no timer (its heartbeat comes from the ring).
    std::unique_ptr<asio::steady_timer> timer_;
    std::unique_ptr<asio::steady_timer> drain_timer_;  // only once a partner was waited for
    // Only what a session uses of the shared state: it is kept for hours per connection.
    std::shared_ptr<RoomRegistry> rooms_;
    std::shared_ptr<HeartbeatRing> heartbeats_;
    std::shared_ptr<const RelayConfig> config_;
    std::string room_id_;
    Role role_;
    // Released when the session ends (see finish), not when the lingering
    // socket is closed: a connection that is over no longer counts against the limits.
    std::optional<ConnectionGuard> guard_;
    LingerSlot linger_slot_;
    uint64_t conn_id_;
    Instant created_at_;

    Receiver<QueuedFrame> outbound_;  // both empty until the join
    Receiver<EvictReason> signal_;
    std::atomic<bool> wake_posted_{false};

    ws::FrameReader reader_;
    JoinFragments join_fragments_;
    std::optional<InboundLimiter> limiter_;
    Outbox outbox_;
    // When the relayed frames whose bytes wait in the outbox's backlog arrived; at
    // most one batch, since no more are taken while a backlog waits.
    std::vector<Instant> unsent_arrivals_;
    // What this session last told its outbound queue it holds outside it (its unsent
    // output and unfinished input), which counts against the byte bounds.
    uint64_t reported_bytes_ = 0;
    // Forwards left in this turn, and whether the rest of the input waits for a
    // posted turn of its own (no read is armed meanwhile).
    std::size_t forwards_left_ = 0;
    bool reading_paused_ = false;
    bool partner_congested_ = false;
    bool partner_presumed_slow_ = false;  // it let a whole wait pass without catching up
    Instant congested_since_{};

    Phase phase_ = Phase::Joining;
    bool read_armed_ = false;
    bool write_armed_ = false;
    bool shutdown_pending_ = false;
    uint32_t timer_generation_ = 0;
    Instant last_seen_{};
};

}  // namespace brimwick::session_detail

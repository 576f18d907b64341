#include "session/session.hpp"

#include <sys/socket.h>

#include <cassert>
#include <cerrno>

#include <boost/asio/post.hpp>

#include "log/log.hpp"
#include "rooms/outbound_bytes.hpp"
#include "rooms/room_id.hpp"
#include "session/session_internal.hpp"
#include "websocket/frame_writer.hpp"

namespace brimwick {
namespace session_detail {

namespace {

std::atomic<uint32_t> lingering_connections{0};

uint64_t elapsed_ms(Instant since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A peer's two channels live and die together, so they share one allocation.
struct PeerChannels {
    PeerChannels(std::size_t capacity, const ChannelWaker& waker, ByteBounds<QueuedFrame> bounds)
        : outbound(capacity, waker, std::move(bounds)), signal(1, waker) {}
    ChannelState<QueuedFrame> outbound;
    ChannelState<EvictReason> signal;
};

}  // namespace

bool LingerSlot::try_take() {
    if (held_) return true;
    uint32_t now = lingering_connections.load(std::memory_order_relaxed);
    do {
        if (now >= kMaxLingeringConnections) return false;
    } while (!lingering_connections.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    held_ = true;
    return true;
}

void LingerSlot::release() {
    if (!held_) return;
    held_ = false;
    lingering_connections.fetch_sub(1, std::memory_order_relaxed);
}

std::pair<Sender<QueuedFrame>, Sender<EvictReason>> Session::open_channels() {
    const auto capacity = config_->limits.outbound_channel_capacity;
    // The registry's offers may run on other threads; they only flag this session and
    // post one wake-up to its worker while none is pending.
    ChannelWaker waker = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->notify_from_channel();
    };
    auto channels = std::make_shared<PeerChannels>(capacity == 0 ? 1 : capacity, waker,
                                                   outbound_byte_bounds(config_->limits, rooms_->held_bytes()));
    std::shared_ptr<ChannelState<QueuedFrame>> outbound(channels, &channels->outbound);
    std::shared_ptr<ChannelState<EvictReason>> signal(channels, &channels->signal);
    outbound_ = Receiver<QueuedFrame>(outbound);
    signal_ = Receiver<EvictReason>(signal);
    return {Sender<QueuedFrame>(std::move(outbound)), Sender<EvictReason>(std::move(signal))};
}

void Session::notify_from_channel() {
    if (wake_posted_.exchange(true)) return;
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->on_wake(); });
}

// Waits for readiness rather than reading into a buffer of the connection's own: an
// idle connection then holds no read buffer, and the read itself goes into the
// thread's buffer. Only after a read that drained the socket (see ReadinessWait); with
// input possibly left in it, read_soon instead.
void Session::arm_read() {
    if (read_armed_ || reading_paused_ || phase_ == Phase::Closed) return;
    read_armed_ = true;
    read_wait_.arm(socket_, shared_from_this());
}

// A read turn behind the handlers already queued, for input the socket may still hold.
void Session::read_soon() {
    if (reading_paused_ || phase_ == Phase::Closed) return;
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->on_readable(); });
}

// Only after a write the socket refused.
void Session::arm_write() {
    if (write_armed_ || phase_ == Phase::Closed) return;
    write_armed_ = true;
    if (!write_wait_) write_wait_ = std::make_unique<decltype(write_wait_)::element_type>(Readiness::Writable);
    write_wait_->arm(socket_, shared_from_this());
}

// The waits complete on the thread that runs the session's context: its only one.
void Session::on_read_ready(const boost::system::error_code& ec) {
    read_armed_ = false;
    if (ec || phase_ == Phase::Closed) return;
    on_readable();
}

void Session::on_write_ready(const boost::system::error_code& ec) {
    write_armed_ = false;
    if (ec || phase_ == Phase::Closed) return;
    on_writable();
}

void Session::arm_timer(TimerRole role, Clock::duration after) {
    const uint32_t generation = ++timer_generation_;
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    timer_->expires_after(after);
    timer_->async_wait([self = shared_from_this(), role, generation](boost::system::error_code ec) {
        // A wait that expired just as the timer was re-armed still completes: the
        // generation tells it apart from the current one.
        if (ec || generation != self->timer_generation_ || self->phase_ == Phase::Closed) return;
        self->on_timer(role);
    });
}

#ifndef NDEBUG
namespace {
// Handlers never nest: a nested turn would write the outer one's bytes half-way.
thread_local bool turn_open = false;
}  // namespace
#endif

Session::Turn::Turn(Session& session, EndCause if_unsent)
    : session_(session), if_unsent_(if_unsent) {
#ifndef NDEBUG
    assert(!turn_open);
    turn_open = true;
#endif
}

Session::Turn::~Turn() {
    if (!session_.flush()) session_.finish({.cause = if_unsent_});
#ifndef NDEBUG
    // While a backlog waits, bytes() is the connection's own; otherwise it is the
    // thread's staging buffer, which the write above must have emptied.
    assert(session_.behind() || session_.outgoing().empty());
    assert(thread_buffers().frames.empty());
    assert(thread_buffers().arrivals.empty());
    turn_open = false;
#endif
}

void Session::start(std::vector<uint8_t> early_bytes) {
    Turn turn(*this);
    if (!is_valid_room_id(room_id_)) {
        finish({.cause = EndCause::InvalidRoomId});
        return;
    }
    log_info("websocket upgraded " + session_fields(identity()));
    arm_timer(TimerRole::JoinDeadline, kJoinTimeout);
    forwards_left_ = forwards_per_turn();
    if (!early_bytes.empty()) {
        reader_.feed(early_bytes);
        consume(Clock::now());
    }
    if (reading_paused_) return;
    // The join is usually on its way already: read at once rather than wait for the
    // next readiness report, which comes only after every handler queued before it.
    read_socket();
}

void Session::on_readable() {
    Turn turn(*this);
    read_socket();
}

// Up to a few reads into the thread's buffer, each handled in full before the next.
// The OS's error becomes an error_code here, the edge where errno is still valid.
void Session::read_socket() {
    uint8_t* chunk = thread_buffers().read.get();
    const Instant now = Clock::now();
    const int fd = socket_.native_handle();
    forwards_left_ = forwards_per_turn();
    partner_congested_ = false;  // found afresh by this turn's forwards
    bool drained = false;
    for (int turn = 0; turn < kReadsPerTurn && phase_ != Phase::Closed; ++turn) {
        const ssize_t n = ::recv(fd, chunk, kReadChunkBytes, MSG_DONTWAIT);
        if (n > 0) {
            reader_.feed(std::span<uint8_t>(chunk, static_cast<std::size_t>(n)));
            consume(now);
            if (reading_paused_) break;
            // A short read took all there was: what comes next is a new edge.
            drained = static_cast<std::size_t>(n) < kReadChunkBytes;
            if (drained) break;
            continue;
        }
        if (n == 0) {
            finish({.cause = EndCause::PeerGone});
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            finish({.cause = EndCause::PeerGone,
                    .os_error = {errno, boost::system::system_category()}});
        }
        drained = true;
        break;
    }
    if (reading_paused_ || phase_ == Phase::Closed) return;
    if (drained) {
        arm_read();
    } else {
        read_soon();  // the turn's reads ran out with input left
    }
}

void Session::on_writable() {
    Turn turn(*this);
    if (!flush()) {
        finish({.cause = EndCause::WriteFailed});
        return;
    }
    if (!behind() && phase_ == Phase::Relaying) pump();
}

// What waits on the timer will find it gone or its generation passed.
void Session::stop_timer() {
    ++timer_generation_;
    timer_.reset();
}

void Session::on_timer(TimerRole role) {
    switch (role) {
        case TimerRole::JoinDeadline:
            on_join_deadline();
            return;
        case TimerRole::Linger:
            on_linger_over();
            return;
    }
}

void Session::on_join_deadline() {
    Turn turn(*this);
    if (phase_ == Phase::Joining) finish({.cause = EndCause::JoinTimeout});
}

void Session::on_heartbeat() {
    // A Ping that cannot be sent ends the session without a line of its own.
    Turn turn(*this, EndCause::PingUnsent);
    if (phase_ == Phase::Relaying) heartbeat_tick();
}

void Session::on_linger_over() {
    Turn turn(*this);
    finish({.cause = EndCause::LingerOver});
}

// The rest of a read whose turn ran out of forwards. Posted behind the wake-ups its
// forwards caused, so on one thread the partner has sent what it was given first;
// when the partner's queue is nearly full anyway, it waits for the partner instead.
void Session::pause_reading() {
    reading_paused_ = true;
    reader_.keep_input();  // it points into the thread's read buffer
    if (!partner_congested_) {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->on_resume(); });
        return;
    }
    congested_since_ = Clock::now();
    arm_drain_check();
}

// The timer is made on first use: most connections never wait for a partner, and an
// idle connection should not carry a second timer.
void Session::arm_drain_check() {
    if (!drain_timer_) drain_timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    drain_timer_->expires_after(kPartnerDrainPoll);
    drain_timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->on_drain_check();
    });
}

void Session::on_drain_check() {
    Turn turn(*this);
    if (phase_ == Phase::Closed) return;
    const bool caught_up = partner_backlog(*rooms_, room_id_, role_, conn_id_) < congested_backlog();
    if (!caught_up && phase_ == Phase::Relaying) {
        if (Clock::now() - congested_since_ < kPartnerDrainWait) {
            arm_drain_check();
            return;
        }
        partner_presumed_slow_ = true;
    }
    resume_reading();
}

void Session::on_resume() {
    Turn turn(*this);
    resume_reading();
}

void Session::resume_reading() {
    reading_paused_ = false;
    partner_congested_ = false;
    if (phase_ == Phase::Closed) return;
    forwards_left_ = forwards_per_turn();
    consume(Clock::now());
    // With the input used up, reading goes on behind the other connections' turns.
    // The socket may have more than a paused turn left in it: no edge will say so.
    read_soon();
}

void Session::on_wake() {
    Turn turn(*this);
    wake_posted_ = false;
    if (phase_ == Phase::Relaying) pump();
}

// ---------------------------------------------------------------- ending

// The one way a session ends; plan_ending decides what it entails, this acts on it.
// Whatever the path, the order is the same: the line that says why, the last frame for
// the peer, then for a joined session its channels, the transport, the registry, the
// disconnected line and last its admission slot. A session already closed has ended.
void Session::finish(const SessionEnd& end) {
    if (phase_ == Phase::Closed) return;
    const bool joined = phase_ == Phase::Relaying;
    const EndingPlan plan = plan_ending(end, phase_, identity());
    count_ending(end);
    if (plan.leave_room_first) leave_room(*rooms_, room_id_, role_, conn_id_);
    if (!plan.level.empty()) log_line(plan.level, plan.line);
    write_farewell(plan.farewell);
    if (joined) {
        heartbeats_->remove(*this);
        signal_.close();
        outbound_.close();
    }
    switch (plan.departure) {
        case Departure::Linger:
            linger(plan.linger);
            break;
        case Departure::SendThenDrop:
            flush();
            drop();
            break;
        case Departure::Drop:
            drop();
            break;
    }
    if (!joined) return;
    leave_room(*rooms_, room_id_, role_, conn_id_);
    log_info(disconnected_line(identity(), elapsed_ms(created_at_)));
    release_admission();
}

void Session::write_farewell(const Farewell& farewell) {
    switch (farewell.kind) {
        case Farewell::Kind::None:
            return;
        case Farewell::Kind::ErrorFrame:
            append_error(farewell.error, farewell.text);
            return;
        case Farewell::Kind::Close:
        case Farewell::Kind::CloseAnswer:
            ws::append_close(outgoing(), farewell.close_code, farewell.text);
            return;
    }
}

// Stops sending once what is written has gone (the peer then sees the end of the
// stream), keeps reading to notice the peer leaving, and closes the socket when it
// does or when `duration` is over.
// The connection no longer counts against the admission limits while it lingers; a
// joined session gives its slot back in finish, after its disconnected line.
// When too many connections linger already, what this turn wrote is sent and the
// socket closed at once.
void Session::linger(Clock::duration duration) {
    if (phase_ == Phase::Closed) return;
    const bool joined = phase_ == Phase::Relaying;
    if (!linger_slot_.try_take()) {
        flush();
        drop();
        return;
    }
    phase_ = Phase::Ending;
    if (!joined) release_admission();
    arm_timer(TimerRole::Linger, duration);
    shutdown_pending_ = true;  // done by the write that ends this turn
    // Reads go on, to see the peer's close; the turn that ends here may have left
    // input in the socket.
    read_soon();
}

// Closes the socket at once. Before the join this is the end of the session; finish
// releases a joined session's admission itself, after its line.
void Session::drop() {
    if (phase_ == Phase::Closed) return;
    if (phase_ != Phase::Relaying) release_admission();
    phase_ = Phase::Closed;
    linger_slot_.release();
    stop_timer();
    if (drain_timer_) drain_timer_->cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    outbox_.discard();
    signal_.close();
    outbound_.close();
    settle_held_bytes();
}

}  // namespace session_detail

void apply_socket_options(boost::asio::ip::tcp::socket& socket, const NetworkConfig& network) {
    if (!network.tcp_nodelay) return;
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

void tick_heartbeats(HeartbeatRing& ring) {
    using session_detail::Session;
    // Posted once the ring's lock is released: the session's worker may run the visit
    // at once.
    thread_local std::vector<std::shared_ptr<Session>> due;
    ring.advance([](RingHook& member) {
        // A session whose last owner is gone is being destroyed; it leaves the ring as
        // soon as this lock is released.
        if (auto session = static_cast<Session&>(member).weak_from_this().lock()) due.push_back(std::move(session));
    });
    for (auto& session : due) {
        auto executor = session->executor();
        boost::asio::post(executor, [session = std::move(session)] { session->on_heartbeat(); });
    }
    due.clear();
}

void start_session(boost::asio::ip::tcp::socket socket, std::vector<uint8_t> early_bytes, SessionContext context,
                   std::string room_id, Role role, ConnectionGuard guard) {
    using session_detail::Session;
    apply_socket_options(socket, context.config->network);
    auto session = std::make_shared<Session>(std::move(socket), context, std::move(room_id), role,
                                             std::move(guard));
    // Everything a session does runs on its worker, the start included.
    auto executor = session->executor();
    boost::asio::post(executor, [session = std::move(session), early = std::move(early_bytes)]() mutable {
        session->start(std::move(early));
    });
}

}  // namespace brimwick

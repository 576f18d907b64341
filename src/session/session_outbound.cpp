#include "session/session_internal.hpp"

#include "log/log.hpp"
#include "protocol/codec.hpp"
#include "session/forward_delay.hpp"
#include "websocket/frame_writer.hpp"

namespace brimwick::session_detail {

namespace {

// No frame the relay sends, its own or one it passes on, may exceed what a peer accepts.
bool within_outbound_limit(std::size_t size) {
    if (size <= kMaxOutboundFrameBytes) return true;
    log_warn("relay: refusing oversized outbound frame bytes=" + std::to_string(size));
    return false;
}

// A queued frame is already encoded: it goes out behind its header in one copy.
bool append_queued(std::vector<uint8_t>& out, const QueuedFrame& frame) {
    if (!within_outbound_limit(frame.bytes.size())) return false;
    ws::append_frame_header(out, ws::Opcode::Binary, frame.bytes.size());
    out.insert(out.end(), frame.bytes.begin(), frame.bytes.end());
    return true;
}

}  // namespace

bool Session::append_frame(const OuterFrame& frame, bool size_checked) {
    const std::size_t size = encoded_size(frame);
    if (size_checked && !within_outbound_limit(size)) return false;
    auto& out = outgoing();
    ws::append_frame_header(out, ws::Opcode::Binary, size);
    encode_frame(frame, size, out);
    return true;
}

void Session::append_error(ErrorCode code, std::string_view message) {
    append_frame(OuterFrame{Error{std::string(message), code}}, true);
}

// Moves what the registry queued for the peer onto the wire, a batch per write, for
// as long as the socket keeps up; then acts on an eviction signal or a closed queue.
void Session::pump() {
    auto& frames = thread_buffers().frames;
    auto& arrivals = thread_buffers().arrivals;
    while (phase_ == Phase::Relaying && !behind()) {
        reported_bytes_ += outbound_.take_batch(frames, kFramesPerBatch, &arrivals);  // both empty between uses
        if (frames.empty()) break;
        for (const auto& frame : frames) {
            if (!append_queued(outgoing(), frame)) {
                frames.clear();
                arrivals.clear();
                finish({.cause = EndCause::OversizedOutbound});
                return;
            }
        }
        thread_buffers().spare.recycle(frames);
        if (!flush()) {
            finish({.cause = EndCause::WriteFailed});
            return;
        }
    }
    if (phase_ != Phase::Relaying) return;

    if (auto reason = signal_.try_take()) {
        if (*reason == EvictReason::SlowConsumer) {
            // What still waits for a slow consumer is lost: writing it behind a socket
            // that is not taking bytes would only hold it twice over until the end.
            outbound_.close();
        } else {
            // A displaced peer's frames go out before its Close, even behind a slow
            // socket: a replaced cli must see its peer_left and a taken-over app its
            // evicted frame. The registry has let go of this peer, so nothing more is
            // queued and this is bounded by the queue's bounds.
            reported_bytes_ += outbound_.take_batch(frames, outbound_.backlog());
            for (const auto& frame : frames) append_queued(outgoing(), frame);
            thread_buffers().spare.recycle(frames);
        }
        finish({.cause = EndCause::Evicted, .evicted = *reason});
        return;
    }
    if (outbound_.finished()) {
        finish({.cause = EndCause::OutboundClosed});
        return;
    }
    if (signal_.finished()) finish({.cause = EndCause::Released});
}

// Writes what this turn produced; what the socket does not take waits for it to be
// writable. False when the connection has failed. An ending connection stops sending
// once everything is written.
bool Session::flush() {
    auto& staged_arrivals = thread_buffers().arrivals;
    if (phase_ == Phase::Closed) {
        outbox_.discard();
        staged_arrivals.clear();
        settle_held_bytes();
        return false;
    }
    if (write_armed_) {
        // What was staged joined the backlog, which goes when the socket is writable.
        keep_staged_arrivals();
        settle_held_bytes();
        return true;
    }
    // Most turns end with nothing to write (a sender's read turn, a write turn that just
    // sent): they need neither a send nor the clock.
    SendOutcome outcome = SendOutcome::Done;
    if (behind() || !outgoing().empty()) {
        const Instant now = Clock::now();
        outcome = outbox_.send(socket_.native_handle(), now);
        if (outcome == SendOutcome::Done) count_handed_off(now);
    }
    settle_held_bytes();
    switch (outcome) {
        case SendOutcome::Failed:
            staged_arrivals.clear();
            return false;
        case SendOutcome::Blocked:
            keep_staged_arrivals();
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

// The staged bytes are in the backlog now; their frames' arrivals wait with them.
void Session::keep_staged_arrivals() {
    auto& staged_arrivals = thread_buffers().arrivals;
    unsent_arrivals_.insert(unsent_arrivals_.end(), staged_arrivals.begin(), staged_arrivals.end());
    staged_arrivals.clear();
}

// Everything written is with the socket now: the relayed frames among it, staged by
// this turn or waiting in the backlog, have been handed on.
void Session::count_handed_off(Instant now) {
    auto& staged_arrivals = thread_buffers().arrivals;
    if (!unsent_arrivals_.empty()) {
        record_forward_delays(unsent_arrivals_, now);
        std::vector<Instant>().swap(unsent_arrivals_);
    }
    if (!staged_arrivals.empty()) {
        record_forward_delays(staged_arrivals, now);
        staged_arrivals.clear();
    }
}

// Tells the outbound queue what this connection holds besides it: its unsent output
// and what it keeps of unfinished input. Called after every write, so once per
// batch; the shared total is touched only when the figure changed.
void Session::settle_held_bytes() {
    const uint64_t held = phase_ == Phase::Closed ? 0 : outbox_.backlog_bytes() + reader_.held_bytes();
    if (held == reported_bytes_) return;
    reported_bytes_ = held;
    outbound_.set_outside_bytes(held);
}

}  // namespace brimwick::session_detail

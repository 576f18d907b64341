#include "session/session_internal.hpp"

#include "log/log.hpp"
#include "protocol/codec.hpp"
#include "protocol/relay_in_place.hpp"
#include "log/log_sanitize.hpp"
#include "websocket/frame_writer.hpp"

namespace brimwick::session_detail {

void Session::consume(Instant now) {
    for (;;) {
        if ((forwards_left_ == 0 || partner_congested_) && phase_ == Phase::Relaying && reader_.has_input()) {
            pause_reading();
            return;
        }
        auto next = reader_.next();
        if (!next) {
            const ws::Violation& violation = next.error();
            finish({.cause = EndCause::ProtocolViolation,
                    .close_code = violation.close_code,
                    .text = std::string(violation.what)});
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
            on_ending_phase_message(message, now);
            break;
        case Phase::Closed:
            break;
    }
}

void Session::on_join_phase_message(const ws::Message& message) {
    switch (message.kind) {
        case ws::MessageKind::Close:
            finish({.cause = EndCause::PeerClosed,
                    .close_code = message.close_code,
                    .text = std::string(message.close_reason)});
            return;
        case ws::MessageKind::Fragment:
            if (message.fragment_of == ws::MessageKind::Binary) {
                if (!count_join_fragment(join_fragments_, message.payload.size())) {
                    finish({.cause = EndCause::JoinTooLarge});
                }
                return;
            }
            [[fallthrough]];  // a text join is refused as soon as it starts
        case ws::MessageKind::Ping:
        case ws::MessageKind::Pong:
        case ws::MessageKind::Text:
            finish({.cause = EndCause::NotAJoin});
            return;
        case ws::MessageKind::Binary:
            break;
    }
    if (message.payload.size() > config_->limits.max_binary_frame_bytes) {
        finish({.cause = EndCause::JoinTooLarge});
        return;
    }
    auto decoded = decode_frame(message.payload);
    const Join* join = decoded ? std::get_if<Join>(&decoded.value()) : nullptr;
    if (join == nullptr) {
        finish({.cause = EndCause::InvalidJoin});
        return;
    }
    if (join->room_id != room_id_ || join->role != role_) {
        // The room it names is the peer's own text: escaped before it reaches the log.
        finish({.cause = EndCause::JoinMismatch,
                .text = "joined_room=" + sanitize_for_log(join->room_id) +
                        " joined_role=" + std::string(wire_name(join->role))});
        return;
    }
    enter_room(*join);
}

void Session::enter_room(const Join& join) {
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
        finish({.cause = EndCause::JoinRefused, .error = error.code(), .text = error.text()});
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
            finish({.cause = EndCause::JoinAcceptedUnsent});
            return;
        }
    }
    log_info("relay: " + std::string(wire_name(role_)) + " connected room=" + room_id_ +
             " conn=" + std::to_string(conn_id_));

    phase_ = Phase::Relaying;
    const Instant now = Clock::now();
    limiter_.emplace(config_->limits, now);
    last_seen_ = now;
    stop_timer();  // the join deadline is over
    heartbeat_tick();  // the first tick comes at once, the next a period later
    if (phase_ == Phase::Relaying) heartbeats_->enlist(*this);
    if (phase_ == Phase::Relaying) pump();
}

void Session::on_relay_message(const ws::Message& message, Instant now) {
    const std::size_t length = message.payload.size();
    switch (message.kind) {
        case ws::MessageKind::Close:
            finish({.cause = EndCause::PeerClosed,
                    .close_code = message.close_code,
                    .text = std::string(message.close_reason)});
            return;
        case ws::MessageKind::Ping:
        case ws::MessageKind::Pong:
            last_seen_ = now;
            if (auto refusal = limiter_->check_control_message(length, now)) {
                refuse(*refusal, length);
                return;
            }
            // Answered even behind a backlog, queued after it: a keep-alive that goes
            // unanswered while a large transfer drains would make the peer give up on
            // a healthy connection. Each Ping costs the peer an inbound token, and a
            // peer that takes nothing is ended by the write-stall rule.
            if (message.kind == ws::MessageKind::Ping) ws::append_frame(outgoing(), ws::Opcode::Pong, message.payload);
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
            on_binary(message.payload, now);
            return;
        case ws::MessageKind::Fragment: {
            auto refusal = message.fragment_of == ws::MessageKind::Text ? limiter_->check_text_fragment(length, now)
                                                                         : limiter_->check_binary_fragment(length, now);
            if (refusal) refuse(*refusal, length);
            return;
        }
    }
}

void Session::on_binary(std::span<const uint8_t> payload, Instant now) {
    // Where the partner's queue stands after a forward decides whether this sender
    // waits for it (see kPartnerDrainWait).
    auto forwarded = [this](std::size_t waiting) {
        if (forwards_left_ > 0) --forwards_left_;
        if (waiting < congested_backlog()) {
            partner_presumed_slow_ = false;
        } else if (!partner_presumed_slow_) {
            partner_congested_ = true;
        }
    };
    // A frame already in the form the relay writes goes on as it came: the partner gets
    // the same bytes re-encoding would give it, for one copy and no decoding.
    if (const auto in_place = check_relay_frame_in_place(payload)) {
        forwarded(forward_frame(*rooms_, room_id_, role_, conn_id_,
                                RelayedFrame{.encoded = thread_buffers().spare.copy(payload),
                                             .is_data = in_place->is_data,
                                             .ciphertext_bytes = in_place->ciphertext_bytes},
                                now));
        return;
    }
    auto decoded = decode_frame(payload);
    if (!decoded) return;  // undecodable frames are dropped; they have used their tokens
    const OuterFrame& frame = decoded.value();
    if (std::holds_alternative<Data>(frame) || std::holds_alternative<Ack>(frame)) {
        forwarded(forward_frame(*rooms_, room_id_, role_, conn_id_, frame, now));
    } else if (std::holds_alternative<Ping>(frame)) {
        append_frame(OuterFrame{Pong{}}, true);  // like a Pong, answered behind any backlog
    }
}

// Read only to notice the peer going: its Close answers ours, or ends it. A peer that
// floods meanwhile is not read for the rest of the linger: what was written to it goes,
// and the socket is closed at once.
void Session::on_ending_phase_message(const ws::Message& message, Instant now) {
    if (message.kind == ws::MessageKind::Close) {
        finish({.cause = EndCause::PeerClosed});
    } else if (!charge_while_ending(limiter_ ? &*limiter_ : nullptr, join_fragments_,
                                    message.kind == ws::MessageKind::Fragment, message.payload.size(), now)) {
        finish({.cause = EndCause::FloodWhileEnding});
    }
}

void Session::refuse(const InboundRefusal& refusal, std::size_t length) {
    finish({.cause = EndCause::InboundRefused,
            .error = refusal.code,
            .text = refusal_log_line(refusal, role_, room_id_, conn_id_, length),
            .refused = refusal.kind});
}

void Session::heartbeat_tick() {
    const Instant now = Clock::now();
    // Bytes the peer has not taken for this long will not be taken; the Ping below
    // would only queue behind them.
    if (behind() && now - outbox_.last_progress() > kWriteStallLimit) {
        finish({.cause = EndCause::WriteFailed});
        return;
    }
    if (now - last_seen_ > kHeartbeatTimeout) {
        finish({.cause = EndCause::HeartbeatTimeout});
        return;
    }
    // An idle peer's queue holds no storage after one period; a busy one's storage is
    // made again at most once a period.
    outbound_.release_idle_storage();
    ws::append_frame_header(outgoing(), ws::Opcode::Ping, 0);
}

}  // namespace brimwick::session_detail

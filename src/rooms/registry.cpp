// The registry's small pieces: join refusal texts, the read-only admission check and
// the relayed totals.
// Joins, leaves and forwarding live in registry_ops.cpp; expiry and the census in
// registry_expiry.cpp.
#include <mutex>

#include "protocol/error_messages.hpp"
#include "rooms/registry_internal.hpp"

namespace brimwick {

// Sets the limit on the held-bytes account that the default member initialiser has already made,
// so every outbound queue sharing held_bytes_ is bound by it.
RoomRegistry::RoomRegistry(uint64_t held_bytes_limit) { held_bytes_->limit = held_bytes_limit; }

std::string RoomJoinError::text() const {
    // The missing peer's role is part of the text; the others are fixed per code.
    if (kind == Kind::PeerNotRegistered) return std::string(wire_name(role)) + " not registered";
    // Every other kind sends the fixed message of its code, so these texts change only through
    // error_message.
    return std::string(error_message(code()));
}

ErrorCode RoomJoinError::code() const {
    switch (kind) {
        case Kind::PeerNotRegistered: return ErrorCode::PeerNotRegistered;
        case Kind::AdmissionRejected: return ErrorCode::AdmissionRejected;
        case Kind::NotificationUndeliverable: return ErrorCode::JoinNotificationFailed;
        case Kind::AppSessionTaken: return ErrorCode::AppSessionTaken;
    }
    // Reached only for a Kind value outside the four named ones; such a value reads as an
    // admission refusal.
    return ErrorCode::AdmissionRejected;
}

AdmissionCheck check_room_admission(const RoomRegistry& registry, std::string_view room_id,
                                    const Bytes32& relay_admission) {
    const HashedKey key = hashed_key(room_id);
    const auto& shard = RegistryAccess::rooms(registry).shard_for(key);
    // The shard lock is held from the lookup through the comparison, so a cli join that stores the
    // room's first admission value cannot land in between.
    std::lock_guard lock(shard.lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return AdmissionCheck::RoomNotFound;
    const auto& stored = it->second.relay_admission;
    // A room whose cli joined without an admission value reports RoomUnprotected rather than Ok,
    // leaving the caller to decide what an open room means.
    if (!stored) return AdmissionCheck::RoomUnprotected;
    return admission_values_equal(*stored, relay_admission) ? AdmissionCheck::Ok
                                                            : AdmissionCheck::Unauthorized;
}

}  // namespace brimwick

namespace brimwick {

RelayedTotals relayed_totals(const RoomRegistry& registry) {
    using R = RoomRegistry;
    // Each call sums the per-thread tallies afresh, so the totals here and in join_totals are
    // separate reads that need not agree at one instant.
    const auto sum = RegistryAccess::tallies(registry);
    return RelayedTotals{
        .data_cli_to_app = sum[R::kDataCliToApp],
        .data_app_to_cli = sum[R::kDataAppToCli],
        .ack_cli_to_app = sum[R::kAckCliToApp],
        .ack_app_to_cli = sum[R::kAckAppToCli],
        .payload_bytes_cli_to_app = sum[R::kPayloadBytesCliToApp],
        .payload_bytes_app_to_cli = sum[R::kPayloadBytesAppToCli],
    };
}

JoinTotals join_totals(const RoomRegistry& registry) {
    using R = RoomRegistry;
    const auto sum = RegistryAccess::tallies(registry);
    // Each role's six outcomes form a block starting at kCliJoins or kAppJoins. With kCliJoins at
    // 7 and six outcomes per role, the app's replaced_older tally is index 13 + 5 = 18.
    const auto per_role = [&sum](size_t first) {
        return JoinTotals::PerRole{
            .accepted = sum[first + R::kJoinAccepted],
            .peer_not_registered = sum[first + R::kJoinPeerNotRegistered],
            .admission_rejected = sum[first + R::kJoinAdmissionRejected],
            .notification_undeliverable = sum[first + R::kJoinNotificationUndeliverable],
            .app_session_taken = sum[first + R::kJoinAppSessionTaken],
            .replaced_older = sum[first + R::kJoinReplacedOlder],
        };
    };
    // app_taken_over is its own tally, but each takeover is also counted in app.replaced_older, so
    // summing the two counts it twice.
    return JoinTotals{.cli = per_role(R::kCliJoins), .app = per_role(R::kAppJoins), .app_taken_over = sum[R::kAppTakenOver]};
}

}  // namespace brimwick

// What sessions do to the registry: join, leave and forward. Each call holds the write
// lock of its room's shard from the lookup to its last change, so what it checked (a
// slot's conn_id, the admission value) is still true when it acts; the warning lines
// are written under it too, in the order of events. Removing a room that has emptied
// is a step of its own under a second hold of the lock (see join_room and leave_room).
#include <mutex>
#include <string>
#include <variant>

#include "log/log.hpp"
#include "rooms/registry_internal.hpp"

namespace brimwick {
namespace {

// Takes the shard's lock afresh and removes the room only if nobody is in it now: a
// peer that joined while the lock was free keeps its room.
template <typename Shard>
void remove_if_empty(Shard& shard, const HashedKey& key) {
    std::lock_guard lock(shard.lock);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end() && !it->second.cli && !it->second.app) shard.entries.erase(it);
}

void count_relayed(RoomRegistry& registry, Role from, bool is_data, uint64_t payload_bytes) {
    using R = RoomRegistry;
    const bool from_cli = from == Role::Cli;
    if (is_data) {
        RegistryAccess::count(registry, from_cli ? R::kDataCliToApp : R::kDataAppToCli);
        RegistryAccess::count(registry, from_cli ? R::kPayloadBytesCliToApp : R::kPayloadBytesAppToCli,
                                      payload_bytes);
    } else {
        RegistryAccess::count(registry, from_cli ? R::kAckCliToApp : R::kAckAppToCli);
    }
}

size_t join_tally(Role role, RoomRegistry::JoinCount count) {
    const size_t first = role == Role::Cli ? RoomRegistry::kCliJoins : RoomRegistry::kAppJoins;
    return first + static_cast<size_t>(count);
}

RoomRegistry::JoinCount join_refusal_count(RoomJoinError::Kind kind) {
    switch (kind) {
        case RoomJoinError::Kind::PeerNotRegistered: return RoomRegistry::kJoinPeerNotRegistered;
        case RoomJoinError::Kind::AdmissionRejected: return RoomRegistry::kJoinAdmissionRejected;
        case RoomJoinError::Kind::NotificationUndeliverable: return RoomRegistry::kJoinNotificationUndeliverable;
        case RoomJoinError::Kind::AppSessionTaken: return RoomRegistry::kJoinAppSessionTaken;
    }
    return RoomRegistry::kJoinAdmissionRejected;
}

// Roles in the registry's warning lines are capitalised.
std::string_view line_role(Role role) { return role == Role::Cli ? "Cli" : "App"; }

std::optional<PeerSlot>& slot_of(Room& room, Role role) {
    return role == Role::Cli ? room.cli : room.app;
}

const std::optional<PeerSlot>& slot_of(const Room& room, Role role) {
    return role == Role::Cli ? room.cli : room.app;
}

void warn_control_frame_dropped(std::string_view kind, std::string_view recipient,
                                std::string_view room_id, OfferResult reason) {
    std::string line = "relay control frame ";
    line += kind;
    line += " to ";
    line += recipient;
    line += " dropped room=";
    line += room_id;
    line += " reason=";
    line += offer_failure_text(reason);
    log_warn_untimed(line);
}

// Counts, logs, signals and removes a peer that could not take a frame it had to get.
// The caller holds the shard's write lock and `slot` holds the peer to evict.
void evict_slow_consumer(RoomRegistry& registry, std::string_view room_id,
                         std::optional<PeerSlot>& slot, Role role, OfferResult reason,
                         uint64_t discarded_bytes) {
    RelayCounters& counters = RegistryAccess::counters(registry);
    const uint64_t total =
        counters.slow_consumer_evictions_total.fetch_add(1, std::memory_order_relaxed) + 1;
    (role == Role::Cli ? counters.slow_consumer_evictions_cli : counters.slow_consumer_evictions_app)
        .fetch_add(1, std::memory_order_relaxed);
    counters.slow_consumer_discarded_bytes.fetch_add(discarded_bytes, std::memory_order_relaxed);

    std::string line = "slow consumer eviction room=";
    line += room_id;
    line += " role=";
    line += line_role(role);
    line += " reason=";
    line += offer_failure_text(reason);
    line += " discarded_frame_bytes=";
    line += std::to_string(discarded_bytes);
    line += " evictions_total=";
    line += std::to_string(total);
    log_warn_untimed(line);

    if (slot->signal) (void)slot->signal->offer(EvictReason::SlowConsumer);
    // Dropping the slot drops the registry's senders: once the peer's session has
    // read what is already queued, it finds both channels closed.
    slot.reset();
}

void raise_high_water(std::atomic<uint64_t>& high_water, uint64_t backlog) {
    uint64_t seen = high_water.load(std::memory_order_relaxed);
    while (seen < backlog &&
           !high_water.compare_exchange_weak(seen, backlog, std::memory_order_relaxed)) {
    }
}

PeerJoined describe(Role role, const PeerSlot& peer) {
    return PeerJoined{.role = role,
                      .device_pubkey = peer.device_pubkey,
                      .pairing_token_proof = peer.pairing_token_proof,
                      .connection_salt = peer.connection_salt};
}

void offer_signal(const PeerSlot& peer, EvictReason reason) {
    if (peer.signal) (void)peer.signal->offer(EvictReason{reason});
}

// Tells an occupant displaced by a join of its own role what it must hear, then signals
// it to close. The caller drops the slot afterwards.
void notify_displaced(std::string_view room_id, Role role, const PeerSlot& former,
                      bool same_device_resume, bool& took_over_app) {
    if (role == Role::Cli) {
        if (auto r = former.outbound.offer(queued_frame(PeerLeft{.role = Role::Cli})); r != OfferResult::Accepted) {
            warn_control_frame_dropped("PeerLeft", "old cli", room_id, r);
        }
        offer_signal(former, EvictReason::Replaced);
    } else if (same_device_resume) {
        offer_signal(former, EvictReason::Replaced);
    } else {
        if (auto r = former.outbound.offer(queued_frame(Evicted{})); r != OfferResult::Accepted) {
            warn_control_frame_dropped("Evicted", "old app", room_id, r);
        }
        offer_signal(former, EvictReason::TakenOver);
        took_over_app = true;
    }
}

// The join itself; join_room counts its outcome.
Result<JoinOutcome, RoomJoinError> place_peer(RoomRegistry& registry, JoinRequest request, Instant now) {
    const HashedKey key = hashed_key(request.room_id);
    auto& shard = RegistryAccess::rooms(registry).shard_for(key);
    std::unique_lock lock(shard.lock);

    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) {
        it = shard.entries.try_emplace(request.room_id).first;
        it->second.updated_at = now;
    }
    Room& room = it->second;
    const Role role = request.role;

    // An app needs its cli. A room this call created must not remain; the removal is
    // its own step, so it looks the room up afresh and leaves it to whoever joined it
    // while the lock was free.
    if (role == Role::App && !room.cli) {
        lock.unlock();
        remove_if_empty(shard, key);
        return unexpected(
            RoomJoinError{.kind = RoomJoinError::Kind::PeerNotRegistered, .role = Role::Cli});
    }

    if (room.relay_admission &&
        !(request.relay_admission &&
          admission_values_equal(*room.relay_admission, *request.relay_admission))) {
        return unexpected(RoomJoinError{.kind = RoomJoinError::Kind::AdmissionRejected});
    }

    bool same_device_resume = false;
    if (role == Role::App && request.app_join_intent == AppJoinIntent::Resume && room.app) {
        if (room.app->device_pubkey != request.device_pubkey) {
            return unexpected(RoomJoinError{.kind = RoomJoinError::Kind::AppSessionTaken});
        }
        same_device_resume = true;
    }

    room.updated_at = now;
    if (role == Role::Cli && !room.relay_admission) room.relay_admission = request.relay_admission;

    const uint64_t conn_id = request.conn_id;
    std::optional<PeerSlot>& own = slot_of(room, role);
    std::optional<PeerSlot> former = std::exchange(
        own, PeerSlot{.device_pubkey = request.device_pubkey,
                      .conn_id = conn_id,
                      .signal = std::move(request.signal),
                      .outbound = std::move(request.outbound),
                      .pairing_token_proof = request.pairing_token_proof,
                      .connection_salt = request.connection_salt});

    JoinOutcome outcome;
    if (former) {
        notify_displaced(key.text, role, *former, same_device_resume, outcome.took_over_app);
        former.reset();
        RegistryAccess::count(registry, join_tally(role, RoomRegistry::kJoinReplacedOlder));
        if (outcome.took_over_app) RegistryAccess::count(registry, RoomRegistry::kAppTakenOver);
    }

    const Role peer_role = other_role(role);
    std::optional<PeerSlot>& other = slot_of(room, peer_role);
    if (!other) return outcome;

    // The peer that was there first hears about the newcomer first.
    if (auto r = other->outbound.offer(queued_frame(describe(role, *own))); r != OfferResult::Accepted) {
        warn_control_frame_dropped("PeerJoined", "present peer", key.text, r);
        evict_slow_consumer(registry, key.text, other, peer_role, r, 0);
        (void)own->outbound.offer(queued_frame(PeerLeft{.role = peer_role}));
        return outcome;
    }
    if (auto r = own->outbound.offer(queued_frame(describe(peer_role, *other))); r != OfferResult::Accepted) {
        warn_control_frame_dropped("PeerJoined", "newcomer", key.text, r);
        if (own && own->conn_id == conn_id) own.reset();
        (void)other->outbound.offer(queued_frame(PeerLeft{.role = role}));
        return unexpected(RoomJoinError{.kind = RoomJoinError::Kind::NotificationUndeliverable});
    }
    return outcome;
}

}  // namespace

Result<JoinOutcome, RoomJoinError> join_room(RoomRegistry& registry, JoinRequest request) {
    return join_room(registry, std::move(request), Clock::now());
}

Result<JoinOutcome, RoomJoinError> join_room(RoomRegistry& registry, JoinRequest request, Instant now) {
    const Role role = request.role;
    auto result = place_peer(registry, std::move(request), now);
    RegistryAccess::count(registry, join_tally(role, result ? RoomRegistry::kJoinAccepted
                                                            : join_refusal_count(result.error().kind)));
    return result;
}

void leave_room(RoomRegistry& registry, std::string_view room_id, Role role, uint64_t conn_id) {
    const HashedKey key = hashed_key(room_id);
    auto& shard = RegistryAccess::rooms(registry).shard_for(key);
    {
        std::lock_guard lock(shard.lock);
        auto it = shard.entries.find(key);
        if (it == shard.entries.end()) return;
        Room& room = it->second;
        // A slot that holds another conn_id belongs to the peer that displaced this one.
        if (role == Role::App) {
            if (room.app && room.app->conn_id == conn_id) room.app.reset();
        } else if (room.cli && room.cli->conn_id == conn_id) {
            room.cli.reset();
            if (room.app) {
                if (auto r = room.app->outbound.offer(queued_frame(PeerLeft{.role = Role::Cli})); r != OfferResult::Accepted) {
                    warn_control_frame_dropped("PeerLeft", "surviving peer", room_id, r);
                    evict_slow_consumer(registry, room_id, room.app, Role::App, r, 0);
                }
            }
        }
    }
    // The room goes once nobody is left (the eviction above may have emptied the last
    // slot), as a step of its own that looks again.
    remove_if_empty(shard, key);
}

std::size_t forward_frame(RoomRegistry& registry, std::string_view room_id, Role role, uint64_t conn_id,
                          const OuterFrame& frame) {
    return forward_frame(registry, room_id, role, conn_id, frame, Clock::now());
}

std::size_t forward_frame(RoomRegistry& registry, std::string_view room_id, Role role, uint64_t conn_id,
                          const OuterFrame& frame, Instant now) {
    const auto* data = std::get_if<Data>(&frame);
    return forward_frame(registry, room_id, role, conn_id,
                         RelayedFrame{.encoded = queued_frame(frame),
                                      .is_data = data != nullptr,
                                      .ciphertext_bytes = data ? data->ciphertext.size() : 0},
                         now);
}

std::size_t forward_frame(RoomRegistry& registry, std::string_view room_id, Role role, uint64_t conn_id,
                          RelayedFrame&& frame, Instant now) {
    const HashedKey key = hashed_key(room_id);
    auto& shard = RegistryAccess::rooms(registry).shard_for(key);
    std::lock_guard lock(shard.lock);

    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return 0;
    Room& room = it->second;
    std::optional<PeerSlot>& sender = slot_of(room, role);
    if (!sender || sender->conn_id != conn_id) return 0;

    room.updated_at = now;
    const Role target_role = other_role(role);
    std::optional<PeerSlot>& target = slot_of(room, target_role);
    if (!target) return 0;

    const uint64_t frame_bytes = frame.ciphertext_bytes;
    // The backlog is measured under the queue's lock just before the frame goes in.
    size_t backlog = 0;
    const OfferResult r = target->outbound.offer_within_shared_bound(std::move(frame.encoded), backlog, now);
    raise_high_water(RegistryAccess::counters(registry).outbound_queue_high_water, backlog);
    if (r == OfferResult::Accepted) {
        count_relayed(registry, role, frame.is_data, frame_bytes);
        return backlog + 1;
    }

    evict_slow_consumer(registry, room_id, target, target_role, r, frame_bytes);
    (void)sender->outbound.offer(queued_frame(PeerLeft{.role = target_role}));

    std::string line = "relay forward evicted peer room=";
    line += room_id;
    line += " from=";
    line += line_role(role);
    line += " to=";
    line += line_role(target_role);
    line += " reason=";
    line += offer_failure_text(r);
    line += " discarded_frame_bytes=";
    line += std::to_string(frame_bytes);
    line += " queue_high_water=";
    line += std::to_string(
        RegistryAccess::counters(registry).outbound_queue_high_water.load(std::memory_order_relaxed));
    log_warn_untimed(line);
    return 0;
}

std::size_t partner_backlog(const RoomRegistry& registry, std::string_view room_id, Role role,
                            uint64_t conn_id) {
    const HashedKey key = hashed_key(room_id);
    const auto& shard = RegistryAccess::rooms(registry).shard_for(key);
    std::lock_guard lock(shard.lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return 0;
    const Room& room = it->second;
    const auto& sender = slot_of(room, role);
    const auto& target = slot_of(room, other_role(role));
    if (!sender || sender->conn_id != conn_id || !target) return 0;
    return target->outbound.backlog();
}

}  // namespace brimwick

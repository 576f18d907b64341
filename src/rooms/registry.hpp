// The room registry: who is connected where. Rooms live in a sharded map from room_id
// to Room, one lock per shard. It never touches a socket, and never waits while
// holding a shard lock:
// - An operation on a room holds its shard's lock from the lookup to its last change,
//   so that no other thread sees a half-made change (a join that has checked the
//   admission value but not yet taken the slot). Removing a room that a join or a
//   leave left empty is a second, separate hold that looks the room up again, so
//   whoever took the lock in between and joined keeps the room.
// - No thread ever holds two shard locks. With no order between locks to keep there
//   is no deadlock to avoid, and the walks (expiry, census) hold up one shard at a time.
// - Peers are reached only by non-blocking offers: a full queue is an answer, not a
//   wait, so a peer that does not read can hold up neither its room nor the other
//   rooms of the shard. One that cannot take a frame it must get is evicted instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/sharded_string_map.hpp"
#include "common/thread_tallies.hpp"
#include "protocol/frame.hpp"
#include "rooms/outbound_bytes.hpp"
#include "rooms/peer_channel.hpp"
#include "rooms/stats_snapshot.hpp"

namespace brimwick {

enum class EvictReason : uint8_t { SlowConsumer, Replaced, TakenOver };

// The close reason a session sends for each eviction.
constexpr std::string_view close_reason(EvictReason r) {
    switch (r) {
        case EvictReason::SlowConsumer: return "slow_consumer retryable";
        case EvictReason::Replaced: return "replaced retryable";
        case EvictReason::TakenOver: return "evicted";
    }
    return "evicted";
}

struct PeerSlot {
    Bytes32 device_pubkey{};
    uint64_t conn_id = 0;
    std::optional<Sender<EvictReason>> signal;
    Sender<QueuedFrame> outbound;
    std::optional<Bytes32> pairing_token_proof;
    std::optional<Bytes32> connection_salt;
};

struct Room {
    Instant updated_at{};
    std::optional<PeerSlot> cli;
    std::optional<PeerSlot> app;
    std::optional<Bytes32> relay_admission;
};

// Compares all 32 bytes whatever they hold, so the time taken does not tell a caller
// how much of a guessed admission value was right.
inline bool admission_values_equal(const Bytes32& a, const Bytes32& b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

struct RelayCounters {
    std::atomic<uint64_t> slow_consumer_evictions_total{0};
    std::atomic<uint64_t> slow_consumer_evictions_cli{0};
    std::atomic<uint64_t> slow_consumer_evictions_app{0};
    std::atomic<uint64_t> slow_consumer_discarded_bytes{0};
    std::atomic<uint64_t> outbound_queue_high_water{0};
};

struct JoinRequest {
    std::string room_id;
    Role role{};
    uint64_t conn_id = 0;
    Bytes32 device_pubkey{};
    std::optional<Bytes32> pairing_token_proof;
    std::optional<Bytes32> relay_admission;
    std::optional<Bytes32> connection_salt;
    AppJoinIntent app_join_intent = AppJoinIntent::Resume;
    Sender<QueuedFrame> outbound;
    Sender<EvictReason> signal;
};

struct RoomJoinError {
    enum class Kind : uint8_t {
        PeerNotRegistered,
        AdmissionRejected,
        NotificationUndeliverable,
        AppSessionTaken
    };
    Kind kind;
    Role role = Role::Cli;  // the missing role, for PeerNotRegistered

    std::string text() const;  // sent to the peer and logged
    ErrorCode code() const;
    bool operator==(const RoomJoinError&) const = default;
};

struct JoinOutcome {
    bool took_over_app = false;  // an app join with intent takeover displaced an app
};

enum class AdmissionCheck : uint8_t { Ok, Unauthorized, RoomNotFound, RoomUnprotected };

class RoomRegistry {
public:
    // 64 shards: with sessions on a handful of worker threads, two busy rooms share a
    // shard lock with probability about 1/64, while an empty shard costs only an
    // empty map and a lock. The census and expiry walk all of them once per tick.
    static constexpr size_t kShardCount = 64;

    RoomRegistry() = default;  // no server-wide bound on the bytes held for peers
    explicit RoomRegistry(uint64_t held_bytes_limit);
    RoomRegistry(const RoomRegistry&) = delete;
    RoomRegistry& operator=(const RoomRegistry&) = delete;

    // The account of bytes held for all peers, which every peer's outbound queue
    // shares; a forward that would take it past its limit finds the target's queue full.
    const std::shared_ptr<HeldBytes>& held_bytes() const { return held_bytes_; }

    // Indices of what the operations count per thread (relayed_totals and join_totals
    // add them up). A join's outcomes are counted per role: kCliJoins or kAppJoins plus
    // the JoinCount.
    enum JoinCount : size_t {
        kJoinAccepted,
        kJoinPeerNotRegistered,
        kJoinAdmissionRejected,
        kJoinNotificationUndeliverable,
        kJoinAppSessionTaken,
        kJoinReplacedOlder,
        kJoinCountsPerRole
    };
    enum Tally : size_t {
        kDataCliToApp,
        kDataAppToCli,
        kAckCliToApp,
        kAckAppToCli,
        kPayloadBytesCliToApp,
        kPayloadBytesAppToCli,
        kAppTakenOver,
        kCliJoins,
        kAppJoins = kCliJoins + kJoinCountsPerRole,
        kTallyCount = kAppJoins + kJoinCountsPerRole
    };

private:
    // The operations in registry*.cpp reach the state through rooms/registry_internal.hpp.
    friend struct RegistryAccess;

    ShardedStringMap<Room, kShardCount> rooms_;
    RelayCounters counters_;
    // Counted for every relayed frame, so per thread: a shared counter would be one
    // more cache line that every worker writes on every frame.
    ThreadTallies<kTallyCount> tallies_;
    std::shared_ptr<HeldBytes> held_bytes_ = std::make_shared<HeldBytes>();
};

// Admits a peer into its room: applies the room's admission value and the app's
// intent, displaces an earlier peer of the same role and tells both peers about each
// other (the one that was there first hears first). `now` stamps the room's activity.
Result<JoinOutcome, RoomJoinError> join_room(RoomRegistry& registry, JoinRequest request);
Result<JoinOutcome, RoomJoinError> join_room(RoomRegistry& registry, JoinRequest request,
                                             Instant now);

// Empties the role's slot if it still belongs to conn_id (a cli leaving tells the app),
// then removes the room if both slots are empty.
void leave_room(RoomRegistry& registry, std::string_view room_id, Role role, uint64_t conn_id);

// A data or ack frame on its way to the other peer: the bytes that peer will receive,
// and what the relay counts of it.
struct RelayedFrame {
    QueuedFrame encoded;
    bool is_data = false;
    uint64_t ciphertext_bytes = 0;  // 0 for ack
};

// Hands a data or ack frame from the peer (role, conn_id) to the other peer of the room,
// without waiting; a target that cannot take it is evicted as a slow consumer.
// Returns the frames now waiting for the target (0 when the frame went nowhere), so
// that a sender can let a partner that has fallen behind catch up before it sends on.
// `now`, when the frame arrived, stamps the room's activity and goes with the frame
// to the target's queue.
std::size_t forward_frame(RoomRegistry& registry, std::string_view room_id, Role role, uint64_t conn_id,
                          RelayedFrame&& frame, Instant now);
// The same for a decoded frame, which is encoded first, before any lock is taken.
std::size_t forward_frame(RoomRegistry& registry, std::string_view room_id, Role role, uint64_t conn_id,
                          const OuterFrame& frame, Instant now);
std::size_t forward_frame(RoomRegistry& registry, std::string_view room_id, Role role, uint64_t conn_id,
                          const OuterFrame& frame);

// The frames waiting for the partner of the peer (role, conn_id); 0 when it has none.
std::size_t partner_backlog(const RoomRegistry& registry, std::string_view room_id, Role role,
                            uint64_t conn_id);

// Whether a caller knows the room's admission value; changes nothing.
AdmissionCheck check_room_admission(const RoomRegistry& registry, std::string_view room_id,
                                    const Bytes32& relay_admission);

// The message of the error frame sent to the peers of an expired room.
inline constexpr std::string_view kRoomExpiredMessage = "room expired";

// A room is idle when strictly more than max_idle has passed since its last activity;
// an activity stamp later than `now` counts as no time passed.
bool room_is_idle(Instant updated_at, Clock::duration max_idle, Instant now);

// Removes rooms idle for strictly longer than max_idle as of `now`, then offers each
// removed room's cli and then app peer an error frame ("room expired"), outside any
// lock. Returns the number of rooms removed. The plain overload reads the clock once.
uint64_t expire_idle_rooms(RoomRegistry& registry, Clock::duration max_idle, Instant now);
uint64_t expire_idle_rooms(RoomRegistry& registry, Clock::duration max_idle);

// The two passes of expire_idle_rooms, callable one by one so that tests can touch a
// room between them. The first collects the ids of idle rooms under read locks, so
// that the walk over every room, which nearly always finds none idle, blocks no
// session and allocates nothing. The second takes a write lock per idle room and
// re-checks it with the same `now`: between the passes its shard was unlocked, and a
// join or a forwarded frame there makes the room active again. It removes the room,
// then tells its peers.
std::vector<std::string> find_idle_rooms(const RoomRegistry& registry, Clock::duration max_idle,
                                         Instant now);
uint64_t remove_idle_rooms(RoomRegistry& registry, const std::vector<std::string>& room_ids,
                           Clock::duration max_idle, Instant now);

// The census for the stats line: a count pass, the five counters, then a walk that
// classifies each room by which slots hold a peer. Not one atomic view.
StatsSnapshot snapshot_stats(const RoomRegistry& registry);

// What forward_frame has handed to partners since the registry was made: frames by
// type and direction, and the ciphertext bytes of the data frames. Only frames a
// partner's queue took count. Monotonic; for metrics.
struct RelayedTotals {
    uint64_t data_cli_to_app = 0;
    uint64_t data_app_to_cli = 0;
    uint64_t ack_cli_to_app = 0;
    uint64_t ack_app_to_cli = 0;
    uint64_t payload_bytes_cli_to_app = 0;
    uint64_t payload_bytes_app_to_cli = 0;
    bool operator==(const RelayedTotals&) const = default;
};
RelayedTotals relayed_totals(const RoomRegistry& registry);

// Joins by role and outcome since the registry was made, and the older connections
// they put out. Monotonic; for metrics.
struct JoinTotals {
    struct PerRole {
        uint64_t accepted = 0;
        uint64_t peer_not_registered = 0;
        uint64_t admission_rejected = 0;
        uint64_t notification_undeliverable = 0;
        uint64_t app_session_taken = 0;
        uint64_t replaced_older = 0;  // older connections of the role a join put out
        bool operator==(const PerRole&) const = default;
    };
    PerRole cli;
    PerRole app;
    uint64_t app_taken_over = 0;  // of app.replaced_older, those put out by a takeover
    bool operator==(const JoinTotals&) const = default;
};
JoinTotals join_totals(const RoomRegistry& registry);

}  // namespace brimwick

// The room registry: who is connected where. A sharded map from room_id to Room,
// one reader-writer lock per shard. Every operation holds one shard's lock for its
// whole run and never two at once; it reaches peers only through non-blocking offers,
// so it never waits while holding a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.hpp"
#include "protocol/frame.hpp"
#include "relay/peer_channel.hpp"

namespace brimwick {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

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
    Sender<OuterFrame> outbound;
    std::optional<Bytes32> pairing_token_proof;
    std::optional<Bytes32> connection_salt;
};

struct Room {
    Instant updated_at{};
    std::optional<PeerSlot> cli;
    std::optional<PeerSlot> app;
    std::optional<Bytes32> relay_admission;
};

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
    Sender<OuterFrame> outbound;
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

struct StatsSnapshot {
    uint64_t rooms_total = 0;
    uint64_t cli_connected_total = 0;
    uint64_t app_connected_total = 0;
    uint64_t cli_paired = 0;
    uint64_t cli_idle = 0;
    uint64_t app_paired = 0;
    uint64_t app_without_cli = 0;
    uint64_t slow_consumer_evictions_total = 0;
    uint64_t slow_consumer_evictions_cli = 0;
    uint64_t slow_consumer_evictions_app = 0;
    uint64_t slow_consumer_discarded_bytes = 0;
    uint64_t outbound_queue_high_water = 0;
    bool operator==(const StatsSnapshot&) const = default;
};

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class RoomRegistry {
public:
    static constexpr size_t kShardCount = 64;

    struct alignas(64) Shard {
        mutable std::shared_mutex lock;
        std::unordered_map<std::string, Room, StringHash, std::equal_to<>> rooms;
    };

    Shard& shard_for(std::string_view room_id);
    const Shard& shard_for(std::string_view room_id) const;

    std::array<Shard, kShardCount> shards;
    RelayCounters counters;
};

Result<JoinOutcome, RoomJoinError> join_room(RoomRegistry& registry, JoinRequest request);
void leave_room(RoomRegistry& registry, std::string_view room_id, Role role, uint64_t conn_id);
void forward_frame(RoomRegistry& registry, std::string_view room_id, Role role, uint64_t conn_id,
                   OuterFrame&& frame);
AdmissionCheck check_room_admission(const RoomRegistry& registry, std::string_view room_id,
                                    const Bytes32& relay_admission);

// Removes rooms idle for strictly longer than max_idle as of `now`; tells their peers.
uint64_t expire_idle_rooms(RoomRegistry& registry, Clock::duration max_idle, Instant now);
uint64_t expire_idle_rooms(RoomRegistry& registry, Clock::duration max_idle);
StatsSnapshot snapshot_stats(const RoomRegistry& registry);

}  // namespace brimwick

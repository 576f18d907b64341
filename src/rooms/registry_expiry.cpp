// Housekeeping over the whole registry: removing idle rooms and taking the census.
// Both visit the shards one at a time and never hold two shard locks at once. Expiry
// tells the peers of a removed room only after releasing the shard's lock: the room is
// out of the map by then, so nothing else can reach it, and each offer may run the
// peer's wake-up, which need not lengthen the hold of a lock the shard's sessions wait on.
#include <mutex>

#include "rooms/registry_internal.hpp"

namespace brimwick {

bool room_is_idle(Instant updated_at, Clock::duration max_idle, Instant now) {
    if (updated_at >= now) return false;
    return now - updated_at > max_idle;
}

std::vector<std::string> find_idle_rooms(const RoomRegistry& registry, Clock::duration max_idle,
                                         Instant now) {
    std::vector<std::string> idle;  // allocates only when a first idle room turns up
    for (const auto& shard : RegistryAccess::rooms(registry).shards()) {
        std::lock_guard lock(shard.lock);
        for (const auto& [room_id, room] : shard.entries) {
            if (room_is_idle(room.updated_at, max_idle, now)) idle.push_back(room_id);
        }
    }
    return idle;
}

uint64_t remove_idle_rooms(RoomRegistry& registry, const std::vector<std::string>& room_ids,
                           Clock::duration max_idle, Instant now) {
    uint64_t removed = 0;
    for (const std::string& room_id : room_ids) {
        const HashedKey key = hashed_key(room_id);
        auto& shard = RegistryAccess::rooms(registry).shard_for(key);
        std::unique_lock lock(shard.lock);
        auto it = shard.entries.find(key);
        if (it == shard.entries.end()) continue;
        // A join or a forwarded frame since the first pass keeps the room.
        if (!room_is_idle(it->second.updated_at, max_idle, now)) continue;
        auto node = shard.entries.extract(it);
        lock.unlock();

        Room& room = node.mapped();
        for (std::optional<PeerSlot>* peer : {&room.cli, &room.app}) {
            if (*peer) {
                (void)(*peer)->outbound.offer(queued_frame(
                    Error{.message = std::string(kRoomExpiredMessage), .code = ErrorCode::RoomExpired}));
            }
        }
        ++removed;
        // `node` goes here, and with it the room's senders: each peer's queue closes
        // once its session has read the error frame.
    }
    return removed;
}

uint64_t expire_idle_rooms(RoomRegistry& registry, Clock::duration max_idle, Instant now) {
    const std::vector<std::string> idle = find_idle_rooms(registry, max_idle, now);
    if (idle.empty()) return 0;
    return remove_idle_rooms(registry, idle, max_idle, now);
}

uint64_t expire_idle_rooms(RoomRegistry& registry, Clock::duration max_idle) {
    return expire_idle_rooms(registry, max_idle, Clock::now());
}

StatsSnapshot snapshot_stats(const RoomRegistry& registry) {
    StatsSnapshot s;
    for (const auto& shard : RegistryAccess::rooms(registry).shards()) {
        std::lock_guard lock(shard.lock);
        s.rooms_total += shard.entries.size();
    }

    const RelayCounters& c = RegistryAccess::counters(registry);
    s.slow_consumer_evictions_total = c.slow_consumer_evictions_total.load(std::memory_order_relaxed);
    s.slow_consumer_evictions_cli = c.slow_consumer_evictions_cli.load(std::memory_order_relaxed);
    s.slow_consumer_evictions_app = c.slow_consumer_evictions_app.load(std::memory_order_relaxed);
    s.slow_consumer_discarded_bytes = c.slow_consumer_discarded_bytes.load(std::memory_order_relaxed);
    s.outbound_queue_high_water = c.outbound_queue_high_water.load(std::memory_order_relaxed);

    for (const auto& shard : RegistryAccess::rooms(registry).shards()) {
        std::lock_guard lock(shard.lock);
        for (const auto& [room_id, room] : shard.entries) {
            const bool cli = room.cli.has_value();
            const bool app = room.app.has_value();
            s.cli_connected_total += cli;
            s.app_connected_total += app;
            s.cli_paired += cli && app;
            s.app_paired += cli && app;
            s.cli_idle += cli && !app;
            s.app_without_cli += app && !cli;
        }
    }
    return s;
}

}  // namespace brimwick

// Test entry points: what unit tests use to set up or inspect a registry past its
// operations. They take no lock, so they are for a registry that no other thread is
// using; production code never includes this header.
#pragma once

#include <string>
#include <string_view>

#include "rooms/registry_internal.hpp"

namespace brimwick {

// The stored room, or nullptr when there is none.
inline Room* find_room_for_test(RoomRegistry& registry, std::string_view room_id) {
    auto& shard = RegistryAccess::rooms(registry).shard_for(hashed_key(room_id));
    auto it = shard.entries.find(room_id);
    return it == shard.entries.end() ? nullptr : &it->second;
}

// Stores a room as it stands, without the checks and notifications of a join.
inline void place_room_for_test(RoomRegistry& registry, std::string room_id, Room room) {
    auto& shard = RegistryAccess::rooms(registry).shard_for(hashed_key(room_id));
    shard.entries.insert_or_assign(std::move(room_id), std::move(room));
}

inline RelayCounters& counters_for_test(RoomRegistry& registry) {
    return RegistryAccess::counters(registry);
}

}  // namespace brimwick

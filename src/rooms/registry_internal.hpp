// The registry's state as its own operations (registry*.cpp) and its test entry points
// (registry_testing.hpp) reach it. Nothing else includes this header: sessions and
// housekeeping go through the operations in registry.hpp, which keep the locking rules.
#pragma once

#include "rooms/registry.hpp"

namespace brimwick {

struct RegistryAccess {
    static auto& rooms(RoomRegistry& registry) { return registry.rooms_; }
    static const auto& rooms(const RoomRegistry& registry) { return registry.rooms_; }
    static RelayCounters& counters(RoomRegistry& registry) { return registry.counters_; }
    static const RelayCounters& counters(const RoomRegistry& registry) { return registry.counters_; }
    static void count(RoomRegistry& registry, size_t tally, uint64_t n = 1) { registry.tallies_.add(tally, n); }
    static auto tallies(const RoomRegistry& registry) { return registry.tallies_.sum(); }
};

}  // namespace brimwick

/*
 * Tests that ShardedStringMap, reached through shard_for with a hashed_key, stores and finds
 * values by exact key text. Entries go straight into a shard's entries map, so a later lookup of
 * the same text must reach that same shard.
 */
#include "common/sharded_string_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimwick {
namespace {

using Map = ShardedStringMap<int, 8>;

// Returns the stored value, or nullptr. Only the one shard that shard_for picks is searched.
int* find(Map& map, const HashedKey& key) {
    auto& entries = map.shard_for(key).entries;
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}

// Case, a trailing space, an empty key and a 300-byte key are all told apart, and five texts give
// five entries across all shards.
TEST(ShardedStringMap, AKeyFindsWhatWasStoredUnderItsTextOnly) {
    const std::vector<std::string> texts = {"room-1", "room-2", "Room-1", "", std::string(300, 'x')};
    Map map;
    for (const std::string& text : texts) {
        map.shard_for(hashed_key(text)).entries.emplace(text, static_cast<int>(text.size()));
    }
    size_t stored = 0;
    for (const auto& shard : map.shards()) stored += shard.entries.size();
    EXPECT_EQ(stored, 5u);

    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 10));
        int* found = find(map, hashed_key(text));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, static_cast<int>(text.size()));
    }
    EXPECT_EQ(find(map, hashed_key("room-3")), nullptr);
    EXPECT_EQ(find(map, hashed_key("room-1 ")), nullptr);
}

}  // namespace
}  // namespace brimwick

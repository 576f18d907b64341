// A map from strings to values split into shards, each behind a lock of its own, for
// state that many threads reach by key. The lock is exclusive: the data plane writes on
// every access (a relayed frame stamps its room), and the few readers (census, expiry
// scan) are periodic, so a reader-writer lock only cost its bookkeeping. It owns the
// layout and the lookup, not the locking: its user locks one shard for as long as an
// operation needs and decides what may happen under it. It offers no way to lock two
// shards at once.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/small_mutex.hpp"

namespace brimwick {

// A key with its hash, computed once: the hash picks the shard and is then handed to
// the shard's map as the lookup key, which would otherwise hash the text a second time.
struct HashedKey {
    std::string_view text;
    size_t hash = 0;
    friend bool operator==(const HashedKey& key, std::string_view stored) { return key.text == stored; }
};

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    size_t operator()(const HashedKey& key) const noexcept { return key.hash; }
};

inline HashedKey hashed_key(std::string_view text) { return HashedKey{text, StringHash{}(text)}; }

template <typename Value, size_t ShardCount>
class ShardedStringMap {
public:
    static constexpr size_t kShardCount = ShardCount;

    // 64 bytes apart, so that the locks of neighbouring shards never share a cache line.
    struct alignas(64) Shard {
        mutable SmallMutex lock;
        std::unordered_map<std::string, Value, StringHash, std::equal_to<>> entries;
    };

    Shard& shard_for(const HashedKey& key) { return shards_[key.hash % ShardCount]; }
    const Shard& shard_for(const HashedKey& key) const { return shards_[key.hash % ShardCount]; }

    // For walks over every entry, which lock the shards one after the other.
    std::array<Shard, ShardCount>& shards() { return shards_; }
    const std::array<Shard, ShardCount>& shards() const { return shards_; }

private:
    std::array<Shard, ShardCount> shards_;
};

}  // namespace brimwick

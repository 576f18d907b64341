// Counters that many threads bump and one reader adds up. Each thread counts into a
// block of its own, so a count on a hot path touches no cache line another thread
// writes and takes no locked instruction; a reader (a metrics scrape) sums the
// blocks. A sum is not one instant's view: counts made while it runs may be missed
// and appear in the next one. The blocks live as long as the owner, one per thread
// that ever counted for it, which a fixed pool of worker threads keeps small.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace brimwick {

template <size_t N>
class ThreadTallies {
public:
    ThreadTallies() : id_(next_id().fetch_add(1, std::memory_order_relaxed)) {}
    ThreadTallies(const ThreadTallies&) = delete;
    ThreadTallies& operator=(const ThreadTallies&) = delete;

    // Only the calling thread writes its block, so a plain load and store suffice;
    // they are atomic only so that a concurrent sum reads whole values.
    void add(size_t index, uint64_t n = 1) {
        std::atomic<uint64_t>& count = local().counts[index];
        count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }

    std::array<uint64_t, N> sum() const {
        std::array<uint64_t, N> total{};
        std::lock_guard lock(blocks_lock_);
        for (const Block& block : blocks_) {
            for (size_t i = 0; i < N; ++i) total[i] += block.counts[i].load(std::memory_order_relaxed);
        }
        return total;
    }

private:
    struct alignas(64) Block {
        explicit Block(std::thread::id owner) : thread(owner) {}
        std::array<std::atomic<uint64_t>, N> counts{};
        std::thread::id thread;
    };

    // A process-wide number per owner, never reused: a thread's cached block can then
    // never be mistaken for one of a later owner at the same address.
    static std::atomic<uint64_t>& next_id() {
        static std::atomic<uint64_t> id{1};
        return id;
    }

    Block& local() {
        // One cached (owner, block) pair per thread: the relay has one owner per
        // counter kind, so after a thread's first count this is all a count costs.
        thread_local uint64_t cached_id = 0;
        thread_local Block* cached = nullptr;
        if (cached_id != id_) {
            cached = &block_of(std::this_thread::get_id());
            cached_id = id_;
        }
        return *cached;
    }

    // A thread that counts for two owners in turn finds its old block again instead
    // of adding one on every switch.
    Block& block_of(std::thread::id thread) {
        std::lock_guard lock(blocks_lock_);
        for (Block& block : blocks_) {
            if (block.thread == thread) return block;
        }
        return blocks_.emplace_back(thread);
    }

    const uint64_t id_;
    mutable std::mutex blocks_lock_;
    std::deque<Block> blocks_;  // a deque never moves what it holds
};

}  // namespace brimwick

// A mutex in one byte, for locks that are held for a few instructions and seldom
// contended, and that there are many of: the two queues of every connection, where
// std::mutex would take 40 bytes each. A waiter spins briefly, then sleeps in the
// kernel (through std::atomic's wait), so a holder that is descheduled costs its
// waiters no CPU.
#pragma once

#include <atomic>
#include <cstdint>

namespace brimwick {

class SmallMutex {
public:
    SmallMutex() = default;
    SmallMutex(const SmallMutex&) = delete;
    SmallMutex& operator=(const SmallMutex&) = delete;

    void lock() noexcept {
        uint8_t expected = kFree;
        if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        lock_contended();
    }

    bool try_lock() noexcept {
        uint8_t expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void unlock() noexcept {
        if (state_.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) state_.notify_all();
    }

private:
    static constexpr uint8_t kFree = 0;
    static constexpr uint8_t kHeld = 1;
    static constexpr uint8_t kHeldWithWaiters = 2;
    static constexpr int kSpins = 64;

    static void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    [[gnu::noinline]] void lock_contended() noexcept {
        for (int spin = 0; spin < kSpins; ++spin) {
            cpu_relax();
            if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
        }
        // Whoever takes it this way marks it as waited for, so its unlock wakes the
        // others; a sleeper wakes only when the byte has changed.
        while (state_.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree)
            state_.wait(kHeldWithWaiters, std::memory_order_relaxed);
    }

    std::atomic<uint8_t> state_{kFree};
};

}  // namespace brimwick

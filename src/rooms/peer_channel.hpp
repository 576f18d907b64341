// A peer's bounded multi-producer, single-consumer channel: the outbound frame
// queue and the capacity-1 signal channel are both one of these.
//
// Producers (the registry, under a shard lock) only ever offer: an offer succeeds at
// once or fails as "channel full" / "channel closed"; it never waits. When the last
// Sender is gone the receiver still gets what is queued and then sees the channel
// closed; when the receiver closes, later offers fail as closed. Item storage is a
// ring that grows with the backlog (never preallocated to capacity). It stays when
// the queue drains, so that a busy peer's frames do not allocate it afresh each time,
// and goes when the receiver finds the queue idle (release_idle_storage): an idle
// peer holds no item storage at all.
//
// Each item may carry the instant it arrived at the relay, so that the receiver can
// tell how long it waited before it left (see session/forward_delay.hpp).
//
// A channel may also be bounded in bytes: each item is weighed when it is offered,
// and what the receiver holds outside the channel (its unsent output, its unfinished
// input) is reported to it, so that an offer that would take the peer, or the server
// as a whole, past its bound fails as "channel full" like one that finds no place.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/small_mutex.hpp"

namespace brimwick {

enum class OfferResult : uint8_t { Accepted, Full, Closed };

// The reason text used in log lines for a failed offer.
constexpr std::string_view offer_failure_text(OfferResult r) {
    return r == OfferResult::Full ? "channel full" : "channel closed";
}

// Tells the receiver's owner to look at the channel again. It is called when the
// channel goes from empty to non-empty and when it closes for the receiver (last
// sender gone), so a receiver must take everything (until empty or finished) before
// it waits again; wake-ups while it is busy may be skipped.
//
// It runs on the producer's thread, usually under a registry shard lock, after the
// channel's own lock is released: it must not block and must not call into the
// registry (post to the session's executor instead). A wake decided just before the
// receiver closed may still arrive after the close, so the waker should hold only a
// weak reference to what it wakes. Several producers may call it at once. It is
// stored once and called in place, never copied.
using ChannelWaker = std::function<void()>;

// Bytes held for peers across the server: every byte-bounded channel adds what its
// peer holds and takes it back when the peer lets go of it. One atomic, so offers on
// any thread see one total.
struct HeldBytes {
    std::atomic<uint64_t> held{0};
    uint64_t limit = UINT64_MAX;
};

// The byte bounds of one channel. `weigh` gives an item's size in bytes (null: items
// weigh nothing and no bound applies); `per_peer` bounds the items waiting plus what
// the receiver reports it holds; `shared`, when set, is the server-wide account.
template <typename T>
struct ByteBounds {
    std::size_t (*weigh)(const T&) = nullptr;
    uint64_t per_peer = UINT64_MAX;
    std::shared_ptr<HeldBytes> shared;
};

template <typename T>
class ChannelState {
public:
    ChannelState(size_t capacity, ChannelWaker waker, ByteBounds<T> bounds = {})
        : capacity_(capacity == 0 ? 1 : capacity), waker_(std::move(waker)), bounds_(std::move(bounds)) {}
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;
    ~ChannelState() { give_back(queued_bytes_ + outside_bytes_); }

    // `backlog_before`, when given, receives the number of items waiting just before
    // this offer (capacity minus free places), measured under the same lock. The
    // server-wide bound refuses only offers that ask for it (`shared_bound`); the
    // others are counted in it all the same. `arrived` stays with the item.
    OfferResult offer(T&& item, size_t* backlog_before = nullptr, bool shared_bound = false,
                      Instant arrived = {}) {
        const uint64_t bytes = bounds_.weigh ? bounds_.weigh(item) : 0;
        bool wake;
        {
            std::lock_guard lock(mutex_);
            if (backlog_before) *backlog_before = ring_.size();
            if (receiver_closed_) return OfferResult::Closed;
            if (ring_.size() >= capacity_) return OfferResult::Full;
            if (bytes > 0) {
                const uint64_t held = queued_bytes_ + outside_bytes_;
                if (bytes > bounds_.per_peer || held > bounds_.per_peer - bytes) return OfferResult::Full;
                if (!reserve_shared(bytes, shared_bound)) return OfferResult::Full;
                queued_bytes_ += bytes;
            }
            ring_.push(Entry{std::move(item), bytes, arrived}, capacity_);
            wake = ring_.size() == 1;
        }
        if (wake) wake_receiver();
        return OfferResult::Accepted;
    }

    // What the peer holds: items waiting plus what its receiver reported.
    uint64_t held_bytes() const {
        std::lock_guard lock(mutex_);
        return queued_bytes_ + outside_bytes_;
    }

    // The receiver reports the bytes it now holds outside the channel (items it took
    // and has not let go of yet included). Works after close too: a connection that
    // lingers to send its last bytes still holds them.
    void set_outside_bytes(uint64_t bytes) {
        uint64_t before;
        {
            std::lock_guard lock(mutex_);
            before = outside_bytes_;
            outside_bytes_ = bytes;
        }
        if (bytes > before) {
            if (bounds_.shared) bounds_.shared->held.fetch_add(bytes - before, std::memory_order_relaxed);
        } else {
            give_back(before - bytes);
        }
    }

    size_t backlog() const {
        std::lock_guard lock(mutex_);
        return ring_.size();
    }
    size_t capacity() const { return capacity_; }

    // Moves everything waiting into `out` (appending). Returns false when the channel
    // is closed (no senders left, or the receiver closed it) and nothing was waiting.
    // Taken items' bytes count as held outside the channel until the receiver reports
    // otherwise (set_outside_bytes).
    bool drain(std::vector<T>& out) {
        std::lock_guard lock(mutex_);
        if (ring_.size() == 0) return !closed_locked();
        while (ring_.size() > 0) out.push_back(pop_locked());
        return true;
    }

    // Moves up to `max` waiting items into `out` (appending), oldest first, under one
    // lock: a consumer that writes in batches takes its batch in one step. Their
    // arrival instants go to `arrivals`, one per item, when it is given. Returns the
    // bytes of what it took.
    uint64_t take_batch(std::vector<T>& out, size_t max, std::vector<Instant>* arrivals = nullptr) {
        std::lock_guard lock(mutex_);
        const uint64_t before = queued_bytes_;
        while (ring_.size() > 0 && max-- > 0) out.push_back(pop_locked(arrivals));
        return before - queued_bytes_;
    }

    // Frees the item storage if nothing waits. For a receiver to call now and then: a
    // busy queue then allocates its storage again at most once between calls, and an
    // idle one holds none after the next.
    void release_idle_storage() {
        Ring released;
        std::lock_guard lock(mutex_);
        if (ring_.size() == 0) swap(released, ring_);
        // `released` is declared before the lock, so it is freed after the unlock.
    }

    // Takes the oldest waiting item, if any.
    std::optional<T> try_take() {
        std::lock_guard lock(mutex_);
        if (ring_.size() == 0) return std::nullopt;
        return std::optional<T>(pop_locked());
    }

    // True once no sender is left (or the receiver closed) and nothing is waiting.
    bool finished() const {
        std::lock_guard lock(mutex_);
        return ring_.size() == 0 && closed_locked();
    }

    // The receiver is gone: later offers fail as closed and waiting items are discarded
    // (destroyed after the lock is released).
    // Their bytes stop counting; what the receiver reported still does.
    void close_receiver() {
        Ring discarded;
        uint64_t freed;
        {
            std::lock_guard lock(mutex_);
            receiver_closed_ = true;
            swap(discarded, ring_);
            freed = std::exchange(queued_bytes_, 0);
        }
        give_back(freed);
        // `discarded` is declared before the lock, so it is destroyed after the unlock.
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void remove_sender() {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            wake = --senders_ == 0 && !receiver_closed_;
        }
        if (wake) wake_receiver();
    }

private:
    struct Entry {
        T item;
        uint64_t bytes;
        Instant arrived;
    };

    // A FIFO ring over raw storage. Grows by doubling up to the channel's capacity
    // and keeps its storage until it is destroyed or swapped out.
    class Ring {
    public:
        Ring() = default;
        Ring(const Ring&) = delete;
        Ring& operator=(const Ring&) = delete;
        ~Ring() { reset(); }
        friend void swap(Ring& a, Ring& b) noexcept {
            std::swap(a.slots_, b.slots_);
            std::swap(a.slot_count_, b.slot_count_);
            std::swap(a.head_, b.head_);
            std::swap(a.size_, b.size_);
        }

        size_t size() const { return size_; }

        void push(Entry&& item, size_t limit) {
            if (size_ == slot_count_) grow(std::min(limit, std::max<size_t>(1, slot_count_ * 2)));
            std::construct_at(slots_ + (head_ + size_) % slot_count_, std::move(item));
            ++size_;
        }

        Entry pop() {
            Entry* slot = slots_ + head_;
            Entry item(std::move(*slot));
            std::destroy_at(slot);
            head_ = (head_ + 1) % slot_count_;
            if (--size_ == 0) head_ = 0;
            return item;
        }

    private:
        void grow(size_t new_count) {
            Entry* fresh = std::allocator<Entry>().allocate(new_count);
            for (size_t i = 0; i < size_; ++i) {
                Entry* old = slots_ + (head_ + i) % slot_count_;
                std::construct_at(fresh + i, std::move(*old));
                std::destroy_at(old);
            }
            if (slots_) std::allocator<Entry>().deallocate(slots_, slot_count_);
            slots_ = fresh;
            slot_count_ = new_count;
            head_ = 0;
        }

        void reset() {
            for (size_t i = 0; i < size_; ++i) std::destroy_at(slots_ + (head_ + i) % slot_count_);
            if (slots_) std::allocator<Entry>().deallocate(slots_, slot_count_);
            slots_ = nullptr;
            slot_count_ = 0;
            head_ = 0;
            size_ = 0;
        }

        Entry* slots_ = nullptr;
        size_t slot_count_ = 0;
        size_t head_ = 0;
        size_t size_ = 0;
    };

    bool closed_locked() const { return senders_ == 0 || receiver_closed_; }

    // The taken item's bytes move from waiting to held by the receiver: the total
    // does not change until the receiver reports it let go of them.
    T pop_locked(std::vector<Instant>* arrivals = nullptr) {
        Entry entry = ring_.pop();
        queued_bytes_ -= entry.bytes;
        outside_bytes_ += entry.bytes;
        if (arrivals) arrivals->push_back(entry.arrived);
        return std::move(entry.item);
    }

    bool reserve_shared(uint64_t bytes, bool bounded) {
        if (!bounds_.shared) return true;
        HeldBytes& shared = *bounds_.shared;
        const uint64_t before = shared.held.fetch_add(bytes, std::memory_order_relaxed);
        if (!bounded || before + bytes <= shared.limit) return true;
        shared.held.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    void give_back(uint64_t bytes) {
        if (bytes > 0 && bounds_.shared) bounds_.shared->held.fetch_sub(bytes, std::memory_order_relaxed);
    }
    // Outside the lock: a waker that drops the last reference to the receiver's owner
    // may destroy the Receiver, whose close takes this lock.
    void wake_receiver() {
        if (waker_) waker_();
    }

    // The lock, the flag and the count share a word: there are two channels per
    // connection.
    mutable SmallMutex mutex_;
    bool receiver_closed_ = false;
    uint32_t senders_ = 0;
    Ring ring_;
    const size_t capacity_;
    const ChannelWaker waker_;  // set once, called in place: no copy per offer
    const ByteBounds<T> bounds_;
    uint64_t queued_bytes_ = 0;   // of the items waiting
    uint64_t outside_bytes_ = 0;  // as the receiver last reported
};

// A producer's handle. Copies count as senders; the channel closes for the receiver
// when the last one is destroyed.
template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
        if (state_) state_->add_sender();
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() {
        if (state_) state_->remove_sender();
    }

    // A failed offer leaves `item` untouched; the caller decides whether to drop it.
    OfferResult offer(T&& item) const {
        return state_ ? state_->offer(std::move(item)) : OfferResult::Closed;
    }
    OfferResult offer(const T& item) const { return offer(T(item)); }
    // Also reports the backlog found just before the offer, under the same lock.
    OfferResult offer(T&& item, size_t& backlog_before) const {
        backlog_before = 0;
        return state_ ? state_->offer(std::move(item), &backlog_before) : OfferResult::Closed;
    }
    // The same for an offer that the server-wide byte bound may refuse as well: the
    // frames peers forward to each other. What the relay itself tells a peer (that
    // its partner came or went) is small, bounded by the queue's capacity, and must
    // not be lost because others hold the shared budget.
    OfferResult offer_within_shared_bound(T&& item, size_t& backlog_before, Instant arrived = {}) const {
        backlog_before = 0;
        return state_ ? state_->offer(std::move(item), &backlog_before, true, arrived) : OfferResult::Closed;
    }

    size_t backlog() const { return state_ ? state_->backlog() : 0; }
    size_t capacity() const { return state_ ? state_->capacity() : 0; }
    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<ChannelState<T>> state_;
};

// The consumer's handle. Destroying it closes the channel for producers.
template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // See ChannelState: drain returns false once closed and empty.
    bool drain(std::vector<T>& out) { return state_ ? state_->drain(out) : false; }
    std::optional<T> try_take() { return state_ ? state_->try_take() : std::nullopt; }
    uint64_t take_batch(std::vector<T>& out, size_t max, std::vector<Instant>* arrivals = nullptr) {
        return state_ ? state_->take_batch(out, max, arrivals) : 0;
    }
    bool finished() const { return state_ ? state_->finished() : true; }
    void release_idle_storage() {
        if (state_) state_->release_idle_storage();
    }
    size_t backlog() const { return state_ ? state_->backlog() : 0; }
    uint64_t held_bytes() const { return state_ ? state_->held_bytes() : 0; }
    void set_outside_bytes(uint64_t bytes) {
        if (state_) state_->set_outside_bytes(bytes);
    }
    void close() {
        if (state_) state_->close_receiver();
    }

private:
    std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity, ChannelWaker waker = nullptr,
                                               ByteBounds<T> bounds = {}) {
    auto state = std::make_shared<ChannelState<T>>(capacity, std::move(waker), std::move(bounds));
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace brimwick

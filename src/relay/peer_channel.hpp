// A peer's bounded multi-producer, single-consumer channel: the outbound frame
// queue and the capacity-1 signal channel are both one of these.
//
// Producers (the registry, under a shard lock) only ever offer: an offer succeeds at
// once or fails as "channel full" / "channel closed"; it never waits. When the last
// Sender is gone the receiver still gets what is queued and then sees the channel
// closed; when the receiver closes, later offers fail as closed. Item storage is a
// ring that grows with the backlog (never preallocated to capacity) and is freed
// whenever the queue drains, so an idle peer holds no item storage at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

template <typename T>
class ChannelState {
public:
    ChannelState(size_t capacity, ChannelWaker waker)
        : capacity_(capacity == 0 ? 1 : capacity), waker_(std::move(waker)) {}
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;

    // `backlog_before`, when given, receives the number of items waiting just before
    // this offer (capacity minus free places), measured under the same lock.
    OfferResult offer(T&& item, size_t* backlog_before = nullptr) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            if (backlog_before) *backlog_before = ring_.size();
            if (receiver_closed_) return OfferResult::Closed;
            if (ring_.size() >= capacity_) return OfferResult::Full;
            ring_.push(std::move(item), capacity_);
            wake = ring_.size() == 1;
        }
        if (wake) wake_receiver();
        return OfferResult::Accepted;
    }

    size_t backlog() const {
        std::lock_guard lock(mutex_);
        return ring_.size();
    }
    size_t capacity() const { return capacity_; }

    // Moves everything waiting into `out` (appending). Returns false when the channel
    // is closed (no senders left, or the receiver closed it) and nothing was waiting.
    bool drain(std::vector<T>& out) {
        std::lock_guard lock(mutex_);
        if (ring_.size() == 0) return !closed_locked();
        while (ring_.size() > 0) out.push_back(ring_.pop());
        return true;
    }

    // Moves up to `max` waiting items into `out` (appending), oldest first, under one
    // lock: a consumer that writes in batches takes its batch in one step.
    void take_batch(std::vector<T>& out, size_t max) {
        std::lock_guard lock(mutex_);
        while (ring_.size() > 0 && max-- > 0) out.push_back(ring_.pop());
    }

    // Takes the oldest waiting item, if any.
    std::optional<T> try_take() {
        std::lock_guard lock(mutex_);
        if (ring_.size() == 0) return std::nullopt;
        return std::optional<T>(ring_.pop());
    }

    // True once no sender is left (or the receiver closed) and nothing is waiting.
    bool finished() const {
        std::lock_guard lock(mutex_);
        return ring_.size() == 0 && closed_locked();
    }

    // The receiver is gone: later offers fail as closed and waiting items are discarded
    // (destroyed after the lock is released).
    void close_receiver() {
        Ring discarded;
        std::lock_guard lock(mutex_);
        receiver_closed_ = true;
        swap(discarded, ring_);
        // `discarded` is declared before `lock`, so it is destroyed after the unlock.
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
    // A FIFO ring over raw storage. Grows by doubling up to the channel's capacity
    // and frees its storage as soon as the last item is taken.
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

        void push(T&& item, size_t limit) {
            if (size_ == slot_count_) grow(std::min(limit, std::max<size_t>(1, slot_count_ * 2)));
            std::construct_at(slots_ + (head_ + size_) % slot_count_, std::move(item));
            ++size_;
        }

        T pop() {
            T* slot = slots_ + head_;
            T item(std::move(*slot));
            std::destroy_at(slot);
            head_ = (head_ + 1) % slot_count_;
            if (--size_ == 0) reset();
            return item;
        }

    private:
        void grow(size_t new_count) {
            T* fresh = std::allocator<T>().allocate(new_count);
            for (size_t i = 0; i < size_; ++i) {
                T* old = slots_ + (head_ + i) % slot_count_;
                std::construct_at(fresh + i, std::move(*old));
                std::destroy_at(old);
            }
            if (slots_) std::allocator<T>().deallocate(slots_, slot_count_);
            slots_ = fresh;
            slot_count_ = new_count;
            head_ = 0;
        }

        void reset() {
            for (size_t i = 0; i < size_; ++i) std::destroy_at(slots_ + (head_ + i) % slot_count_);
            if (slots_) std::allocator<T>().deallocate(slots_, slot_count_);
            slots_ = nullptr;
            slot_count_ = 0;
            head_ = 0;
            size_ = 0;
        }

        T* slots_ = nullptr;
        size_t slot_count_ = 0;
        size_t head_ = 0;
        size_t size_ = 0;
    };

    bool closed_locked() const { return senders_ == 0 || receiver_closed_; }
    // Outside the lock: a waker that drops the last reference to the receiver's owner
    // may destroy the Receiver, whose close takes this lock.
    void wake_receiver() {
        if (waker_) waker_();
    }

    mutable std::mutex mutex_;
    Ring ring_;
    const size_t capacity_;
    size_t senders_ = 0;
    bool receiver_closed_ = false;
    const ChannelWaker waker_;  // set once, called in place: no copy per offer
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
    void take_batch(std::vector<T>& out, size_t max) {
        if (state_) state_->take_batch(out, max);
    }
    bool finished() const { return state_ ? state_->finished() : true; }
    size_t backlog() const { return state_ ? state_->backlog() : 0; }
    void close() {
        if (state_) state_->close_receiver();
    }

private:
    std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity, ChannelWaker waker = nullptr) {
    auto state = std::make_shared<ChannelState<T>>(capacity, std::move(waker));
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace brimwick

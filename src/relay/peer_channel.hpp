// A peer's bounded multi-producer, single-consumer channel: the outbound frame
// queue and the capacity-1 signal channel are both one of these.
//
// Producers (the registry, under a shard lock) only ever offer: an offer succeeds at
// once or fails as "channel full" / "channel closed"; it never waits. When the last
// Sender is gone the receiver still gets what is queued and then sees the channel
// closed. Storage grows with use and is given back once the queue drains, so an idle
// peer holds no item storage at all.
#pragma once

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

// Called by a producer after an item or a close became visible to the receiver.
// Runs on the producer's thread, possibly under a registry lock: it must not block.
using ChannelWaker = std::function<void()>;

template <typename T>
class ChannelState {
public:
    ChannelState(size_t capacity, ChannelWaker waker)
        : capacity_(capacity == 0 ? 1 : capacity), waker_(std::move(waker)) {}

    OfferResult offer(T&& item) {
        {
            std::lock_guard lock(mutex_);
            if (receiver_closed_) return OfferResult::Closed;
            if (size_locked() >= capacity_) return OfferResult::Full;
            items_.push_back(std::move(item));
        }
        wake();
        return OfferResult::Accepted;
    }

    // Frames waiting now: capacity minus free places.
    size_t backlog() const {
        std::lock_guard lock(mutex_);
        return size_locked();
    }
    size_t capacity() const { return capacity_; }

    // Moves everything waiting into `out` (appending). Returns false when the channel
    // is closed (no senders left, or the receiver closed it) and nothing was waiting.
    bool drain(std::vector<T>& out) {
        std::lock_guard lock(mutex_);
        if (size_locked() == 0) return !(senders_ == 0 || receiver_closed_);
        for (size_t i = head_; i < items_.size(); ++i) out.push_back(std::move(items_[i]));
        release_storage_locked();
        return true;
    }

    // Takes one waiting item, if any.
    std::optional<T> try_take() {
        std::lock_guard lock(mutex_);
        if (size_locked() == 0) return std::nullopt;
        std::optional<T> item(std::move(items_[head_++]));
        if (head_ == items_.size()) release_storage_locked();
        return item;
    }

    // True once no sender is left (or the receiver closed) and nothing is waiting.
    bool finished() const {
        std::lock_guard lock(mutex_);
        return size_locked() == 0 && (senders_ == 0 || receiver_closed_);
    }

    // The receiver's side is gone: later offers fail as closed, waiting items are discarded.
    void close_receiver() {
        std::vector<T> discarded;
        {
            std::lock_guard lock(mutex_);
            receiver_closed_ = true;
            discarded.swap(items_);
            head_ = 0;
            waker_ = nullptr;
        }
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void remove_sender() {
        bool last;
        {
            std::lock_guard lock(mutex_);
            last = --senders_ == 0;
        }
        if (last) wake();
    }

private:
    size_t size_locked() const { return items_.size() - head_; }

    void release_storage_locked() {
        head_ = 0;
        // Keep a small buffer for the steady trickle; give back anything a burst grew.
        if (items_.capacity() > 4) {
            std::vector<T>().swap(items_);
        } else {
            items_.clear();
        }
    }

    void wake() {
        ChannelWaker waker;
        {
            std::lock_guard lock(mutex_);
            if (!waker_) return;
            waker = waker_;
        }
        waker();
    }

    mutable std::mutex mutex_;
    std::vector<T> items_;
    size_t head_ = 0;
    const size_t capacity_;
    size_t senders_ = 0;
    bool receiver_closed_ = false;
    ChannelWaker waker_;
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

    OfferResult offer(T item) const {
        return state_ ? state_->offer(std::move(item)) : OfferResult::Closed;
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
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    bool drain(std::vector<T>& out) { return state_->drain(out); }
    std::optional<T> try_take() { return state_->try_take(); }
    bool finished() const { return state_->finished(); }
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

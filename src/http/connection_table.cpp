/*
 * Keeps per-address counts and an accept-ordered, doubly linked list of slots, all under one
 * mutex. admit checks the per-address cap, then the shared descriptor budget. When the budget is
 * full it sheds the oldest idle slot, then appends the new slot at the newest end. unlink is the
 * single path that takes a slot out and lowers both counts, whether it is reached through release
 * or through a shed. The free functions size the budget from RLIMIT_NOFILE.
 */
#include "http/connection_table.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace brimwick {

namespace {

constexpr uint64_t kMinDescriptorReserve = 64;
constexpr uint64_t kReserveDivisor = 8;
constexpr uint64_t kUnlimitedOpenFiles = uint64_t{1} << 20;

}  // namespace

// A null table_ means the slot was never admitted, so there is nothing to lock or uncount.
void HttpConnectionSlot::release() {
    if (table_ == nullptr) return;
    // A shed on another thread may have uncounted the slot already.
    std::lock_guard lock(table_->lock_);
    if (counted_) table_->unlink(*this);
}

HttpConnectionTable::HttpConnectionTable(uint64_t per_address, uint64_t descriptor_budget)
    : per_address_(per_address == 0 ? 1 : per_address), descriptor_budget_(descriptor_budget) {}

void HttpConnectionTable::unlink(HttpConnectionSlot& slot) {
    (slot.older_ ? slot.older_->newer_ : oldest_) = slot.newer_;
    (slot.newer_ ? slot.newer_->older_ : newest_) = slot.older_;
    slot.older_ = slot.newer_ = nullptr;
    slot.counted_ = false;
    --open_;
    // An address's entry is erased with its last connection, so the map holds positive counts
    // only.
    if (auto it = per_address_counts_.find(slot.address_); it != per_address_counts_.end()) {
        if (it->second <= 1) {
            per_address_counts_.erase(it);
        } else {
            --it->second;
        }
    }
}

ShedConnection HttpConnectionTable::shed_oldest_locked(Clock::time_point now) {
    // A slot qualifies when its waiting stamp is at or before now minus kShedAfterWaiting,
    // compared as raw clock ticks.
    const Clock::rep latest = (now - kShedAfterWaiting).time_since_epoch().count();
    // In accept order. Answering connections are few and brief, and a connection whose
    // wait began recently was usually accepted recently, so the walk stops early.
    for (HttpConnectionSlot* slot = oldest_; slot != nullptr; slot = slot->newer_) {
        // kAnswering is later than any instant, so it is skipped here too.
        if (slot->waiting_since_.load(std::memory_order_relaxed) > latest) continue;
        // The closer is moved out before unlinking so that it is returned to the caller rather
        // than run while the lock is held.
        ShedConnection shed = std::move(slot->shed_);
        unlink(*slot);
        return shed;
    }
    return {};
}

HttpAdmissionOutcome HttpConnectionTable::admit(HttpConnectionSlot& slot, const IpAddress& address,
                                                uint64_t others_open, Clock::time_point now,
                                                ShedConnection shed) {
    HttpAdmissionOutcome outcome;
    std::lock_guard lock(lock_);
    auto count = per_address_counts_.find(address);
    // With per_address 3 and three connections already open from one address, a fourth is refused
    // even when the budget has room.
    if (count != per_address_counts_.end() && count->second >= per_address_) {
        outcome.admission = HttpAdmission::OverAddressLimit;
        return outcome;
    }
    // A shed lowers open_ by one and the new connection raises it again, so the total stays at the
    // budget instead of passing it.
    if (open_ + others_open >= descriptor_budget_) {
        outcome.shed = shed_oldest_locked(now);
        if (!outcome.shed) {
            outcome.admission = HttpAdmission::OverProcessLimit;
            return outcome;
        }
    }
    // operator[] creates the entry at zero for an address's first connection.
    ++per_address_counts_[address];
    ++open_;
    slot.table_ = this;
    slot.counted_ = true;
    slot.address_ = address;
    slot.shed_ = std::move(shed);
    slot.mark_waiting(now);
    // Appending at the newest end keeps the list in accept order, which lets shed_oldest_locked
    // find the oldest connection first.
    slot.older_ = newest_;
    slot.newer_ = nullptr;
    (newest_ ? newest_->newer_ : oldest_) = &slot;
    newest_ = &slot;
    return outcome;
}

ShedConnection HttpConnectionTable::shed_oldest(Clock::time_point now) {
    std::lock_guard lock(lock_);
    return shed_oldest_locked(now);
}

uint64_t HttpConnectionTable::open() const {
    std::lock_guard lock(lock_);
    return open_;
}

uint64_t HttpConnectionTable::open_from(const IpAddress& address) const {
    std::lock_guard lock(lock_);
    auto it = per_address_counts_.find(address);
    return it == per_address_counts_.end() ? 0 : it->second;
}

uint64_t connection_descriptor_budget(uint64_t open_files_limit) {
    // A limit of 1024 gives a reserve of max(64, 128) = 128 and a budget of 896. A limit of 100
    // caps the reserve at min(max(64, 12), 50) = 50, leaving 50.
    const uint64_t limit = std::min(open_files_limit, kUnlimitedOpenFiles);
    const uint64_t reserve = std::min(std::max(kMinDescriptorReserve, limit / kReserveDivisor), limit / 2);
    return limit - reserve;
}

uint64_t open_files_soft_limit() {
    rlimit limit{};
    // A failed getrlimit is treated the same as an unlimited soft limit.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimitedOpenFiles;
    return limit.rlim_cur;
}

}  // namespace brimwick

#include "session/heartbeat_ring.hpp"

namespace brimwick {

HeartbeatRing::HeartbeatRing() {
    for (RingHook& head : heads_) head.prev_ = head.next_ = &head;
}

// Into the slot the next tick visits, marked fresh: that visit only clears the mark,
// and the one a whole period later is the first.
void HeartbeatRing::enlist(RingHook& member) {
    std::lock_guard lock(mutex_);
    if (member.next_ != nullptr) return;
    RingHook& head = heads_[due_];
    member.prev_ = head.prev_;
    member.next_ = &head;
    head.prev_->next_ = &member;
    head.prev_ = &member;
    member.fresh_ = true;
}

void HeartbeatRing::remove(RingHook& member) {
    std::lock_guard lock(mutex_);
    if (member.next_ == nullptr) return;
    member.prev_->next_ = member.next_;
    member.next_->prev_ = member.prev_;
    member.prev_ = member.next_ = nullptr;
}

}  // namespace brimwick

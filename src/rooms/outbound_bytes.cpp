/*
 * Prepares encoded frames for peers' outbound queues and supplies the byte accounting those queues
 * use. QueuedFrameBuffers lends kept vectors to copy() and takes them back in recycle(), counting
 * only the capacity of the buffers it holds. outbound_byte_bounds weighs each frame with its
 * WebSocket header, and it raises the configured limits to their minimums first.
 */
#include "rooms/outbound_bytes.hpp"

#include <algorithm>

#include "protocol/codec.hpp"
#include "websocket/frame_writer.hpp"

namespace brimwick {

QueuedFrame queued_frame(const OuterFrame& frame) {
    return QueuedFrame{encode_frame(frame)};
}

// The lent buffer's capacity leaves kept_bytes_, so kept_bytes_ counts only the buffers still in
// the pool.
QueuedFrame QueuedFrameBuffers::copy(std::span<const uint8_t> bytes) {
    QueuedFrame frame;
    if (!spare_.empty()) {
        frame.bytes = std::move(spare_.back());
        spare_.pop_back();
        kept_bytes_ -= frame.bytes.capacity();
    }
    frame.bytes.assign(bytes.begin(), bytes.end());
    return frame;
}

void QueuedFrameBuffers::recycle(std::vector<QueuedFrame>& frames) {
    for (QueuedFrame& frame : frames) {
        const std::size_t capacity = frame.bytes.capacity();
        // A buffer is kept only when all three bounds hold; the others are freed by
        // frames.clear(). Example: with kept_bytes_ at 1,000,000, a 65,536-byte buffer is dropped
        // because the total would pass 1,048,576.
        if (spare_.size() < kMaxBuffers && capacity <= kMaxBufferBytes && kept_bytes_ + capacity <= kMaxKeptBytes) {
            frame.bytes.clear();
            kept_bytes_ += capacity;
            spare_.push_back(std::move(frame.bytes));
        }
    }
    frames.clear();
}

std::size_t outbound_wire_bytes(const QueuedFrame& frame) {
    return ws::frame_header_size(frame.bytes.size()) + frame.bytes.size();
}

uint64_t effective_queued_bytes_per_peer(const LimitsConfig& limits) {
    return std::max(limits.max_queued_bytes_per_peer, kMinQueuedBytesPerPeer);
}

uint64_t effective_queued_bytes_total(const LimitsConfig& limits) {
    // Example: a configured per-peer bound of 100 becomes 1,052,672, and a configured total of
    // 500,000 is then raised to 1,052,672 as well.
    return std::max(limits.max_queued_bytes_total, effective_queued_bytes_per_peer(limits));
}

ByteBounds<QueuedFrame> outbound_byte_bounds(const LimitsConfig& limits, std::shared_ptr<HeldBytes> shared) {
    return ByteBounds<QueuedFrame>{
        .weigh = &outbound_wire_bytes,
        .per_peer = effective_queued_bytes_per_peer(limits),
        .shared = std::move(shared),
    };
}

}  // namespace brimwick

#include "rooms/outbound_bytes.hpp"

#include <algorithm>

#include "protocol/codec.hpp"
#include "websocket/frame_writer.hpp"

namespace brimwick {

std::size_t outbound_wire_bytes(const OuterFrame& frame) {
    const std::size_t size = encoded_size(frame);
    return ws::frame_header_size(size) + size;
}

uint64_t effective_queued_bytes_per_peer(const LimitsConfig& limits) {
    return std::max(limits.max_queued_bytes_per_peer, kMinQueuedBytesPerPeer);
}

uint64_t effective_queued_bytes_total(const LimitsConfig& limits) {
    return std::max(limits.max_queued_bytes_total, effective_queued_bytes_per_peer(limits));
}

ByteBounds<OuterFrame> outbound_byte_bounds(const LimitsConfig& limits, std::shared_ptr<HeldBytes> shared) {
    return ByteBounds<OuterFrame>{
        .weigh = &outbound_wire_bytes,
        .per_peer = effective_queued_bytes_per_peer(limits),
        .shared = std::move(shared),
    };
}

}  // namespace brimwick

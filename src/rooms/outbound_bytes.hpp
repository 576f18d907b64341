// What the bytes waiting for peers are weighed with and bounded by: the size of a
// queued frame on the wire, and the per-peer and server-wide bounds the outbound
// channels enforce, taken from the `limits` configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "config/config.hpp"
#include "protocol/frame.hpp"
#include "rooms/peer_channel.hpp"

namespace brimwick {

// A peer must always be able to take one frame of the largest size a session sends
// (1 MiB of encoding) with its WebSocket header, and some room for the control
// frames queued beside it; smaller configured bounds are raised to this.
inline constexpr uint64_t kMinQueuedBytesPerPeer = 1048576 + 4096;

// The bytes a frame takes once it is encoded with its WebSocket header: what it
// will occupy in the connection's output.
std::size_t outbound_wire_bytes(const OuterFrame& frame);

// The configured bounds as the relay applies them (each at least
// kMinQueuedBytesPerPeer; the server-wide one at least the per-peer one).
uint64_t effective_queued_bytes_per_peer(const LimitsConfig& limits);
uint64_t effective_queued_bytes_total(const LimitsConfig& limits);

// The bounds of one peer's outbound queue, sharing the server-wide account `shared`.
ByteBounds<OuterFrame> outbound_byte_bounds(const LimitsConfig& limits, std::shared_ptr<HeldBytes> shared);

}  // namespace brimwick

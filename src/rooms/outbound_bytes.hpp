// What waits for peers: frames already encoded, weighed by what they will occupy on the
// wire, and the per-peer and server-wide bounds the outbound channels enforce, taken
// from the `limits` configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "config/config.hpp"
#include "protocol/frame.hpp"
#include "rooms/peer_channel.hpp"

namespace brimwick {

// A frame in a peer's queue: the MessagePack bytes its session writes after a WebSocket
// header, as they are. Encoded once by whoever queued it (or received that way), in one
// buffer that the queue and the session move without copying.
struct QueuedFrame {
    std::vector<uint8_t> bytes;
    bool operator==(const QueuedFrame&) const = default;
};

// Encodes a frame for a peer's queue: the relay's own (peer_joined, peer_left, evicted,
// error) and relayed frames that arrived in another valid form.
QueuedFrame queued_frame(const OuterFrame& frame);

// The buffers of written frames, kept by one thread for the frames its connections
// forward next, so that relaying allocates nothing in the steady state. A buffer joins
// the pool of the thread that wrote it, whichever thread filled it: no thread touches
// another's pool. Kept buffers are also warm: a frame of several KiB copied into memory
// the allocator has just taken from the system pays a page fault per page, which costs
// more than the copy. Bounded in count (a batch's worth), in each buffer's size and in
// their total.
class QueuedFrameBuffers {
public:
    static constexpr std::size_t kMaxBuffers = 64;
    static constexpr std::size_t kMaxBufferBytes = 65536;
    static constexpr std::size_t kMaxKeptBytes = 1048576;

    QueuedFrameBuffers() { spare_.reserve(kMaxBuffers); }

    // A frame holding a copy of `bytes`, in a kept buffer when there is one.
    QueuedFrame copy(std::span<const uint8_t> bytes);
    // Keeps what buffers of `frames` fit, and empties it.
    void recycle(std::vector<QueuedFrame>& frames);
    std::size_t kept() const { return spare_.size(); }

private:
    std::vector<std::vector<uint8_t>> spare_;
    std::size_t kept_bytes_ = 0;  // their capacities
};

// A peer must always be able to take one frame of the largest size a session sends
// (1 MiB of encoding) with its WebSocket header, and some room for the control
// frames queued beside it; smaller configured bounds are raised to this.
inline constexpr uint64_t kMinQueuedBytesPerPeer = 1048576 + 4096;

// The bytes a queued frame takes with its WebSocket header: what it will occupy in the
// connection's output.
std::size_t outbound_wire_bytes(const QueuedFrame& frame);

// The configured bounds as the relay applies them (each at least
// kMinQueuedBytesPerPeer; the server-wide one at least the per-peer one).
uint64_t effective_queued_bytes_per_peer(const LimitsConfig& limits);
uint64_t effective_queued_bytes_total(const LimitsConfig& limits);

// The bounds of one peer's outbound queue, sharing the server-wide account `shared`.
ByteBounds<QueuedFrame> outbound_byte_bounds(const LimitsConfig& limits, std::shared_ptr<HeldBytes> shared);

}  // namespace brimwick

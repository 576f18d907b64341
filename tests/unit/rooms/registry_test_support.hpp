// A peer as the registry sees it, without a session: the receiving sides of its
// outbound queue and signal channel, and what it would put in its join.
#pragma once

#include <gtest/gtest.h>

// Designated initializers here leave the other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <optional>
#include <string>
#include <vector>

#include "protocol/codec.hpp"
#include "rooms/registry.hpp"
#include "rooms/registry_testing.hpp"

namespace brimwick::testing_support {

inline Bytes32 bytes32(uint8_t fill) {
    Bytes32 b;
    b.fill(fill);
    return b;
}

struct TestPeer {
    Role role = Role::Cli;
    uint64_t conn_id = 0;
    Bytes32 device_pubkey{};
    Receiver<QueuedFrame> outbound;
    Receiver<EvictReason> signal;
    // Set before join() to keep a sender of our own (to fill the queue from the test).
    std::optional<Sender<QueuedFrame>> outbound_copy;

    // What waits for the peer, decoded as the peer would decode it.
    std::vector<OuterFrame> frames() {
        std::vector<QueuedFrame> queued;
        outbound.drain(queued);
        std::vector<OuterFrame> out;
        for (const QueuedFrame& frame : queued) {
            auto decoded = decode_frame(frame.bytes);
            EXPECT_TRUE(decoded.has_value()) << "a queued frame does not decode";
            if (decoded) out.push_back(std::move(*decoded));
        }
        return out;
    }
    std::vector<EvictReason> signals() {
        std::vector<EvictReason> out;
        signal.drain(out);
        return out;
    }
};

struct JoinOptions {
    std::optional<Bytes32> relay_admission;
    AppJoinIntent intent = AppJoinIntent::Resume;
    size_t capacity = 8;
    bool keep_outbound_copy = false;
    std::optional<Bytes32> pairing_token_proof;
    std::optional<Bytes32> connection_salt;
    // Byte bounds of the peer's outbound queue; none by default.
    ByteBounds<QueuedFrame> bytes{};
};

// Builds a peer and its JoinRequest; the caller passes the request to join_room.
inline std::pair<TestPeer, JoinRequest> make_join(std::string room_id, Role role, uint64_t conn_id,
                                                  Bytes32 device_pubkey, JoinOptions options = {}) {
    auto [out_tx, out_rx] = make_channel<QueuedFrame>(options.capacity, nullptr, options.bytes);
    auto [sig_tx, sig_rx] = make_channel<EvictReason>(1);
    TestPeer peer{.role = role,
                  .conn_id = conn_id,
                  .device_pubkey = device_pubkey,
                  .outbound = std::move(out_rx),
                  .signal = std::move(sig_rx)};
    if (options.keep_outbound_copy) peer.outbound_copy = out_tx;
    JoinRequest request{.room_id = std::move(room_id),
                        .role = role,
                        .conn_id = conn_id,
                        .device_pubkey = device_pubkey,
                        .pairing_token_proof = options.pairing_token_proof,
                        .relay_admission = options.relay_admission,
                        .connection_salt = options.connection_salt,
                        .app_join_intent = options.intent,
                        .outbound = std::move(out_tx),
                        .signal = std::move(sig_tx)};
    return {std::move(peer), std::move(request)};
}

inline Data data_frame(size_t ciphertext_bytes, uint64_t seq = 1) {
    return Data{.room_id = "r",
                .direction = Direction::CliToApp,
                .seq = seq,
                .nonce = {},
                .ciphertext = std::vector<uint8_t>(ciphertext_bytes, 0xAB)};
}

inline const Room* find_room(RoomRegistry& registry, std::string_view room_id) {
    return find_room_for_test(registry, room_id);
}

}  // namespace brimwick::testing_support

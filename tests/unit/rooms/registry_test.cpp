/*
 * Tests RoomRegistry's joins, admission values, pairing notifications, leaves, forwarding and
 * slow-consumer eviction. The RegistryTest fixture holds one registry, the room id "room-1" and a
 * fixed instant t0. joined() expects a join to succeed, while try_join returns the Result and
 * still hands back the TestPeer. A TestPeer's frames() and signals() take out whatever the
 * registry queued for it. Most tests drain both peers right after pairing so later checks see only
 * what the step under test caused. Log tests capture stderr around one call and compare the exact
 * warning lines, which pins the order in which the registry notifies, drops and evicts.
 */
#include "rooms/registry.hpp"

#include <gtest/gtest.h>

// Designated initializers here leave the other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <string>
#include <vector>

#include "registry_test_support.hpp"

namespace brimwick {
namespace {

using namespace std::chrono_literals;
using testing_support::bytes32;
using testing_support::data_frame;
using testing_support::find_room;
using testing_support::JoinOptions;
using testing_support::make_join;
using testing_support::TestPeer;

// Every test gets a new registry, so rooms and totals never carry over between tests.
class RegistryTest : public ::testing::Test {
protected:
    // Joins a peer and expects success; returns the peer and the takeover flag.
    TestPeer joined(Role role, uint64_t conn_id, Bytes32 key, JoinOptions options = {},
                    bool* took_over = nullptr) {
        auto [peer, request] = make_join(room, role, conn_id, key, options);
        auto result = join_room(registry, std::move(request), t0);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
        // took_over is written only on success and only when the caller passed a pointer.
        if (result && took_over) *took_over = result->took_over_app;
        // std::move is needed because a structured binding is not moved implicitly on return.
        return std::move(peer);
    }

    // The peer is handed back through peer_out even when the join is refused, so the caller can
    // still check the channels of a refused peer.
    Result<JoinOutcome, RoomJoinError> try_join(TestPeer& peer_out, Role role, uint64_t conn_id,
                                                Bytes32 key, JoinOptions options = {}) {
        auto [peer, request] = make_join(room, role, conn_id, key, options);
        peer_out = std::move(peer);
        return join_room(registry, std::move(request), t0);
    }

    RoomRegistry registry;
    std::string room = "room-1";
    // A fixed instant keeps the updated_at comparisons exact.
    Instant t0 = Instant{} + 10h;
};

// Every join is counted once, by role and outcome, and so is every older connection
// a join puts out; a takeover is told apart from a resume.
TEST_F(RegistryTest, JoinTotalsCountEveryOutcome) {
    // Traced: app 1 with no cli is peer_not_registered, and cli 2 with value 7 is accepted. cli 3
    // with value 8 is admission_rejected. cli 4 is accepted and replaces cli 2. App 5 is accepted.
    // App 6 with a new key and the default intent is app_session_taken. App 7 resumes on the same
    // key and replaces app 5, and app 8's takeover replaces app 7. That makes cli 2/1/1 and app
    // 3/1/1/2, plus one takeover.
    TestPeer out;
    EXPECT_FALSE(try_join(out, Role::App, 1, bytes32(9)));  // no cli yet
    TestPeer first_cli = joined(Role::Cli, 2, bytes32(1), {.relay_admission = bytes32(7)});
    EXPECT_FALSE(try_join(out, Role::Cli, 3, bytes32(1), {.relay_admission = bytes32(8)}));
    TestPeer cli = joined(Role::Cli, 4, bytes32(1), {.relay_admission = bytes32(7)});
    TestPeer app = joined(Role::App, 5, bytes32(2), {.relay_admission = bytes32(7)});
    EXPECT_FALSE(try_join(out, Role::App, 6, bytes32(3), {.relay_admission = bytes32(7)}));
    TestPeer same_app = joined(Role::App, 7, bytes32(2), {.relay_admission = bytes32(7)});
    TestPeer new_app = joined(Role::App, 8, bytes32(3),
                              {.relay_admission = bytes32(7), .intent = AppJoinIntent::Takeover});

    EXPECT_EQ(join_totals(registry),
              (JoinTotals{.cli = {.accepted = 2, .admission_rejected = 1, .replaced_older = 1},
                          .app = {.accepted = 3, .peer_not_registered = 1, .app_session_taken = 1,
                                  .replaced_older = 2},
                          .app_taken_over = 1}));
}

// Each error kind maps to fixed text and an ErrorCode. The PeerNotRegistered text names the
// missing role, and NotificationUndeliverable maps to JoinNotificationFailed.
TEST_F(RegistryTest, JoinErrorTextsAndCodes) {
    using K = RoomJoinError::Kind;
    const struct {
        RoomJoinError error;
        std::string text;
        ErrorCode code;
    } cases[] = {
        {{K::PeerNotRegistered, Role::Cli}, "cli not registered", ErrorCode::PeerNotRegistered},
        {{K::AdmissionRejected}, "relay admission rejected", ErrorCode::AdmissionRejected},
        {{K::NotificationUndeliverable}, "join notification undeliverable",
         ErrorCode::JoinNotificationFailed},
        {{K::AppSessionTaken}, "another app already owns this session", ErrorCode::AppSessionTaken},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.code(), c.code);
    }
}

TEST_F(RegistryTest, AppWithoutCliIsRefusedAndLeavesNoRoom) {
    TestPeer app;
    auto result = try_join(app, Role::App, 1, bytes32(2));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              (RoomJoinError{.kind = RoomJoinError::Kind::PeerNotRegistered, .role = Role::Cli}));
    // A refused app leaves no empty room behind.
    EXPECT_EQ(find_room(registry, room), nullptr);
    EXPECT_TRUE(app.outbound.finished()) << "the registry keeps no handle of a refused peer";
}

// A cli that joins with no admission value leaves the room unprotected, so any value checks as
// RoomUnprotected.
TEST_F(RegistryTest, UnprotectedRoomAdmitsAnyAppAndACliLaterProtectsIt) {
    TestPeer cli = joined(Role::Cli, 1, bytes32(1));
    EXPECT_EQ(check_room_admission(registry, room, bytes32(9)), AdmissionCheck::RoomUnprotected);

    TestPeer app = joined(Role::App, 2, bytes32(2), {.relay_admission = bytes32(9)});
    TestPeer app2 = joined(Role::App, 3, bytes32(2));
    EXPECT_EQ(check_room_admission(registry, room, bytes32(9)), AdmissionCheck::RoomUnprotected)
        << "only a cli sets the value";

    // A later cli's value protects the room, and another cli presenting that same value is
    // accepted.
    TestPeer cli2 = joined(Role::Cli, 4, bytes32(1), {.relay_admission = bytes32(5)});
    EXPECT_EQ(check_room_admission(registry, room, bytes32(5)), AdmissionCheck::Ok);
    TestPeer cli3 = joined(Role::Cli, 5, bytes32(1), {.relay_admission = bytes32(5)});
    EXPECT_EQ(check_room_admission(registry, room, bytes32(5)), AdmissionCheck::Ok);
}

// Each attempt uses Takeover, so an app could not be refused for holding a different session. The
// only refusal left open is admission.
TEST_F(RegistryTest, ProtectedRoomRejectsMissingOrDifferentValueWithoutDisturbingPeers) {
    const Bytes32 secret = bytes32(7);
    TestPeer cli = joined(Role::Cli, 1, bytes32(1), {.relay_admission = secret});
    TestPeer app = joined(Role::App, 2, bytes32(2), {.relay_admission = secret});
    cli.frames();
    app.frames();

    // Flipping one bit in the first byte and one in the last shows every byte takes part in the
    // comparison; nullopt stands for a value left out.
    Bytes32 first_byte = secret;
    first_byte[0] ^= 1;
    Bytes32 last_byte = secret;
    last_byte[31] ^= 0x80;
    const std::optional<Bytes32> presented[] = {std::nullopt, first_byte, last_byte};
    for (Role role : {Role::Cli, Role::App}) {
        for (const auto& value : presented) {
            TestPeer newcomer;
            auto result = try_join(newcomer, role, 10, bytes32(1),
                                   {.relay_admission = value, .intent = AppJoinIntent::Takeover});
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, RoomJoinError::Kind::AdmissionRejected);
        }
    }
    // Six refused attempts queued nothing for either present peer, and both keep their slots.
    EXPECT_TRUE(cli.frames().empty());
    EXPECT_TRUE(cli.signals().empty());
    EXPECT_TRUE(app.frames().empty());
    EXPECT_TRUE(app.signals().empty());
    EXPECT_EQ(find_room(registry, room)->cli->conn_id, 1u);
    EXPECT_EQ(find_room(registry, room)->app->conn_id, 2u);
}

TEST_F(RegistryTest, CheckRoomAdmission) {
    EXPECT_EQ(check_room_admission(registry, room, bytes32(1)), AdmissionCheck::RoomNotFound);
    TestPeer cli = joined(Role::Cli, 1, bytes32(1), {.relay_admission = bytes32(3)});
    Bytes32 near = bytes32(3);
    // near matches bytes32(3) everywhere but byte 17, and that alone makes it Unauthorized.
    near[17] = 4;
    EXPECT_EQ(check_room_admission(registry, room, bytes32(3)), AdmissionCheck::Ok);
    EXPECT_EQ(check_room_admission(registry, room, near), AdmissionCheck::Unauthorized);
    EXPECT_EQ(check_room_admission(registry, "other", bytes32(3)), AdmissionCheck::RoomNotFound);
}

// The peer already present hears of the newcomer, and the newcomer of it, each with
// the other's role, key, proof and salt.
TEST_F(RegistryTest, PairingNotifiesBothPeers) {
    TestPeer cli = joined(Role::Cli, 1, bytes32(1),
                          {.pairing_token_proof = bytes32(11), .connection_salt = bytes32(12)});
    EXPECT_TRUE(cli.frames().empty()) << "alone in the room, nobody is told anything";
    TestPeer app = joined(Role::App, 2, bytes32(2), {.connection_salt = bytes32(22)});

    // The app joined without a proof, so the cli's notice carries nullopt for it, while the app's
    // notice carries the cli's proof and salt.
    EXPECT_EQ(cli.frames(), (std::vector<OuterFrame>{PeerJoined{.role = Role::App,
                                                                .device_pubkey = bytes32(2),
                                                                .pairing_token_proof = std::nullopt,
                                                                .connection_salt = bytes32(22)}}));
    EXPECT_EQ(app.frames(), (std::vector<OuterFrame>{PeerJoined{.role = Role::Cli,
                                                                .device_pubkey = bytes32(1),
                                                                .pairing_token_proof = bytes32(11),
                                                                .connection_salt = bytes32(12)}}));
}

TEST_F(RegistryTest, SecondCliReplacesFirst) {
    TestPeer first = joined(Role::Cli, 1, bytes32(1));
    TestPeer app = joined(Role::App, 2, bytes32(2));
    first.frames();
    app.frames();

    TestPeer second = joined(Role::Cli, 3, bytes32(3));
    // The old cli gets PeerLeft naming its own role and a Replaced signal, then both of its
    // channels finish.
    EXPECT_EQ(first.frames(), (std::vector<OuterFrame>{PeerLeft{.role = Role::Cli}}));
    EXPECT_EQ(first.signals(), (std::vector<EvictReason>{EvictReason::Replaced}));
    EXPECT_TRUE(first.outbound.finished()) << "its slot is gone, so its queue closed";
    EXPECT_TRUE(first.signal.finished());
    ASSERT_EQ(app.frames().size(), 1u) << "the app hears of the new cli";
    // The new cli's one frame is the notice of the app already present.
    EXPECT_EQ(second.frames().size(), 1u);
}

// Resume on the same device replaces the old app quietly, with no frame and a Replaced signal.
// Resume from another device is refused. Takeover from either device sends the old app Evicted and
// a TakenOver signal, and sets took_over_app.
TEST_F(RegistryTest, AppIntentsAgainstPresentApp) {
    const struct {
        const char* name;
        AppJoinIntent intent;
        Bytes32 key;
        bool admitted;
        std::vector<OuterFrame> old_frames;
        std::vector<EvictReason> old_signals;
        bool flag;
    } cases[] = {
        {"resume, same device", AppJoinIntent::Resume, bytes32(2), true, {},
         {EvictReason::Replaced}, false},
        {"resume, other device", AppJoinIntent::Resume, bytes32(9), false, {}, {}, false},
        {"takeover, same device", AppJoinIntent::Takeover, bytes32(2), true, {Evicted{}},
         {EvictReason::TakenOver}, true},
        {"takeover, other device", AppJoinIntent::Takeover, bytes32(9), true, {Evicted{}},
         {EvictReason::TakenOver}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh registry per case keeps one case's displaced app from shaping the next.
        RoomRegistry fresh;
        auto [cli, cli_req] = make_join(room, Role::Cli, 1, bytes32(1));
        ASSERT_TRUE(join_room(fresh, std::move(cli_req), t0).has_value());
        auto [old_app, old_req] = make_join(room, Role::App, 2, bytes32(2));
        ASSERT_TRUE(join_room(fresh, std::move(old_req), t0).has_value());
        cli.frames();
        old_app.frames();

        auto [app, req] = make_join(room, Role::App, 3, c.key, {.intent = c.intent});
        auto result = join_room(fresh, std::move(req), t0);
        ASSERT_EQ(result.has_value(), c.admitted);
        if (!c.admitted) {
            EXPECT_EQ(result.error().kind, RoomJoinError::Kind::AppSessionTaken);
            EXPECT_TRUE(cli.frames().empty());
            EXPECT_FALSE(old_app.outbound.finished()) << "the present app keeps its slot";
            continue;
        }
        EXPECT_EQ(result->took_over_app, c.flag);
        EXPECT_EQ(old_app.frames(), c.old_frames);
        EXPECT_EQ(old_app.signals(), c.old_signals);
        EXPECT_TRUE(old_app.outbound.finished());
        EXPECT_EQ(cli.frames().size(), 1u) << "the cli hears of the new app";
        EXPECT_EQ(app.frames().size(), 1u);
    }
}

TEST_F(RegistryTest, LeavingAppTellsNobodyLeavingCliTellsApp) {
    TestPeer cli = joined(Role::Cli, 1, bytes32(1));
    TestPeer app = joined(Role::App, 2, bytes32(2));
    cli.frames();
    app.frames();

    // An app's departure is not announced to the cli, and the room stays because the cli still
    // holds its slot.
    leave_room(registry, room, Role::App, 2);
    EXPECT_TRUE(cli.frames().empty());
    EXPECT_TRUE(app.outbound.finished());
    ASSERT_NE(find_room(registry, room), nullptr);

    TestPeer app2 = joined(Role::App, 3, bytes32(2));
    app2.frames();
    leave_room(registry, room, Role::Cli, 1);
    // A departing cli is announced to the app. The room is removed only when the last slot
    // empties, as the final leave shows.
    EXPECT_EQ(app2.frames(), (std::vector<OuterFrame>{PeerLeft{.role = Role::Cli}}));
    ASSERT_NE(find_room(registry, room), nullptr) << "the app is still there";

    leave_room(registry, room, Role::App, 3);
    EXPECT_EQ(find_room(registry, room), nullptr);
}

TEST_F(RegistryTest, StaleConnectionCannotTouchItsSuccessor) {
    TestPeer first = joined(Role::Cli, 1, bytes32(1));
    TestPeer second = joined(Role::Cli, 2, bytes32(1));
    TestPeer app = joined(Role::App, 3, bytes32(2));
    second.frames();
    app.frames();

    // Connection 1 was already replaced by connection 2. Its leave and forward, and a leave for
    // unknown app connection 99, must touch neither slot and must not refresh updated_at.
    leave_room(registry, room, Role::Cli, 1);
    forward_frame(registry, room, Role::Cli, 1, data_frame(4), t0 + 5s);
    leave_room(registry, room, Role::App, 99);

    const Room* r = find_room(registry, room);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cli->conn_id, 2u);
    EXPECT_EQ(r->app->conn_id, 3u);
    EXPECT_EQ(r->updated_at, t0) << "a stale forward is not activity";
    EXPECT_TRUE(app.frames().empty());
}

TEST_F(RegistryTest, ForwardDeliversAndRefreshesActivityEvenWithoutPartner) {
    TestPeer cli = joined(Role::Cli, 1, bytes32(1));
    // A cli alone still refreshes updated_at; its frame has no partner to reach.
    forward_frame(registry, room, Role::Cli, 1, data_frame(4), t0 + 3s);
    EXPECT_EQ(find_room(registry, room)->updated_at, t0 + 3s);

    TestPeer app = joined(Role::App, 2, bytes32(2));
    cli.frames();
    app.frames();
    forward_frame(registry, room, Role::Cli, 1, data_frame(4, 7), t0 + 4s);
    // An ack from the app travels back to the cli, and it counts as relayed alongside the data
    // frame.
    forward_frame(registry, room, Role::App, 2, Ack{.room_id = room, .seq = 7}, t0 + 5s);
    EXPECT_EQ(app.frames(), (std::vector<OuterFrame>{data_frame(4, 7)}));
    EXPECT_EQ(cli.frames(), (std::vector<OuterFrame>{Ack{.room_id = room, .seq = 7}}));
    EXPECT_EQ(find_room(registry, room)->updated_at, t0 + 5s);
    EXPECT_EQ(counters_for_test(registry).outbound_queue_high_water.load(), 0u);
    // Only what reached a partner counts: not the data frame sent while alone.
    EXPECT_EQ(relayed_totals(registry),
              (RelayedTotals{.data_cli_to_app = 1, .ack_app_to_cli = 1, .payload_bytes_cli_to_app = 4}));
}

// A frame forwarded as it came reaches the partner byte for byte, in one queued
// buffer, and is counted from what the sender's check found in it.
TEST_F(RegistryTest, ForwardQueuesTheGivenBytesAndCountsTheirCiphertext) {
    TestPeer cli = joined(Role::Cli, 1, bytes32(1));
    TestPeer app = joined(Role::App, 2, bytes32(2));
    cli.frames();
    app.frames();
    const QueuedFrame data = queued_frame(data_frame(300, 9));
    const QueuedFrame ack = queued_frame(Ack{.room_id = room, .direction = Direction::AppToCli, .seq = 9});
    // The caller supplies is_data and ciphertext_bytes. The data frame counts 300 payload bytes
    // from the field. The ack, left at its defaults, is counted under ack_app_to_cli.
    forward_frame(registry, room, Role::Cli, 1, RelayedFrame{.encoded = data, .is_data = true, .ciphertext_bytes = 300},
                  t0);
    forward_frame(registry, room, Role::App, 2, RelayedFrame{.encoded = ack}, t0);
    std::vector<QueuedFrame> to_app;
    std::vector<QueuedFrame> to_cli;
    app.outbound.drain(to_app);
    cli.outbound.drain(to_cli);
    // One drained buffer each, equal to the encoded bytes given, shows the frame was queued as
    // given.
    EXPECT_EQ(to_app, std::vector<QueuedFrame>{data});
    EXPECT_EQ(to_cli, std::vector<QueuedFrame>{ack});
    EXPECT_EQ(relayed_totals(registry),
              (RelayedTotals{.data_cli_to_app = 1, .ack_app_to_cli = 1, .payload_bytes_cli_to_app = 300}));
}

// What a sender learns of its partner's queue, to let a partner that is behind catch
// up: forward reports the frames now waiting, partner_backlog the same without a frame.
TEST_F(RegistryTest, ForwardReportsWhatWaitsForThePartner) {
    TestPeer cli = joined(Role::Cli, 1, bytes32(1));
    // With no partner, the reported backlog is 0.
    EXPECT_EQ(forward_frame(registry, room, Role::Cli, 1, data_frame(4), t0), 0u) << "no partner";
    TestPeer app = joined(Role::App, 2, bytes32(2), {.capacity = 2});
    app.frames();
    EXPECT_EQ(partner_backlog(registry, room, Role::Cli, 1), 0u);
    // The app's queue holds 2 and was drained, so the first two forwards report 1 and then 2
    // frames waiting.
    EXPECT_EQ(forward_frame(registry, room, Role::Cli, 1, data_frame(4, 1), t0), 1u);
    EXPECT_EQ(forward_frame(registry, room, Role::Cli, 1, data_frame(4, 2), t0), 2u);
    EXPECT_EQ(partner_backlog(registry, room, Role::Cli, 1), 2u);
    EXPECT_EQ(partner_backlog(registry, room, Role::Cli, 99), 0u) << "not the cli's connection";
    // The backlog seen from the app's side is the cli's undrained peer_joined about the app.
    EXPECT_EQ(partner_backlog(registry, room, Role::App, 2), 1u) << "the cli's own peer_joined";
    ::testing::internal::CaptureStderr();
    // The third frame finds the two-frame queue full. The app is evicted, and stderr is captured
    // only to keep its warnings out of the output. The return is 0 because no partner remains.
    EXPECT_EQ(forward_frame(registry, room, Role::Cli, 1, data_frame(4, 3), t0), 0u) << "evicted";
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(partner_backlog(registry, room, Role::Cli, 1), 0u);
    // 8 bytes are the two 4-byte frames that were accepted.
    EXPECT_EQ(relayed_totals(registry), (RelayedTotals{.data_cli_to_app = 2, .payload_bytes_cli_to_app = 8}))
        << "the frame that found the queue full is not counted";
}

TEST_F(RegistryTest, FullTargetIsEvictedAsSlowConsumer) {
    TestPeer cli = joined(Role::Cli, 1, bytes32(1));
    TestPeer app = joined(Role::App, 2, bytes32(2), {.capacity = 1});
    cli.frames();
    app.frames();

    // The first frame fills the app's single slot, so the 300-byte frame that follows triggers
    // eviction.
    forward_frame(registry, room, Role::Cli, 1, data_frame(10), t0);
    ::testing::internal::CaptureStderr();
    forward_frame(registry, room, Role::Cli, 1, data_frame(300), t0);
    const std::string log = ::testing::internal::GetCapturedStderr();

    // Two lines in order: the eviction with its running total, then the forward's report with the
    // same discarded size and a queue high-water of 1.
    EXPECT_EQ(log,
              "WARN brimwick: slow consumer eviction room=room-1 role=App reason=channel full "
              "discarded_frame_bytes=300 evictions_total=1\n"
              "WARN brimwick: relay forward evicted peer room=room-1 from=Cli to=App "
              "reason=channel full discarded_frame_bytes=300 queue_high_water=1\n");
    const RelayCounters& c = counters_for_test(registry);
    EXPECT_EQ(c.slow_consumer_evictions_total.load(), 1u);
    EXPECT_EQ(c.slow_consumer_evictions_app.load(), 1u);
    EXPECT_EQ(c.slow_consumer_evictions_cli.load(), 0u);
    EXPECT_EQ(c.slow_consumer_discarded_bytes.load(), 300u);
    EXPECT_EQ(c.outbound_queue_high_water.load(), 1u);

    EXPECT_EQ(app.signals(), (std::vector<EvictReason>{EvictReason::SlowConsumer}));
    // Eviction closes the app's channels but keeps what was queued: the 10-byte frame is still
    // read, and then its queue reports finished.
    EXPECT_EQ(app.frames(), (std::vector<OuterFrame>{data_frame(10)}))
        << "what was queued before the eviction is still delivered";
    EXPECT_TRUE(app.outbound.finished());
    // The sender hears its partner left, and the app slot is empty, though the room remains.
    EXPECT_EQ(cli.frames(), (std::vector<OuterFrame>{PeerLeft{.role = Role::App}}));
    EXPECT_FALSE(find_room(registry, room)->app.has_value());
}

TEST_F(RegistryTest, ClosedTargetIsEvictedWithChannelClosedAndAckDiscardsNoBytes) {
    TestPeer cli = joined(Role::Cli, 1, bytes32(1));
    TestPeer app = joined(Role::App, 2, bytes32(2));
    cli.frames();
    cli.outbound.close();  // the cli's session is ending

    ::testing::internal::CaptureStderr();
    // The ack finds the cli's receiver closed. The cli is evicted with reason channel closed, and
    // 0 discarded bytes are logged for the ack.
    forward_frame(registry, room, Role::App, 2, Ack{.room_id = room, .seq = 1}, t0);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(log,
              "WARN brimwick: slow consumer eviction room=room-1 role=Cli reason=channel closed "
              "discarded_frame_bytes=0 evictions_total=1\n"
              "WARN brimwick: relay forward evicted peer room=room-1 from=App to=Cli "
              "reason=channel closed discarded_frame_bytes=0 queue_high_water=0\n");
    EXPECT_EQ(counters_for_test(registry).slow_consumer_evictions_cli.load(), 1u);
    EXPECT_EQ(cli.signals(), (std::vector<EvictReason>{EvictReason::SlowConsumer}));
    const auto app_frames = app.frames();
    // The app never drained its peer_joined about the cli, so PeerLeft is its second frame.
    ASSERT_EQ(app_frames.size(), 2u);
    EXPECT_EQ(app_frames[1], OuterFrame(PeerLeft{.role = Role::Cli}));
}

// The newcomer is told only after the present peer: when the present peer cannot take
// its peer_joined it is evicted and the newcomer gets peer_left instead.
TEST_F(RegistryTest, PresentPeerThatCannotHearOfNewcomerIsEvicted) {
    // keep_outbound_copy gives the test a sender into the cli's one-slot queue. The Ping fills it,
    // and reset drops the test's copy before the join.
    TestPeer cli = joined(Role::Cli, 1, bytes32(1), {.capacity = 1, .keep_outbound_copy = true});
    ASSERT_EQ(cli.outbound_copy->offer(queued_frame(Ping{})), OfferResult::Accepted);
    cli.outbound_copy.reset();

    ::testing::internal::CaptureStderr();
    TestPeer app;
    auto result = try_join(app, Role::App, 2, bytes32(2));
    const std::string log = ::testing::internal::GetCapturedStderr();

    // The join itself succeeds; only the present cli pays for the full queue.
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->took_over_app);
    EXPECT_EQ(log,
              "WARN brimwick: relay control frame PeerJoined to present peer dropped room=room-1 "
              "reason=channel full\n"
              "WARN brimwick: slow consumer eviction room=room-1 role=Cli reason=channel full "
              "discarded_frame_bytes=0 evictions_total=1\n");
    // The newcomer hears PeerLeft instead of PeerJoined, because the cli was evicted before the
    // newcomer was told anything.
    EXPECT_EQ(app.frames(), (std::vector<OuterFrame>{PeerLeft{.role = Role::Cli}}));
    EXPECT_EQ(cli.signals(), (std::vector<EvictReason>{EvictReason::SlowConsumer}));
    EXPECT_EQ(cli.frames(), (std::vector<OuterFrame>{Ping{}}));
    EXPECT_TRUE(cli.outbound.finished());
    EXPECT_EQ(counters_for_test(registry).slow_consumer_evictions_cli.load(), 1u);
}

TEST_F(RegistryTest, NewcomerThatCannotHearOfPresentPeerIsRefused) {
    TestPeer cli = joined(Role::Cli, 1, bytes32(1));
    TestPeer app;
    auto [peer, request] = make_join(room, Role::App, 2, bytes32(2));
    app = std::move(peer);
    // The newcomer's receiver is closed before the join, so its own notification cannot be
    // delivered.
    app.outbound.close();

    ::testing::internal::CaptureStderr();
    auto result = join_room(registry, std::move(request), t0);
    const std::string log = ::testing::internal::GetCapturedStderr();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, RoomJoinError::Kind::NotificationUndeliverable);
    EXPECT_EQ(log,
              "WARN brimwick: relay control frame PeerJoined to newcomer dropped room=room-1 "
              "reason=channel closed\n");
    // The present cli is told first. It gets peer_joined, then peer_left once the newcomer is
    // refused.
    EXPECT_EQ(cli.frames().size(), 2u);  // peer_joined, then peer_left
    const Room* r = find_room(registry, room);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->app.has_value());
    // A refused newcomer does not count as a slow-consumer eviction.
    EXPECT_EQ(counters_for_test(registry).slow_consumer_evictions_total.load(), 0u);
}

TEST_F(RegistryTest, ControlFrameLinesForDisplacedAndSurvivingPeers) {
    TestPeer cli = joined(Role::Cli, 1, bytes32(1));
    TestPeer app = joined(Role::App, 2, bytes32(2));
    cli.outbound.close();
    app.outbound.close();

    ::testing::internal::CaptureStderr();
    // Replacement order: the old cli is told PeerLeft, then the app is told PeerJoined, and its
    // failure evicts the app. Only the app's failure counts as an eviction, which is why
    // evictions_total stays at 1.
    TestPeer cli2 = joined(Role::Cli, 3, bytes32(1));  // old cli closed; app closed too
    const std::string replace_log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(replace_log,
              "WARN brimwick: relay control frame PeerLeft to old cli dropped room=room-1 "
              "reason=channel closed\n"
              "WARN brimwick: relay control frame PeerJoined to present peer dropped room=room-1 "
              "reason=channel closed\n"
              "WARN brimwick: slow consumer eviction room=room-1 role=App reason=channel closed "
              "discarded_frame_bytes=0 evictions_total=1\n");

    // The eviction emptied the app slot, so app2 joins plainly, with cli2 still present.
    TestPeer app2 = joined(Role::App, 4, bytes32(2));
    TestPeer app3;
    auto [peer, request] = make_join(room, Role::App, 5, bytes32(7),
                                     {.intent = AppJoinIntent::Takeover});
    app3 = std::move(peer);
    app2.outbound.close();
    ::testing::internal::CaptureStderr();
    // A takeover whose old app cannot receive Evicted still succeeds. It logs only the dropped
    // frame and counts no eviction.
    ASSERT_TRUE(join_room(registry, std::move(request), t0).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "WARN brimwick: relay control frame Evicted to old app dropped room=room-1 "
              "reason=channel closed\n");

    app3.outbound.close();
    ::testing::internal::CaptureStderr();
    // The cli leaves, and PeerLeft cannot reach the closed app3. app3 is evicted and the total
    // rises to 2. With both slots now empty, the room is removed.
    leave_room(registry, room, Role::Cli, 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "WARN brimwick: relay control frame PeerLeft to surviving peer dropped room=room-1 "
              "reason=channel closed\n"
              "WARN brimwick: slow consumer eviction room=room-1 role=App reason=channel closed "
              "discarded_frame_bytes=0 evictions_total=2\n");
    EXPECT_EQ(find_room(registry, room), nullptr) << "the eviction emptied the last slot";
}

}  // namespace
}  // namespace brimwick

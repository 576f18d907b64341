// The relay end to end: real WebSocket clients against the real binary, through
// admission, the join handshake, forwarding, displacement, eviction and limits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <span>
#include <string>
#include <vector>

#include "client/relay_client.hpp"
#include "client/upgrade_request.hpp"
#include "client/ws_frames.hpp"
#include "e2e/client_support.hpp"
#include "e2e/http_probe.hpp"
#include "e2e/relay_process.hpp"
#include "protocol/codec.hpp"

namespace brimwick::e2e {
namespace {

using Kind = ClientEvent::Kind;

constexpr auto kWait = std::chrono::seconds(5);

std::unique_ptr<RelayClient> connect_client(uint16_t port, std::string_view room, std::string_view role) {
    auto client = RelayClient::connect("127.0.0.1", port, relay_target(room, role), kWait);
    if (!client) {
        ADD_FAILURE() << "connect failed: " << client.error().error << " " << client.error().refusal.body;
        return nullptr;
    }
    return std::move(client).value();
}

// Connects, joins and, when asked for, takes the join_accepted confirmation.
std::unique_ptr<RelayClient> join_room_as(uint16_t port, Join join, bool expect_accept = true) {
    join.supports_join_accepted = expect_accept;
    auto client = connect_client(port, join.room_id, wire_name(join.role));
    if (!client) return nullptr;
    EXPECT_TRUE(client->send_frame(join));
    if (expect_accept) {
        auto event = client->receive_frame(kWait);
        if (!frame_as<JoinAccepted>(event)) {
            ADD_FAILURE() << "expected join_accepted, got " << describe(event);
            return nullptr;
        }
    }
    return client;
}

Data data_frame(std::string_view room, uint64_t seq, std::vector<uint8_t> ciphertext) {
    Data data;
    data.room_id = std::string(room);
    data.direction = Direction::CliToApp;
    data.seq = seq;
    data.nonce.fill(7);
    data.ciphertext = std::move(ciphertext);
    return data;
}

// The resident memory of a process, from /proc; 0 when it cannot be read.
uint64_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Whether an upgrade is admitted within `attempts` tries, `pause` apart: for a slot
// that is released asynchronously, just after what the test can observe.
bool admitted_within(uint16_t port, int attempts, std::chrono::milliseconds pause) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (RelayClient::connect("127.0.0.1", port, relay_target("admitted", "cli"), kWait)) return true;
        std::this_thread::sleep_for(pause);
    }
    return false;
}

// Expects an error frame with the code and message, then the end of the connection
// without a WebSocket Close.
void expect_error_then_end(RelayClient& client, ErrorCode code, std::string_view message) {
    auto event = client.receive_frame(std::chrono::seconds(15));
    const Error* error = frame_as<Error>(event);
    ASSERT_NE(error, nullptr) << describe(event);
    EXPECT_EQ(error->code, code);
    EXPECT_EQ(error->message, message);
    auto end = client.receive(kWait);
    EXPECT_TRUE(end.kind == Kind::Ended || end.kind == Kind::Failed) << describe(end);
}

void expect_close(RelayClient& client, uint16_t code, std::string_view reason) {
    // Frames queued before the close may still arrive first.
    for (int i = 0; i < 10000; ++i) {
        auto event = client.receive(std::chrono::seconds(15));
        if (event.kind == Kind::Frame) continue;
        ASSERT_EQ(event.kind, Kind::Closed) << describe(event);
        EXPECT_EQ(event.close_code, code);
        EXPECT_EQ(event.close_reason, reason);
        return;
    }
    FAIL() << "no close";
}

TEST(Relay, PairsExchangeFramesEndToEnd) {
    ConfiguredRelay relay;
    auto cli = join_room_as(relay.port(), make_join("room-1", Role::Cli, 0xC1));
    ASSERT_TRUE(cli);
    Join app_join = make_join("room-1", Role::App, 0xA1);
    app_join.connection_salt.emplace().fill(0x55);
    auto app = join_room_as(relay.port(), app_join);
    ASSERT_TRUE(app);

    // Each side learns the other's key material; join_accepted always came first.
    auto to_cli = cli->receive_frame(kWait);
    const PeerJoined* about_app = frame_as<PeerJoined>(to_cli);
    ASSERT_NE(about_app, nullptr) << describe(to_cli);
    EXPECT_EQ(about_app->role, Role::App);
    EXPECT_EQ(about_app->device_pubkey, app_join.device_pubkey);
    EXPECT_EQ(about_app->connection_salt, app_join.connection_salt);
    auto to_app = app->receive_frame(kWait);
    const PeerJoined* about_cli = frame_as<PeerJoined>(to_app);
    ASSERT_NE(about_cli, nullptr) << describe(to_app);
    EXPECT_EQ(about_cli->role, Role::Cli);
    EXPECT_FALSE(about_cli->connection_salt.has_value());

    // data both ways (including an empty ciphertext), ack, and ping answered by pong.
    Data sent = data_frame("room-1", 18446744073709551615ull, {1, 2, 3});
    ASSERT_TRUE(cli->send_frame(sent));
    auto got = app->receive_frame(kWait);
    ASSERT_NE(frame_as<Data>(got), nullptr) << describe(got);
    EXPECT_EQ(*frame_as<Data>(got), sent);

    Data empty = data_frame("anything", 0, {});
    empty.direction = Direction::AppToCli;
    ASSERT_TRUE(app->send_frame(empty));
    got = cli->receive_frame(kWait);
    ASSERT_NE(frame_as<Data>(got), nullptr) << describe(got);
    EXPECT_EQ(*frame_as<Data>(got), empty);

    Ack ack{"room-1", Direction::CliToApp, 18446744073709551615ull};
    ASSERT_TRUE(app->send_frame(ack));
    got = cli->receive_frame(kWait);
    ASSERT_NE(frame_as<Ack>(got), nullptr) << describe(got);
    EXPECT_EQ(*frame_as<Ack>(got), ack);

    // Frames a peer has no business sending are ignored, not answered or forwarded.
    ASSERT_TRUE(cli->send_frame(PeerLeft{Role::App}));
    ASSERT_TRUE(cli->send_frame(make_join("room-1", Role::Cli)));
    ASSERT_TRUE(cli->send_frame(Ping{}));
    got = cli->receive_frame(kWait);
    EXPECT_NE(frame_as<Pong>(got), nullptr) << describe(got);
    EXPECT_EQ(app->receive_frame(std::chrono::milliseconds(300)).kind, Kind::TimedOut);

    // The cli leaving tells the app; the app leaving tells nobody.
    cli->close(1000);
    got = app->receive_frame(kWait);
    ASSERT_NE(frame_as<PeerLeft>(got), nullptr) << describe(got);
    EXPECT_EQ(frame_as<PeerLeft>(got)->role, Role::Cli);
    EXPECT_TRUE(relay.process().wait_for_stderr("relay: cli disconnected room=room-1 conn=1 duration_ms="));
}

// Peers whose encoders write another valid form still reach their partner: the relay
// re-encodes what does not already have its own form, and passes the rest on as it came.
TEST(Relay, OtherValidFormsOfDataAndAckArriveAsTheirFrames) {
    ConfiguredRelay relay;
    auto cli = join_room_as(relay.port(), make_join("forms", Role::Cli, 0xC1));
    ASSERT_TRUE(cli);
    auto app = join_room_as(relay.port(), make_join("forms", Role::App, 0xA1));
    ASSERT_TRUE(app);
    ASSERT_NE(frame_as<PeerJoined>(cli->receive_frame(kWait)), nullptr);
    ASSERT_NE(frame_as<PeerJoined>(app->receive_frame(kWait)), nullptr);

    auto text = [](std::vector<uint8_t>& out, std::string_view s) {
        out.push_back(static_cast<uint8_t>(0xa0 | s.size()));
        out.insert(out.end(), s.begin(), s.end());
    };
    // data as an array body, its seq in a wider integer than it needs.
    std::vector<uint8_t> array_body = {0x81};
    text(array_body, "data");
    array_body.push_back(0x95);
    text(array_body, "forms");
    text(array_body, "cli_to_app");
    array_body.insert(array_body.end(), {0xcd, 0x00, 0x07, 0x9c});
    for (uint8_t i = 0; i < 12; ++i) array_body.push_back(i);
    array_body.insert(array_body.end(), {0xc4, 0x02, 0xbe, 0xef});
    std::vector<uint8_t> trailing = encode_frame(OuterFrame{data_frame("forms", 9, {1, 2, 3})});
    trailing.push_back(0x00);
    std::vector<uint8_t> ack_trailing = encode_frame(OuterFrame{Ack{"forms", Direction::CliToApp, 300}});
    ack_trailing.insert(ack_trailing.end(), {0xc0, 0xc0});

    for (const auto& message : {array_body, trailing, ack_trailing}) {
        const auto expected = decode_frame(message);
        ASSERT_TRUE(expected.has_value());
        ASSERT_TRUE(cli->send_binary(message));
        auto got = app->receive_frame(kWait);
        ASSERT_EQ(got.kind, Kind::Frame) << describe(got);
        EXPECT_EQ(got.frame, *expected);
    }
}

TEST(Relay, RelayPingsRightAfterTheJoin) {
    ConfiguredRelay relay;
    auto cli = join_room_as(relay.port(), make_join("ping-room", Role::Cli));
    ASSERT_TRUE(cli);
    // Reading lets the client see (and answer) the relay's WebSocket pings.
    for (int i = 0; i < 20 && cli->pings_received() == 0; ++i) cli->receive(std::chrono::milliseconds(100));
    EXPECT_GE(cli->pings_received(), 1u);
}

TEST(Relay, JoinPhaseRefusals) {
    ConfiguredRelay relay("limits:\n  max_binary_frame_bytes: 200\n");
    struct Case {
        const char* name;
        std::string room;
        const char* role;
        std::vector<uint8_t> first_message;
        ErrorCode code;
        const char* message;
        const char* log_reason;
    };
    std::vector<uint8_t> valid_cli_join = encode_frame(make_join("r", Role::Cli));
    std::vector<uint8_t> app_join = encode_frame(make_join("lonely", Role::App));
    std::vector<Case> cases = {
        {"bad room id", "has space", "cli", valid_cli_join, ErrorCode::InvalidRoomId, "invalid room_id",
         "room=has space conn="},
        {"role mismatch", "r", "app", valid_cli_join, ErrorCode::JoinRoomRoleMismatch, "join room/role mismatch",
         "reason=join room/role mismatch joined_room=r joined_role=cli"},
        {"room mismatch", "other", "cli", valid_cli_join, ErrorCode::JoinRoomRoleMismatch,
         "join room/role mismatch", "joined_room=r joined_role=cli"},
        {"not a frame", "r", "cli", {0xc1, 0x00}, ErrorCode::InvalidJoin, "initial binary frame was not valid join",
         "reason=initial binary frame was not valid join"},
        {"not a join", "r", "cli", encode_frame(Ping{}), ErrorCode::InvalidJoin,
         "initial binary frame was not valid join", "reason=initial binary frame was not valid join"},
        {"too large", "r", "cli", std::vector<uint8_t>(201, 0xc0), ErrorCode::FrameTooLarge,
         "binary frame exceeds size limit", "reason=initial binary frame exceeds size limit"},
        {"app without cli", "lonely", "app", app_join, ErrorCode::PeerNotRegistered, "cli not registered",
         "reason=room join failed: cli not registered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect_client(relay.port(), c.room, c.role);
        ASSERT_TRUE(client) << relay.process().stderr_text();
        ASSERT_TRUE(client->send_binary(c.first_message));
        expect_error_then_end(*client, c.code, c.message);
        EXPECT_TRUE(relay.process().wait_for_stderr(c.log_reason, kWait)) << relay.process().stderr_text();
    }
    // A text or a Ping first gets no error frame at all.
    for (bool text : {true, false}) {
        auto client = connect_client(relay.port(), "quiet", "cli");
        ASSERT_TRUE(client);
        ASSERT_TRUE(text ? client->send_text("hello") : client->send_ping());
        auto event = client->receive(kWait);
        EXPECT_TRUE(event.kind == Kind::Ended || event.kind == Kind::Failed) << describe(event);
    }
    EXPECT_TRUE(relay.process().wait_for_stderr("reason=initial frame was not binary join", kWait));
    // The relay keeps serving new rooms afterwards.
    EXPECT_TRUE(join_room_as(relay.port(), make_join("fine", Role::Cli)));
}

TEST(Relay, AdmissionRefusalsArePlainText) {
    ConfiguredRelay relay;
    const std::string upgrade =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        std::string method;
        std::string target;
        std::string headers;
        unsigned status;
        std::string body_prefix;
    };
    std::vector<Case> cases = {
        {"GET", "/ws?room_id=a", upgrade, 400, "Failed to deserialize query string"},
        {"GET", "/ws?room_id=a&role=CLI", upgrade, 400,
         "Failed to deserialize query string: invalid role CLI; expected cli or app"},
        {"GET", "/ws?room_id=a&role=cli&role=app", upgrade, 400, "Failed to deserialize query string"},
        {"GET", "/ws?role=app", "", 400, "Failed to deserialize query string"},
        {"GET", "/ws?room_id=a&role=cli", "", 400, "Connection header did not include 'upgrade'"},
        {"GET", "/ws?room_id=a&role=cli", "Connection: Upgrade\r\nUpgrade: h2c\r\n", 400,
         "`Upgrade` header did not include 'websocket'"},
        {"GET", "/ws?room_id=a&role=cli",
         "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n", 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"GET", "/ws?room_id=a&role=cli",
         "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", 400,
         "`Sec-WebSocket-Key` header missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.headers);
        auto response = exchange(relay.port(), request_text(c.method, c.target, c.headers));
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(response->body.substr(0, c.body_prefix.size()), c.body_prefix) << response->body;
    }
    // A form-encoded room id reaches the session decoded ('+' is a space) and is
    // checked there, not here.
    auto client = RelayClient::connect("127.0.0.1", relay.port(), "/ws?role=cli&room_id=a+b%21&x=1", kWait);
    ASSERT_TRUE(client);
    auto event = (*client)->receive_frame(kWait);
    ASSERT_NE(frame_as<Error>(event), nullptr) << describe(event);
    EXPECT_EQ(frame_as<Error>(event)->code, ErrorCode::InvalidRoomId);
    EXPECT_TRUE(relay.process().wait_for_stderr("relay: rejected role=cli room=a b! conn="));
}

// Admission's checks are the only ones: what passes them is switched at once, with
// an answer that names no library.
TEST(Relay, HandshakeSwitchesWhatAdmissionAccepts) {
    ConfiguredRelay relay;
    struct Case {
        std::string name;
        std::string request;
        std::string accept;  // empty: not checked
    };
    const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
    const std::vector<Case> cases = {
        {"no Host header",
         "GET /ws?room_id=a&role=cli HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"key of 200 characters",
         request_text("GET", "/ws?room_id=a&role=cli", upgrade + "Sec-WebSocket-Key: " + std::string(200, 'k') + "\r\n"),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = exchange(relay.port(), c.request);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 101u);
        EXPECT_FALSE(response->header("Server").has_value()) << *response->header("Server");
        ASSERT_TRUE(response->header("Sec-WebSocket-Accept").has_value());
        if (!c.accept.empty()) {
            EXPECT_EQ(*response->header("Sec-WebSocket-Accept"), c.accept);
        }
    }
}

TEST(Relay, ConnectionLimitsCountAndRelease) {
    {
        ConfiguredRelay relay("limits:\n  max_concurrent_connections: 0\n");
        auto refused = RelayClient::connect("127.0.0.1", relay.port(), relay_target("a", "cli"), kWait);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().refusal.status, 503u);
        EXPECT_EQ(refused.error().refusal.body, "server at connection limit");
    }
    ConfiguredRelay relay("limits:\n  max_connections_per_ip: 2\n");
    auto first = connect_client(relay.port(), "a", "cli");
    auto second = connect_client(relay.port(), "b", "cli");
    ASSERT_TRUE(first && second);
    auto third = RelayClient::connect("127.0.0.1", relay.port(), relay_target("c", "cli"), kWait);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().refusal.status, 429u);
    EXPECT_EQ(third.error().refusal.body, "too many active websocket connections from this IP");

    // Once a connection is gone its slot is free again (the release follows the close).
    first->close(1000);
    first.reset();
    EXPECT_TRUE(admitted_within(relay.port(), 50, std::chrono::milliseconds(100)));
}

TEST(Relay, NewerPeersDisplaceOlderOnes) {
    ConfiguredRelay relay;
    auto cli1 = join_room_as(relay.port(), make_join("shared", Role::Cli, 1));
    ASSERT_TRUE(cli1);
    auto cli2 = join_room_as(relay.port(), make_join("shared", Role::Cli, 2));
    ASSERT_TRUE(cli2);
    auto got = cli1->receive_frame(kWait);
    ASSERT_NE(frame_as<PeerLeft>(got), nullptr) << describe(got);
    EXPECT_EQ(frame_as<PeerLeft>(got)->role, Role::Cli);
    expect_close(*cli1, 1013, "replaced retryable");

    auto app1 = join_room_as(relay.port(), make_join("shared", Role::App, 3));
    ASSERT_TRUE(app1);
    ASSERT_NE(frame_as<PeerJoined>(app1->receive_frame(kWait)), nullptr);

    // Another device resuming is refused; a takeover evicts the present app.
    Join other = make_join("shared", Role::App, 4);
    auto refused = join_room_as(relay.port(), other, false);
    ASSERT_TRUE(refused);
    expect_error_then_end(*refused, ErrorCode::AppSessionTaken, "another app already owns this session");

    other.app_join_intent = AppJoinIntent::Takeover;
    auto app2 = join_room_as(relay.port(), other);
    ASSERT_TRUE(app2);
    got = app1->receive_frame(kWait);
    EXPECT_NE(frame_as<Evicted>(got), nullptr) << describe(got);
    expect_close(*app1, 1013, "evicted");
    EXPECT_TRUE(relay.process().wait_for_stderr("relay: app evicted previous connection room=shared conn="));

    // The room still works between the survivors.
    ASSERT_TRUE(cli2->send_frame(data_frame("shared", 1, {9})));
    for (int i = 0; i < 5; ++i) {
        got = app2->receive_frame(kWait);
        if (frame_as<Data>(got)) break;
    }
    EXPECT_NE(frame_as<Data>(got), nullptr) << describe(got);
}

TEST(Relay, SlowConsumerIsEvictedAndItsPartnerKeepsWorking) {
    ConfiguredRelay relay(
        "limits:\n  outbound_channel_capacity: 2\n  inbound_messages_per_second: 100000\n"
        "  inbound_bytes_per_second: 100000000000\n");
    auto cli = join_room_as(relay.port(), make_join("slow", Role::Cli));
    auto app = join_room_as(relay.port(), make_join("slow", Role::App));
    ASSERT_TRUE(cli && app);
    ASSERT_NE(frame_as<PeerJoined>(cli->receive_frame(kWait)), nullptr);

    // The app stops reading; the cli sends until the relay gives up on the app. The
    // kernel buffers several megabytes on loopback, hence the large frames.
    std::vector<uint8_t> payload(256 * 1024, 0xAB);
    bool evicted = false;
    for (uint64_t seq = 0; seq < 400 && !evicted; ++seq) {
        ASSERT_TRUE(cli->send_frame(data_frame("slow", seq, payload)));
        auto event = cli->receive(std::chrono::milliseconds(seq < 8 ? 1 : 20));
        if (const PeerLeft* left = frame_as<PeerLeft>(event)) evicted = left->role == Role::App;
    }
    ASSERT_TRUE(evicted) << relay.process().stderr_text();
    EXPECT_TRUE(relay.process().wait_for_stderr("WARN brimwick: slow consumer eviction room=slow role=App "
                                                "reason=channel full discarded_frame_bytes=262144"));
    EXPECT_TRUE(relay.process().wait_for_stderr("relay forward evicted peer room=slow from=Cli to=App"));

    // Reading again, the app gets what was already on its way, then the close.
    expect_close(*app, 1013, "slow_consumer retryable");

    // The cli is unaffected: a new app joins and gets its data.
    auto app2 = join_room_as(relay.port(), make_join("slow", Role::App, 9));
    ASSERT_TRUE(app2);
    ASSERT_TRUE(cli->send_frame(data_frame("slow", 1000, {1})));
    // Frames the cli sent before the eviction may still be on their way through the
    // relay's receive buffer; the marker frame comes after them.
    ClientEvent got;
    for (int i = 0; i < 1000; ++i) {
        got = app2->receive_frame(kWait);
        const Data* data = frame_as<Data>(got);
        if (!frame_as<PeerJoined>(got) && (data == nullptr || data->seq == 1000)) break;
    }
    ASSERT_NE(frame_as<Data>(got), nullptr) << describe(got);
    EXPECT_EQ(frame_as<Data>(got)->seq, 1000u);
}

TEST(Relay, InboundLimitsCloseFloodingConnections) {
    ConfiguredRelay relay("limits:\n  inbound_messages_per_second: 5\n  max_binary_frame_bytes: 300\n");
    struct Case {
        const char* name;
        std::function<bool(RelayClient&)> send_one;
        int messages;  // sent after the join, all at once
        ErrorCode code;
        const char* message;
        const char* line;
    };
    std::vector<Case> cases = {
        {"binary over the rate", [](RelayClient& c) { return c.send_frame(Ping{}); }, 6, ErrorCode::RateLimited,
         "inbound rate limit exceeded", "relay: closing rate-limited connection role=cli room=flood"},
        {"text over the rate", [](RelayClient& c) { return c.send_text("x"); }, 6, ErrorCode::RateLimited,
         "inbound rate limit exceeded", "relay: closing flooding text frames role=cli room=flood"},
        {"pings over the rate", [](RelayClient& c) { return c.send_ping(); }, 6, ErrorCode::RateLimited,
         "inbound rate limit exceeded", "relay: closing flooding control frames role=cli room=flood"},
        {"oversized binary", [](RelayClient& c) { return c.send_binary(std::vector<uint8_t>(301, 0)); }, 1,
         ErrorCode::FrameTooLarge, "binary frame exceeds size limit",
         "relay: closing oversized inbound frame role=cli room=flood"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = join_room_as(relay.port(), make_join("flood", Role::Cli));
        ASSERT_TRUE(client);
        for (int i = 0; i < c.messages; ++i) ASSERT_TRUE(c.send_one(*client));
        ClientEvent event;
        for (int i = 0; i < 10; ++i) {  // pongs for the accepted pings come first
            event = client->receive_frame(kWait);
            if (!frame_as<Pong>(event)) break;
        }
        const Error* error = frame_as<Error>(event);
        ASSERT_NE(error, nullptr) << describe(event);
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->message, c.message);
        EXPECT_TRUE(relay.process().wait_for_stderr(c.line, kWait)) << relay.process().stderr_text();
    }
}

TEST(Relay, TransportBoundIsOneMebibytePlusOne) {
    ConfiguredRelay relay;
    // 1,048,577 bytes reach the session, which refuses them as too large for a frame.
    auto client = join_room_as(relay.port(), make_join("big", Role::Cli));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_binary(std::vector<uint8_t>(1048577, 0)));
    ClientEvent event = client->receive_frame(kWait);
    ASSERT_NE(frame_as<Error>(event), nullptr) << describe(event);
    EXPECT_EQ(frame_as<Error>(event)->code, ErrorCode::FrameTooLarge);

    // One byte more never reaches it: the transport fails the read.
    auto other = join_room_as(relay.port(), make_join("bigger", Role::Cli));
    ASSERT_TRUE(other);
    other->send_binary(std::vector<uint8_t>(1048578, 0));
    EXPECT_TRUE(relay.process().wait_for_stderr("relay: websocket receive failed role=cli room=bigger", kWait));
}

// A WebSocket peer on a plain socket that never answers the relay's pings (a library
// client answers them whenever it reads, which would keep the connection alive), and
// that reads only when told to. `receive_buffer`, when set, is its socket's receive
// buffer, so that the relay finds it behind after a few kilobytes.
class SilentPeer {
public:
    struct Message {
        uint8_t opcode;
        std::string payload;
    };

    SilentPeer(uint16_t port, const std::string& target, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        const std::string request = upgrade_request(target);
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        std::string received;
        std::optional<ResponseHead> head;
        while (!(head = parse_response_head(received)) && read_some(received, std::chrono::seconds(5))) {
        }
        upgraded_ = head && head->status == 101;
        received_ = received.substr(head ? head->size : received.size());
    }
    ~SilentPeer() { ::close(fd_); }

    bool upgraded() const { return upgraded_; }

    // One masked, final frame.
    void send_frame(ws::Opcode opcode, std::span<const uint8_t> payload) { send_raw(masked(opcode, payload)); }
    void send_binary(const std::vector<uint8_t>& payload) { send_frame(ws::Opcode::Binary, payload); }
    // Bytes as given, in one system call.
    void send_raw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // A masked frame as text, so that tests can string several into one send_raw().
    static std::string masked(ws::Opcode opcode, std::span<const uint8_t> payload, bool fin = true) {
        const std::vector<uint8_t> frame = masked_frame(opcode, payload, MaskKey{1, 2, 3, 4}, fin);
        return std::string(frame.begin(), frame.end());
    }

    // Reads until `done` holds for the messages received so far, the relay closes the
    // connection, or `timeout` is over; returns every whole message received.
    std::vector<Message> read_until(std::chrono::seconds timeout,
                                    const std::function<bool(const std::vector<Message>&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        parse_new();
        while (!done(messages_) && std::chrono::steady_clock::now() < deadline &&
               read_some(received_, std::chrono::seconds(1))) {
            parse_new();
        }
        return messages_;
    }

    // Everything the relay sends until it closes the connection, as decoded binary
    // messages.
    std::vector<OuterFrame> frames_until_closed(std::chrono::seconds timeout) {
        std::vector<OuterFrame> frames;
        for (const Message& message : read_until(timeout, [](const auto&) { return false; })) {
            if (message.opcode != 2) continue;
            auto bytes = reinterpret_cast<const uint8_t*>(message.payload.data());
            if (auto frame = decode_frame({bytes, message.payload.size()})) frames.push_back(std::move(frame).value());
        }
        return frames;
    }

private:
    // Moves the whole messages received so far into messages_ (from this relay, server
    // frames are never fragmented); a partial one stays behind.
    void parse_new() {
        size_t at = 0;
        while (at < received_.size()) {
            const auto parsed = parse_server_frame(
                {reinterpret_cast<const uint8_t*>(received_.data()) + at, received_.size() - at});
            if (!parsed) {
                ADD_FAILURE() << "the relay sent a malformed frame: " << parsed.error().what;
                at = received_.size();
                break;
            }
            if (!parsed->has_value()) break;
            const ServerFrame& frame = **parsed;
            EXPECT_TRUE(frame.fin) << "the relay fragmented a message";
            messages_.push_back({static_cast<uint8_t>(frame.opcode), std::string(frame.payload.begin(), frame.payload.end())});
            at += frame.size;
        }
        received_.erase(0, at);
    }

    bool read_some(std::string& into, std::chrono::seconds timeout) {
        pollfd poll_fd{fd_, POLLIN, 0};
        if (::poll(&poll_fd, 1, static_cast<int>(timeout.count() * 1000)) <= 0) return true;  // nothing yet
        char buffer[65536];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        into.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool upgraded_ = false;
    std::string received_;  // bytes not yet parsed into messages_
    std::vector<Message> messages_;
};

// A peer that downloads faster than it reads still gets its keep-alives answered,
// behind what already waits for it.
TEST(Relay, KeepAlivesAreAnsweredBehindABacklog) {
    ConfiguredRelay relay("limits:\n  inbound_bytes_per_second: 67108864\n");
    auto cli = join_room_as(relay.port(), make_join("behind", Role::Cli));
    ASSERT_TRUE(cli);
    SilentPeer app(relay.port(), relay_target("behind", "app"), 4096);
    ASSERT_TRUE(app.upgraded());
    app.send_binary(encode_frame(make_join("behind", Role::App)));
    auto joined = cli->receive_frame(kWait);
    ASSERT_NE(frame_as<PeerJoined>(joined), nullptr) << describe(joined);

    constexpr int kFrames = 8;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(cli->send_frame(data_frame("behind", static_cast<uint64_t>(i), std::vector<uint8_t>(1000000, 7))));
    }
    // Megabytes now wait for the app, most of them in the relay.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    app.send_binary(encode_frame(OuterFrame{Ping{}}));
    const std::string hb = "hb";
    app.send_frame(ws::Opcode::Ping, {reinterpret_cast<const uint8_t*>(hb.data()), hb.size()});

    // Looks at each message once: the app receives megabytes, a message at a time.
    int data = 0;
    bool pong_frame = false, pong = false;
    size_t looked_at = 0;
    auto count = [&](const std::vector<SilentPeer::Message>& messages) {
        for (; looked_at < messages.size(); ++looked_at) {
            const auto& message = messages[looked_at];
            if (message.opcode == 0xA && message.payload == hb) pong = true;
            if (message.opcode != 2) continue;
            auto frame = decode_frame({reinterpret_cast<const uint8_t*>(message.payload.data()), message.payload.size()});
            if (!frame) continue;
            data += std::holds_alternative<Data>(*frame);
            pong_frame = pong_frame || std::holds_alternative<Pong>(*frame);
        }
        return data == kFrames && pong_frame && pong;
    };
    app.read_until(std::chrono::seconds(20), count);
    EXPECT_EQ(data, kFrames);
    EXPECT_TRUE(pong_frame) << "no pong frame";
    EXPECT_TRUE(pong) << "no Pong";
}

// A message that never completes costs nothing when it completes, so its small frames
// are paid for as they arrive: a stream of empty continuation frames is cut off like
// any other flood, after the join by the inbound limits and before it by the join's
// own bound, instead of holding a core while the peer keeps the connection alive.
TEST(Relay, FloodsOfEmptyContinuationFramesAreCutOff) {
    ConfiguredRelay relay;
    constexpr int kFrames = 10000;
    const auto flood = [](ws::Opcode first_opcode) {
        std::string bytes = SilentPeer::masked(first_opcode, {}, false);  // a message begins, unfinished
        const std::string empty_piece = SilentPeer::masked(ws::Opcode::Continuation, {}, false);
        for (int i = 0; i < kFrames; ++i) bytes += empty_piece;
        return bytes;
    };
    struct Case {
        const char* room;
        bool join_first;
        ws::Opcode opcode;
        ErrorCode code;
        const char* message;
        std::string line;
    };
    const Case cases[] = {
        {"spray-binary", true, ws::Opcode::Binary, ErrorCode::RateLimited, "inbound rate limit exceeded",
         "relay: closing rate-limited connection role=cli room=spray-binary"},
        {"spray-text", true, ws::Opcode::Text, ErrorCode::RateLimited, "inbound rate limit exceeded",
         "relay: closing flooding text frames role=cli room=spray-text"},
        {"spray-unjoined", false, ws::Opcode::Binary, ErrorCode::FrameTooLarge, "binary frame exceeds size limit",
         "reason=initial binary frame exceeds size limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        SilentPeer peer(relay.port(), relay_target(c.room, "cli"));
        ASSERT_TRUE(peer.upgraded());
        if (c.join_first) peer.send_binary(encode_frame(make_join(c.room, Role::Cli)));
        peer.send_raw(flood(c.opcode));
        // Cut off at once; without the bound the flood is simply read until it ends.
        auto frames = peer.frames_until_closed(std::chrono::seconds(5));
        ASSERT_FALSE(frames.empty());
        const Error* error = std::get_if<Error>(&frames.back());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->message, c.message);
        EXPECT_TRUE(relay.process().wait_for_stderr(c.line, kWait)) << relay.process().stderr_text();
    }
    EXPECT_TRUE(join_room_as(relay.port(), make_join("after-the-floods", Role::Cli)));
}

// What waits for a peer that does not read is bounded in bytes, not only in frames:
// with 2 MiB per peer, a cli sending 1 MiB frames gets its app evicted as a slow
// consumer after a few frames (the kernel's socket buffers hold a few more), not
// after the 64 its queue has places for, and the relay's memory stays small.
TEST(Relay, QueuedBytesPerPeerAreBounded) {
    ConfiguredRelay relay(
        "limits:\n  max_queued_bytes_per_peer: 2097152\n  inbound_bytes_per_second: 268435456\n");
    auto cli = join_room_as(relay.port(), make_join("bytes", Role::Cli));
    ASSERT_TRUE(cli);
    SilentPeer app(relay.port(), relay_target("bytes", "app"), 4096);
    ASSERT_TRUE(app.upgraded());
    app.send_binary(encode_frame(make_join("bytes", Role::App)));
    ASSERT_NE(frame_as<PeerJoined>(cli->receive_frame(kWait)), nullptr);
    const uint64_t rss_before = resident_bytes(relay.process().pid());

    const std::vector<uint8_t> payload(1000000, 0xAB);
    uint64_t rss_peak = rss_before;
    int sent = 0;
    bool evicted = false;
    while (sent < 64 && !evicted) {
        ASSERT_TRUE(cli->send_frame(data_frame("bytes", static_cast<uint64_t>(sent), payload)));
        ++sent;
        auto event = cli->receive(std::chrono::milliseconds(100));
        if (const PeerLeft* left = frame_as<PeerLeft>(event)) evicted = left->role == Role::App;
        rss_peak = std::max(rss_peak, resident_bytes(relay.process().pid()));
    }
    ASSERT_TRUE(evicted) << "no eviction after " << sent << " frames of 1 MB";
    // 2 MiB in the relay, a few MiB in the kernel's buffers on loopback.
    EXPECT_LT(sent, 24) << "evicted only once its queue held many frames";
    EXPECT_TRUE(relay.process().wait_for_stderr(
        "WARN brimwick: slow consumer eviction room=bytes role=App reason=channel full "
        "discarded_frame_bytes=1000000"));
    EXPECT_TRUE(relay.process().wait_for_stderr("relay: closing evicted connection role=app room=bytes"));
#if !defined(__SANITIZE_ADDRESS__)
    // A sanitizer keeps freed memory aside, so only a plain build is measured.
    EXPECT_LT(rss_peak - std::min(rss_peak, rss_before), uint64_t{24} << 20);
#endif

    // Reading at last, the app gets what was already on its way, then the Close.
    const auto messages = app.read_until(std::chrono::seconds(20), [](const auto& got) {
        return !got.empty() && got.back().opcode == 8;
    });
    ASSERT_FALSE(messages.empty());
    ASSERT_EQ(messages.back().opcode, 8);
    EXPECT_EQ(messages.back().payload, std::string("\x03\xF5") + "slow_consumer retryable");
}

// A message a peer leaves unfinished is held by the relay as well, and counts against
// the bytes held for all peers: with 1.5 MB allowed in all, a cli holding ~1 MB of an
// unfinished message leaves no room for a 600 kB frame in another room, whose target
// is then evicted as a slow consumer. Once that cli goes, the room is usable again.
TEST(Relay, UnfinishedMessagesCountAgainstTheBytesHeld) {
    ConfiguredRelay relay(
        "limits:\n  max_queued_bytes_per_peer: 1052672\n  max_queued_bytes_total: 1500000\n"
        "  inbound_bytes_per_second: 268435456\n");
    auto other_cli = join_room_as(relay.port(), make_join("other", Role::Cli));
    auto other_app = join_room_as(relay.port(), make_join("other", Role::App));
    ASSERT_TRUE(other_cli && other_app);
    ASSERT_NE(frame_as<PeerJoined>(other_cli->receive_frame(kWait)), nullptr);

    auto fragmenter = std::make_unique<SilentPeer>(relay.port(), relay_target("frag", "cli"));
    ASSERT_TRUE(fragmenter->upgraded());
    fragmenter->send_binary(encode_frame(make_join("frag", Role::Cli)));
    const std::vector<uint8_t> piece(60000, 0x42);
    std::string unfinished = SilentPeer::masked(ws::Opcode::Binary, piece, false);
    for (int i = 0; i < 16; ++i) unfinished += SilentPeer::masked(ws::Opcode::Continuation, piece, false);
    const std::string probe = "probe";  // answered once everything before it was read
    unfinished += SilentPeer::masked(ws::Opcode::Ping, {reinterpret_cast<const uint8_t*>(probe.data()), probe.size()});
    fragmenter->send_raw(unfinished);
    const auto answered = fragmenter->read_until(std::chrono::seconds(10), [&](const auto& got) {
        return std::any_of(got.begin(), got.end(), [&](const auto& m) { return m.opcode == 0xA && m.payload == probe; });
    });
    ASSERT_TRUE(std::any_of(answered.begin(), answered.end(), [](const auto& m) { return m.opcode == 0xA; }));

    ASSERT_TRUE(other_cli->send_frame(data_frame("other", 1, std::vector<uint8_t>(600000, 7))));
    auto left = other_cli->receive_frame(kWait);
    ASSERT_NE(frame_as<PeerLeft>(left), nullptr) << describe(left) << "\n" << relay.process().stderr_text();
    EXPECT_TRUE(relay.process().wait_for_stderr(
        "WARN brimwick: slow consumer eviction room=other role=App reason=channel full discarded_frame_bytes=600000"));
    expect_close(*other_app, 1013, "slow_consumer retryable");

    fragmenter.reset();  // its unfinished message goes with it
    ASSERT_TRUE(relay.process().wait_for_stderr("relay: cli disconnected room=frag "));
    auto again = join_room_as(relay.port(), make_join("other", Role::App, 2));
    ASSERT_TRUE(again);
    ASSERT_TRUE(other_cli->send_frame(data_frame("other", 2, std::vector<uint8_t>(600000, 7))));
    ClientEvent got;
    for (int i = 0; i < 3; ++i) {
        got = again->receive_frame(kWait);
        if (!frame_as<PeerJoined>(got)) break;
    }
    ASSERT_NE(frame_as<Data>(got), nullptr) << describe(got);
    EXPECT_EQ(frame_as<Data>(got)->seq, 2u);
}

// A burst within the inbound limits reaches a partner that reads, all of it, in
// order, every time: the relay's own scheduling must not make the partner look slow.
// The cli writes 100 data frames in one system call; the app reads with the client.
TEST(Relay, BurstWithinTheLimitsReachesAReadingPartner) {
    ConfiguredRelay relay;
    constexpr int kTrials = 10;
    constexpr uint64_t kBurst = 100;  // under the 120 messages a peer may send at once
    for (int trial = 0; trial < kTrials; ++trial) {
        const std::string room = "burst-" + std::to_string(trial);
        SilentPeer cli(relay.port(), relay_target(room, "cli"));
        ASSERT_TRUE(cli.upgraded());
        cli.send_binary(encode_frame(make_join(room, Role::Cli)));
        ASSERT_TRUE(relay.process().wait_for_stderr("relay: cli connected room=" + room + " "));
        auto app = join_room_as(relay.port(), make_join(room, Role::App));
        ASSERT_TRUE(app);
        ASSERT_NE(frame_as<PeerJoined>(app->receive_frame(kWait)), nullptr);

        std::string burst;
        for (uint64_t seq = 0; seq < kBurst; ++seq) {
            burst += SilentPeer::masked(ws::Opcode::Binary, encode_frame(data_frame(room, seq, std::vector<uint8_t>(32, 1))));
        }
        cli.send_raw(burst);

        uint64_t next = 0;
        while (next < kBurst) {
            auto event = app->receive_frame(kWait);
            const Data* data = frame_as<Data>(event);
            ASSERT_NE(data, nullptr) << "trial " << trial << " after " << next << " frames: " << describe(event)
                                     << relay.process().stderr_text();
            ASSERT_EQ(data->seq, next) << "trial " << trial;
            ++next;
        }
    }
    // No peer was found without room for a frame. (When a trial's two peers end at
    // once, the cli's leaving may find the app's session already gone and evict it with
    // "channel closed": that is how the relay treats a peer that has left, not a burst
    // overrunning a reader.)
    EXPECT_EQ(relay.process().stderr_text().find("reason=channel full"), std::string::npos)
        << relay.process().stderr_text();
}

// A connection that has ended gives its admission back at once, even while its
// socket lingers for a peer that does not answer the Close.
TEST(Relay, AnEndedConnectionNoLongerCounts) {
    ConfiguredRelay relay("limits:\n  max_connections_per_ip: 2\n");
    auto first = join_room_as(relay.port(), make_join("linger", Role::Cli, 1));
    ASSERT_TRUE(first);
    // Displaced: its Close goes unanswered, since `first` reads nothing from here on.
    auto second = join_room_as(relay.port(), make_join("linger", Role::Cli, 2));
    ASSERT_TRUE(second);
    ASSERT_TRUE(relay.process().wait_for_stderr("relay: cli disconnected room=linger conn=1"));
    // The slot is free as soon as the line is written, well inside the 2 s linger.
    // (The few retries only absorb the release that follows the line.)
    EXPECT_TRUE(admitted_within(relay.port(), 5, std::chrono::milliseconds(50)));
}

// What a peer chose to write reaches the log escaped: its Close reason cannot forge
// a line or send the terminal an escape sequence.
TEST(Relay, ACloseReasonCannotForgeLogLines) {
    ConfiguredRelay relay;
    SilentPeer peer(relay.port(), relay_target("forge", "cli"));
    ASSERT_TRUE(peer.upgraded());
    peer.send_binary(encode_frame(make_join("forge", Role::Cli)));
    ASSERT_TRUE(relay.process().wait_for_stderr("relay: cli connected room=forge"));
    const std::string reason = "bye\n[2026-01-01 00:00:00] WARN brimwick: forged\x1b[2J";
    std::vector<uint8_t> payload = {0x03, 0xE8};  // 1000
    payload.insert(payload.end(), reason.begin(), reason.end());
    peer.send_frame(ws::Opcode::Close, payload);
    ASSERT_TRUE(relay.process().wait_for_stderr("relay: cli disconnected room=forge"));
    const std::string log = relay.process().stderr_text();
    EXPECT_NE(log.find("close=code=1000 reason=bye\\n[2026-01-01 00:00:00] WARN brimwick: forged\\u{1b}[2J\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\n[2026-01-01"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// The only slow tests: the 10-second join deadline and the heartbeat timeout.
TEST(RelaySlow, SilentPeersAreDisconnected) {
    ConfiguredRelay relay;
    auto unjoined = connect_client(relay.port(), "silent", "cli");
    ASSERT_TRUE(unjoined);
    SilentPeer joined(relay.port(), relay_target("quiet", "cli"));
    ASSERT_TRUE(joined.upgraded());
    joined.send_binary(encode_frame(make_join("quiet", Role::Cli)));
    expect_error_then_end(*unjoined, ErrorCode::JoinTimeout, "join timed out");
    EXPECT_TRUE(relay.process().wait_for_stderr("reason=join timed out"));

    // Pings go unanswered: after 30 s of silence a heartbeat tick ends the connection.
    auto frames = joined.frames_until_closed(std::chrono::seconds(60));
    ASSERT_FALSE(frames.empty());
    const Error* error = std::get_if<Error>(&frames.back());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ErrorCode::HeartbeatTimeout);
    EXPECT_EQ(error->message, "client heartbeat timeout");
    EXPECT_TRUE(relay.process().wait_for_stderr("relay: cli disconnected room=quiet"));
}

}  // namespace
}  // namespace brimwick::e2e

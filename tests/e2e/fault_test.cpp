// Faults end to end: peers that vanish mid-frame or go quiet after the upgrade,
// request heads that trickle in, connection storms past both limits, and peers
// replaced while frames are in flight. After each fault the relay must still serve a
// new room, and every descriptor the fault cost must come back: a relay that leaks
// one per odd disconnect runs out in a day on the internet.
// (The slow consumer that stops reading is in relay_test.cpp.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/relay_client.hpp"
#include "client/upgrade_request.hpp"
#include "client/ws_frames.hpp"
#include "e2e/client_support.hpp"
#include "e2e/relay_process.hpp"
#include "protocol/codec.hpp"

namespace brimwick::e2e {
namespace {

using Kind = ClientEvent::Kind;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(5);
// Closing connections linger up to about 2 s in the relay, longer on a sanitizer build
// of a busy machine: the bound for descriptors and counters to come back.
constexpr auto kSettle = std::chrono::seconds(20);

std::size_t descriptor_count(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++n;
    }
    return n;
}

// Closes complete asynchronously: polls until the count is down to `baseline`.
std::size_t settled_descriptor_count(pid_t pid, std::size_t baseline) {
    const auto deadline = Clock::now() + kSettle;
    std::size_t n = descriptor_count(pid);
    while (n > baseline && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        n = descriptor_count(pid);
    }
    return n;
}

// A loopback TCP peer that speaks WebSocket by hand, so that it can stop anywhere:
// half a frame, no close handshake, no reads. `source` picks the loopback address it
// connects from, which is what the per-address limit counts.
class RawPeer {
public:
    explicit RawPeer(uint16_t port, const char* source = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawPeer() { close(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            if (!wait_for(POLLOUT, Clock::now() + kWait)) return false;
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    bool send(const std::vector<uint8_t>& bytes) {
        return send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    // The status code of the response head, 0 when none arrived in time.
    unsigned read_status() {
        const auto deadline = Clock::now() + kWait;
        std::optional<ResponseHead> head;
        while (!(head = parse_response_head(received_))) {
            if (!read_some(deadline)) return 0;
        }
        return head->status;
    }

    // Upgrades on /ws; true when the relay answered 101.
    bool upgrade(std::string_view room, std::string_view role) { return send(upgrade_request(room, role)) && read_status() == 101; }

    // True once the relay has closed its side (end of file or reset).
    bool wait_closed(std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (read_some(deadline)) {
        }
        return closed_;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Ends with a TCP reset instead of a FIN, as a crashed or unplugged host's
    // connection ends when it comes back.
    void reset() {
        if (fd_ < 0) return;
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }

    static std::string upgrade_request(std::string_view room, std::string_view role) {
        return brimwick::upgrade_request(relay_target(room, role));
    }

    // A client's binary WebSocket frame (masked, as clients must) carrying `payload`.
    static std::vector<uint8_t> binary_frame(const std::vector<uint8_t>& payload) {
        return masked_frame(ws::Opcode::Binary, payload, MaskKey{0x1f, 0x2e, 0x3d, 0x4c});
    }

private:
    bool wait_for(short events, Clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (fd_ < 0 || left.count() <= 0) return false;
            pollfd p{fd_, events, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
            if (rc > 0) return true;
            if (rc == 0 || errno != EINTR) return false;
        }
    }
    bool read_some(Clock::time_point deadline) {
        if (closed_ || !wait_for(POLLIN, deadline)) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        received_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool closed_ = false;
    std::string received_;
};

std::unique_ptr<RelayClient> join(uint16_t port, const Join& request) {
    auto client = RelayClient::connect("127.0.0.1", port, relay_target(request.room_id, wire_name(request.role)), kWait);
    if (!client) {
        ADD_FAILURE() << "connect failed: " << client.error().error << " " << client.error().refusal.body;
        return nullptr;
    }
    Join with_accept = request;
    with_accept.supports_join_accepted = true;
    if (!(*client)->send_frame(with_accept) || !frame_as<JoinAccepted>((*client)->receive_frame(kWait))) {
        ADD_FAILURE() << "no join_accepted in room " << request.room_id;
        return nullptr;
    }
    return std::move(client).value();
}

Data data_frame(std::string_view room, Direction direction, uint64_t seq) {
    Data data;
    data.room_id = std::string(room);
    data.direction = direction;
    data.seq = seq;
    data.nonce.fill(3);
    data.ciphertext.assign(64, static_cast<uint8_t>(seq));
    return data;
}

// Waits for a data frame with `seq`, skipping the room's notices; every data frame on
// the way must be newer than the last (in order, none twice).
bool receive_until(RelayClient& client, uint64_t seq, uint64_t& last_seen) {
    for (int i = 0; i < 100000; ++i) {
        const ClientEvent event = client.receive_frame(kWait);
        if (event.kind != Kind::Frame) return false;
        const Data* data = std::get_if<Data>(&event.frame);
        if (data == nullptr) continue;
        EXPECT_TRUE(last_seen == UINT64_MAX || data->seq > last_seen) << data->seq << " after " << last_seen;
        last_seen = data->seq;
        if (data->seq == seq) return true;
    }
    return false;
}

// A new room, both peers joined, one frame each way: the relay still does its job.
void expect_serves_new_room(uint16_t port, std::string_view room) {
    SCOPED_TRACE(std::string("fresh room ") + std::string(room));
    auto cli = join(port, make_join(room, Role::Cli, 0x11));
    auto app = join(port, make_join(room, Role::App, 0x22));
    ASSERT_TRUE(cli && app);
    uint64_t last = UINT64_MAX;
    ASSERT_TRUE(cli->send_frame(data_frame(room, Direction::CliToApp, 1)));
    EXPECT_TRUE(receive_until(*app, 1, last));
    last = UINT64_MAX;
    ASSERT_TRUE(app->send_frame(data_frame(room, Direction::AppToCli, 2)));
    EXPECT_TRUE(receive_until(*cli, 2, last));
    cli->close(1000);
    app->close(1000);
}

// A relay, warmed up by one room so that lazily created descriptors exist, and the
// descriptor count to come back to after each fault.
class Faults : public ::testing::Test {
protected:
    void start(std::string_view yaml) {
        relay_ = std::make_unique<ConfiguredRelay>(yaml);
        expect_serves_new_room(port(), "warm-up");
        // The warm-up room's connections may linger a moment after their close.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        baseline_ = descriptor_count(relay_->process().pid());
    }
    uint16_t port() const { return relay_->port(); }

    void expect_recovered(std::string_view room) {
        expect_serves_new_room(port(), room);
        EXPECT_EQ(settled_descriptor_count(relay_->process().pid(), baseline_), baseline_)
            << relay_->process().stderr_text();
    }

    std::unique_ptr<ConfiguredRelay> relay_;
    std::size_t baseline_ = 0;
};

constexpr std::string_view kFastLimits =
    "limits:\n  inbound_messages_per_second: 100000\n  inbound_bytes_per_second: 1000000000\n"
    "  outbound_channel_capacity: 4096\n";

TEST_F(Faults, PeerVanishesMidFrame) {
    start(kFastLimits);
    const std::vector<uint8_t> join_frame = RawPeer::binary_frame(encode_frame(make_join("mid", Role::Cli, 5)));
    const std::vector<uint8_t> data = RawPeer::binary_frame(encode_frame(data_frame("mid", Direction::CliToApp, 9)));
    const std::vector<uint8_t> big = RawPeer::binary_frame(std::vector<uint8_t>(100000, 0x91));
    struct Case {
        const char* name;
        bool joined;                  // sends its join first, so a partner is waiting
        const std::vector<uint8_t>* frame;
        size_t sent;                  // bytes of `frame` sent before vanishing
        bool reset;                   // vanishes with a reset rather than a FIN
    };
    const std::vector<Case> cases = {
        {"one byte of a join", false, &join_frame, 1, false},
        {"half a join", false, &join_frame, join_frame.size() / 2, false},
        {"half a join, reset", false, &join_frame, join_frame.size() / 2, true},
        {"header only of a data frame", true, &data, 6, false},
        {"half a data frame", true, &data, data.size() / 2, false},
        {"header and part of a large frame, reset", true, &big, 30000, true},
    };
    int n = 0;
    size_t joined_clis = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RelayClient> app;
        const std::string room = "mid";
        RawPeer peer(port());
        ASSERT_TRUE(peer.upgrade(room, "cli"));
        if (c.joined) {
            ASSERT_TRUE(peer.send(join_frame));
            // The app's join needs the cli registered, and the two joins travel on
            // different connections: wait until the relay has taken the cli's.
            const auto cli_joins = [&] {
                const std::string err = relay_->process().stderr_text();
                size_t count = 0;
                for (size_t at = 0; (at = err.find("cli connected room=mid ", at)) != std::string::npos; ++at) ++count;
                return count;
            };
            const size_t before = joined_clis++;
            for (int wait = 0; wait < 200 && cli_joins() == before; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            app = join(port(), make_join(room, Role::App, 6));
            ASSERT_TRUE(app);
        }
        ASSERT_TRUE(peer.send(std::string_view(reinterpret_cast<const char*>(c.frame->data()), c.sent)));
        c.reset ? peer.reset() : peer.close();
        if (app) {
            // The partner hears that the cli is gone, and nothing of the broken frame.
            ClientEvent event;
            for (int i = 0; i < 10; ++i) {
                event = app->receive_frame(std::chrono::seconds(15));
                ASSERT_EQ(frame_as<Data>(event), nullptr);
                if (!frame_as<PeerJoined>(event)) break;
            }
            ASSERT_NE(frame_as<PeerLeft>(event), nullptr);
            app->close(1000);
        }
        expect_recovered("after-mid-" + std::to_string(n++));
    }
}

TEST_F(Faults, UpgradedPeerThatGoesQuietIsDropped) {
    start("limits:\n");
    // Upgraded and then nothing: no join, no reads, no close. The join deadline ends it;
    // meanwhile the relay serves others as usual.
    RawPeer quiet(port());
    ASSERT_TRUE(quiet.upgrade("quiet", "cli"));
    expect_serves_new_room(port(), "beside-the-quiet-one");
    EXPECT_TRUE(quiet.wait_closed(std::chrono::seconds(20)));
    quiet.close();
    expect_recovered("after-quiet");
}

TEST_F(Faults, RequestHeadsSentByteByByteAreAnswered) {
    start("limits:\n");
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"status document", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: trickle\r\n\r\n", 200},
        {"websocket upgrade", RawPeer::upgrade_request("trickle", "cli"), 101},
        {"refused upgrade", "GET /ws?room_id=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(port());
        ASSERT_TRUE(peer.connected());
        for (char byte : c.request) {
            ASSERT_TRUE(peer.send(std::string_view(&byte, 1)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(peer.read_status(), c.status);
    }
    expect_recovered("after-trickle");
}

// Opens connections from `source` and upgrades each into its own joined room; returns
// how many were admitted and counts the refusals by status.
struct StormResult {
    int admitted = 0;
    int refused_per_address = 0;  // 429
    int refused_global = 0;       // 503
    int other = 0;
};

StormResult storm(uint16_t port, const char* source, int connections, std::vector<std::unique_ptr<RawPeer>>& held,
                  const std::string& tag) {
    StormResult result;
    for (int i = 0; i < connections; ++i) {
        auto peer = std::make_unique<RawPeer>(port, source);
        const std::string room = tag + "-" + std::to_string(held.size()) + "-" + std::to_string(i);
        if (!peer->send(RawPeer::upgrade_request(room, "cli"))) {
            ++result.other;
            continue;
        }
        switch (peer->read_status()) {
            case 101:
                ++result.admitted;
                // Joined, so the relay keeps it for the heartbeat's 30 s, not the join's 10.
                peer->send(RawPeer::binary_frame(encode_frame(make_join(room, Role::Cli, 1))));
                held.push_back(std::move(peer));
                break;
            case 429: ++result.refused_per_address; break;
            case 503: ++result.refused_global; break;
            default: ++result.other; break;
        }
    }
    return result;
}

TEST_F(Faults, ConnectionStormsLeaveTheCountersAtZero) {
    // 4 per address, 10 in all: three addresses reach the global limit.
    start("limits:\n  max_concurrent_connections: 10\n  max_connections_per_ip: 4\n");
    auto full_house = [&](const std::string& tag) {
        std::vector<std::unique_ptr<RawPeer>> held;
        const StormResult first = storm(port(), "127.0.0.1", 7, held, tag);
        const StormResult second = storm(port(), "127.0.0.2", 6, held, tag);
        const StormResult third = storm(port(), "127.0.0.3", 5, held, tag);
        EXPECT_EQ(first.admitted, 4);
        EXPECT_EQ(first.refused_per_address, 3);
        EXPECT_EQ(second.admitted, 4);
        EXPECT_EQ(second.refused_per_address, 2);
        EXPECT_EQ(third.admitted, 2);
        EXPECT_EQ(third.refused_global, 3);
        EXPECT_EQ(first.other + second.other + third.other, 0);
        return held;
    };

    // Fill both limits and let go of every connection in a different rude way.
    {
        auto held = full_house("storm");
        for (size_t i = 0; i < held.size(); ++i) {
            if (i % 3 == 0) held[i]->reset();
            if (i % 3 == 1) held[i]->send(std::string_view("\x82\xb2\x01\x02\x03\x04\x05\x06"));  // half a frame
            held[i]->close();
        }
    }
    // Connections that never finish their request count nowhere, but must not break
    // the count either.
    for (int i = 0; i < 30; ++i) {
        RawPeer peer(port(), i % 2 ? "127.0.0.4" : "127.0.0.1");
        if (i % 3 == 0) peer.send(std::string_view("GET /ws?room_id=x&role=cli HTTP/1.1\r\nHost"));
        if (i % 3 == 1) peer.send(RawPeer::upgrade_request("storm-late", "cli"));
        if (i % 2) peer.reset();
    }
    // The releases complete asynchronously; once they are over, exactly the same
    // numbers are admitted and refused again (counters neither leaked nor released
    // twice).
    const auto wait_for_release = [&] {
        EXPECT_EQ(settled_descriptor_count(relay_->process().pid(), baseline_), baseline_);
        // A slot is given back when its session object goes, just after its socket.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    };
    wait_for_release();
    {
        auto held = full_house("again");
    }
    wait_for_release();
    expect_recovered("after-storm");
}

// Peers send without reading, the cli is replaced while both directions are full of
// frames, and everyone who stays sees only the frames that were sent, in order.
TEST_F(Faults, PeerReplacedWhileFramesAreInFlight) {
    start(kFastLimits);
    const std::string room = "in-flight";
    auto cli1 = join(port(), make_join(room, Role::Cli, 1));
    auto app = join(port(), make_join(room, Role::App, 2));
    ASSERT_TRUE(cli1 && app);
    constexpr uint64_t kFrames = 300;
    for (uint64_t seq = 0; seq < kFrames; ++seq) {
        ASSERT_TRUE(cli1->send_frame(data_frame(room, Direction::CliToApp, seq)));
        ASSERT_TRUE(app->send_frame(data_frame(room, Direction::AppToCli, seq)));
    }
    auto cli2 = join(port(), make_join(room, Role::Cli, 3));
    ASSERT_TRUE(cli2);

    // The replaced cli gets some of the app's frames, in order, then its end.
    uint64_t last = UINT64_MAX;
    ClientEvent event;
    for (int i = 0; i < 2 * static_cast<int>(kFrames) + 10; ++i) {
        event = cli1->receive(std::chrono::seconds(15));
        if (event.kind != Kind::Frame) break;
        if (const Data* data = std::get_if<Data>(&event.frame)) {
            EXPECT_TRUE(last == UINT64_MAX || data->seq > last);
            EXPECT_LT(data->seq, kFrames);
            last = data->seq;
        }
    }
    // Usually a Close 1013 "replaced retryable"; when its queue closed first, the
    // connection just ends.
    if (event.kind == Kind::Closed) {
        EXPECT_EQ(event.close_code, 1013);
    } else {
        EXPECT_TRUE(event.kind == Kind::Ended || event.kind == Kind::Failed) << static_cast<int>(event.kind);
    }

    // Both survivors carry on: the app gets the first cli's frames in order and then the
    // second's, the new cli gets whatever of the app's was still on its way, then the
    // newest frame.
    ASSERT_TRUE(cli2->send_frame(data_frame(room, Direction::CliToApp, kFrames + 1)));
    ASSERT_TRUE(app->send_frame(data_frame(room, Direction::AppToCli, kFrames + 2)));
    last = UINT64_MAX;
    EXPECT_TRUE(receive_until(*app, kFrames + 1, last));
    last = UINT64_MAX;
    EXPECT_TRUE(receive_until(*cli2, kFrames + 2, last));
    cli1.reset();
    cli2->close(1000);
    app->close(1000);
    expect_recovered("after-in-flight");
}

// Both peers send from their own threads while the cli is replaced twice underneath
// them; the relay must neither stall nor cross or repeat frames.
TEST_F(Faults, BothPeersSendWhileOneIsReplaced) {
    start(kFastLimits);
    const std::string room = "busy";
    constexpr uint64_t kFrames = 400;
    constexpr uint64_t kGeneration = 1'000'000;  // seq offset per cli connection

    // An app can only join a room its cli is in: the first cli joins before it.
    auto first_cli = join(port(), make_join(room, Role::Cli, 1));
    auto app = join(port(), make_join(room, Role::App, 2));
    ASSERT_TRUE(first_cli && app);
    std::atomic<bool> app_done{false};
    std::vector<uint64_t> app_received;
    std::thread app_thread([&] {
        for (uint64_t seq = 0; seq < kFrames; ++seq) {
            if (!app->send_frame(data_frame(room, Direction::AppToCli, seq))) break;
            const ClientEvent event = app->receive(std::chrono::milliseconds(1));
            if (const Data* data = frame_as<Data>(event)) app_received.push_back(data->seq);
        }
        // Drain until the last cli's final frame arrives (or a bounded wait ends).
        for (int i = 0; i < 100000; ++i) {
            const ClientEvent event = app->receive_frame(kWait);
            if (event.kind != Kind::Frame) break;
            if (const Data* data = std::get_if<Data>(&event.frame)) {
                app_received.push_back(data->seq);
                if (data->seq == 3 * kGeneration + kFrames - 1) break;
            }
        }
        app_done = true;
    });

    auto run_cli = [&](int generation, std::unique_ptr<RelayClient> cli) {
        if (!cli) cli = join(port(), make_join(room, Role::Cli, static_cast<uint8_t>(generation)));
        if (!cli) return std::vector<uint64_t>{};
        std::vector<uint64_t> received;
        for (uint64_t i = 0; i < kFrames; ++i) {
            if (!cli->send_frame(data_frame(room, Direction::CliToApp, generation * kGeneration + i))) break;
            const ClientEvent event = cli->receive(std::chrono::milliseconds(1));
            if (const Data* data = frame_as<Data>(event)) received.push_back(data->seq);
            if (event.kind == Kind::Closed || event.kind == Kind::Ended) break;
        }
        return received;
    };
    // Each new cli starts while the previous one is still sending.
    std::vector<std::vector<uint64_t>> cli_received(3);
    std::vector<std::thread> clis;
    for (int generation = 1; generation <= 2; ++generation) {
        std::unique_ptr<RelayClient> joined = generation == 1 ? std::move(first_cli) : nullptr;
        clis.emplace_back([&, generation, joined = std::move(joined)]() mutable {
            cli_received[generation - 1] = run_cli(generation, std::move(joined));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& t : clis) t.join();
    cli_received[2] = run_cli(3, nullptr);  // the last one stays and finishes
    app_thread.join();
    ASSERT_TRUE(app_done);

    // Per sender: increasing, nothing repeated, nothing that was never sent.
    auto check_order = [&](const std::vector<uint64_t>& seqs, const char* who) {
        std::map<uint64_t, uint64_t> last_by_generation;
        for (uint64_t seq : seqs) {
            const uint64_t generation = seq / kGeneration;
            EXPECT_LT(seq % kGeneration, kFrames) << who;
            auto [it, fresh] = last_by_generation.emplace(generation, seq);
            if (!fresh) {
                EXPECT_GT(seq, it->second) << who << ": " << seq << " after " << it->second;
                it->second = seq;
            }
        }
    };
    check_order(app_received, "app");
    for (const auto& seqs : cli_received) {
        check_order(seqs, "cli");
        for (uint64_t seq : seqs) EXPECT_LT(seq, kFrames);  // only the app's frames
    }
    ASSERT_FALSE(app_received.empty());
    EXPECT_EQ(app_received.back(), 3 * kGeneration + kFrames - 1);
    app->close(1000);
    expect_recovered("after-busy");
}

}  // namespace
}  // namespace brimwick::e2e

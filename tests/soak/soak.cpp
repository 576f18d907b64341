// A bounded soak of a running relay (see scripts/soak): paired rooms exchanging
// checked frames, connection churn, slow consumers the relay must evict and peers that
// misbehave in the ways the internet does, all at once for a given time. At the end it
// prints what it saw and the relay's memory and descriptors before and after, and
// exits 1 when a well-behaved peer lost a frame, got one out of order or twice, or the
// relay kept descriptors it had no reason to keep.
//
//   soak --port 8787 --pid 1234 [--seconds 180] [--pairs 6] [--slow 1]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/relay_client.hpp"
#include "client/upgrade_request.hpp"
#include "client/ws_frames.hpp"
#include "protocol/codec.hpp"

namespace brimwick::soak {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = ClientEvent::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Options {
    uint16_t port = 0;
    pid_t pid = 0;
    int seconds = 180;
    int pairs = 6;
    int slow = 1;
};

struct Counters {
    std::atomic<uint64_t> frames_relayed{0};       // data frames received by any peer
    std::atomic<uint64_t> frames_sent_checked{0};  // sent between well-behaved peers
    std::atomic<uint64_t> frames_lost{0};          // ... and never received
    std::atomic<uint64_t> frames_out_of_order{0};  // repeated, reordered or foreign
    std::atomic<uint64_t> frames_corrupt{0};       // payload or header not as sent
    std::atomic<uint64_t> unexpected_ends{0};      // well-behaved peers cut off
    std::atomic<uint64_t> admission_failures{0};   // a well-behaved connect refused
    std::atomic<uint64_t> pair_sessions{0};
    std::atomic<uint64_t> evictions{0};
    std::atomic<uint64_t> slow_rounds_without_eviction{0};
    std::atomic<uint64_t> churned{0};
    std::atomic<uint64_t> misbehaved{0};
};

std::atomic<bool> stopping{false};

template <typename T>
const T* frame_as(const ClientEvent& event) {
    return event.kind == Kind::Frame ? std::get_if<T>(&event.frame) : nullptr;
}

std::unique_ptr<RelayClient> connect(const Options& o, std::string_view room, Role role) {
    auto client = RelayClient::connect("127.0.0.1", o.port, relay_target(room, wire_name(role)), seconds(10));
    if (!client) return nullptr;
    return std::move(client).value();
}

std::unique_ptr<RelayClient> join(const Options& o, std::string_view room, Role role, uint8_t key) {
    auto client = connect(o, room, role);
    if (!client) return nullptr;
    Join request = make_join(room, role, key);
    request.supports_join_accepted = true;
    if (!client->send_frame(request) || !frame_as<JoinAccepted>(client->receive_frame(seconds(10)))) return nullptr;
    return client;
}

// Waits until the partner's arrival is announced.
bool await_partner(RelayClient& client) {
    for (int i = 0; i < 10; ++i) {
        const ClientEvent event = client.receive_frame(seconds(10));
        if (frame_as<PeerJoined>(event)) return true;
        if (event.kind != Kind::Frame) return false;
    }
    return false;
}

// The payload of frame `seq` in `stream`: its length and bytes both derive from them,
// so a frame delivered to the wrong room or cut short does not pass for a good one.
std::vector<uint8_t> payload_for(uint64_t stream, uint64_t seq) {
    std::vector<uint8_t> bytes(16 + (seq * 7919 + stream * 104729) % 3000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(stream * 31 + seq * 7 + i);
    return bytes;
}

// One direction of a pair: what was sent and what the receiver has checked so far.
struct Stream {
    uint64_t id = 0;
    std::string room;
    Direction direction = Direction::CliToApp;
    uint64_t sent = 0;
    uint64_t received = 0;  // the next seq expected
};

Data next_frame(Stream& s) {
    Data data;
    data.room_id = s.room;
    data.direction = s.direction;
    data.seq = s.sent;
    data.nonce.fill(static_cast<uint8_t>(s.id));
    data.ciphertext = payload_for(s.id, s.sent);
    ++s.sent;
    return data;
}

// Takes what has arrived for `client` (stream `s` is its incoming one); false when the
// connection ended.
bool drain(RelayClient& client, Stream& s, Counters& c, milliseconds wait) {
    for (int i = 0; i < 200; ++i) {
        const ClientEvent event = client.receive(i == 0 ? wait : milliseconds(1));
        if (event.kind == Kind::TimedOut) return true;
        if (event.kind != Kind::Frame) {
            ++c.unexpected_ends;
            return false;
        }
        const Data* data = std::get_if<Data>(&event.frame);
        if (data == nullptr) continue;  // peer notices, pongs
        ++c.frames_relayed;
        if (data->seq != s.received) {
            ++c.frames_out_of_order;
            if (data->seq > s.received) s.received = data->seq + 1;
            continue;
        }
        if (data->room_id != s.room || data->direction != s.direction ||
            data->ciphertext != payload_for(s.id, data->seq)) {
            ++c.frames_corrupt;
        }
        ++s.received;
    }
    return true;
}

// Well-behaved pairs: sessions of a few seconds each, about 50 frames a second each
// way, every frame checked; at the end of a session both sides wait for everything the
// other sent before they leave.
void run_pair(const Options& o, Counters& c, int pair) {
    std::mt19937 random(static_cast<unsigned>(pair) * 7717u + 1);
    for (uint64_t session = 0; !stopping; ++session) {
        const std::string room = "soak-pair-" + std::to_string(pair) + "-" + std::to_string(session);
        auto cli = join(o, room, Role::Cli, static_cast<uint8_t>(pair));
        auto app = cli ? join(o, room, Role::App, static_cast<uint8_t>(pair + 100)) : nullptr;
        if (!cli || !app || !await_partner(*cli) || !await_partner(*app)) {
            ++c.admission_failures;
            std::this_thread::sleep_for(milliseconds(200));
            continue;
        }
        ++c.pair_sessions;
        const uint64_t base = (static_cast<uint64_t>(pair) << 32) + session * 2;
        Stream up{base, room, Direction::CliToApp};
        Stream down{base + 1, room, Direction::AppToCli};
        const auto end = Clock::now() + milliseconds(2000 + random() % 6000);
        bool alive = true;
        while (alive && !stopping && Clock::now() < end) {
            alive = cli->send_frame(next_frame(up)) && app->send_frame(next_frame(down)) &&
                    drain(*app, up, c, milliseconds(10)) && drain(*cli, down, c, milliseconds(10));
        }
        // Everything sent must arrive: bounded by a generous wait, then counted as lost.
        const auto deadline = Clock::now() + seconds(15);
        while (alive && (up.received < up.sent || down.received < down.sent) && Clock::now() < deadline) {
            alive = drain(*app, up, c, milliseconds(50)) && drain(*cli, down, c, milliseconds(50));
        }
        c.frames_sent_checked += up.sent + down.sent;
        c.frames_lost += (up.sent - std::min(up.received, up.sent)) + (down.sent - std::min(down.received, down.sent));
        cli->close(1000);
        app->close(1000);
    }
}

// A slow consumer: the app stops reading while its cli floods large frames, until the
// relay evicts the app (the cli hears that it left). Then both go and it starts over.
void run_slow(const Options& o, Counters& c, int index) {
    const std::vector<uint8_t> big(128 * 1024, 0x5A);
    for (uint64_t round = 0; !stopping; ++round) {
        const std::string room = "soak-slow-" + std::to_string(index) + "-" + std::to_string(round);
        auto cli = join(o, room, Role::Cli, 1);
        auto app = cli ? join(o, room, Role::App, 2) : nullptr;
        if (!cli || !app || !await_partner(*cli)) {
            std::this_thread::sleep_for(milliseconds(200));
            continue;
        }
        bool evicted = false;
        const auto end = Clock::now() + seconds(30);
        for (uint64_t seq = 0; !evicted && !stopping && Clock::now() < end && seq < 4000; ++seq) {
            Data data;
            data.room_id = room;
            data.direction = Direction::CliToApp;
            data.seq = seq;
            data.ciphertext = big;
            if (!cli->send_frame(data)) break;
            const ClientEvent event = cli->receive(milliseconds(1));
            if (const PeerLeft* left = frame_as<PeerLeft>(event)) evicted = left->role == Role::App;
        }
        evicted ? ++c.evictions : ++c.slow_rounds_without_eviction;
        // What the relay had already sent the app is still in its socket: read it out.
        for (int i = 0; i < 10000; ++i) {
            const ClientEvent event = app->receive(seconds(5));
            if (event.kind != Kind::Frame) break;
            if (frame_as<Data>(event)) ++c.frames_relayed;
        }
        cli->close(1000);
        app.reset();
        std::this_thread::sleep_for(milliseconds(500));
    }
}

// A TCP connection to the relay that can stop anywhere.
class RawSocket {
public:
    explicit RawSocket(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
        if (fd_ >= 0) {
            timeval timeout{2, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        }
    }
    ~RawSocket() { close(); }
    void send(std::string_view bytes) {
        if (fd_ >= 0) (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Reads once (bounded by the receive timeout), enough for a response head.
    void read_some() {
        char buffer[1024];
        if (fd_ >= 0) (void)::recv(fd_, buffer, sizeof buffer, 0);
    }
    void reset() {
        if (fd_ < 0) return;
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The header of a 4096-byte binary frame and the first eight bytes of its payload.
std::string half_a_frame() {
    std::array<uint8_t, kMaxMaskedHeaderSize> header{};
    const std::size_t size = write_masked_header(header, ws::Opcode::Binary, 4096, MaskKey{1, 2, 3, 4});
    return std::string(reinterpret_cast<const char*>(header.data()), size) + std::string("garbage", 8);
}

// Peers that misbehave, one way after another. None of them touches a pair's room.
void run_misbehaving(const Options& o, Counters& c) {
    for (uint64_t n = 0; !stopping; ++n) {
        const std::string room = "soak-bad-" + std::to_string(n);
        switch (n % 9) {
            case 0: {  // connects and goes at once
                RawSocket s(o.port);
                break;
            }
            case 1: {  // half a request head, then a reset
                RawSocket s(o.port);
                s.send("GET /ws?room_id=x&role=cli HTTP/1.1\r\nHo");
                s.reset();
                break;
            }
            case 2: {  // upgraded, then half a frame and gone
                RawSocket s(o.port);
                s.send(upgrade_request(relay_target(room, "cli")));
                s.read_some();
                s.send(half_a_frame());
                break;
            }
            case 3: {  // not a join
                if (auto client = connect(o, room, Role::Cli)) {
                    client->send_binary(std::vector<uint8_t>{0xc1, 0xff, 0x00});
                    client->receive(seconds(2));
                }
                break;
            }
            case 4: {  // text instead of binary
                if (auto client = connect(o, room, Role::Cli)) {
                    client->send_text("hello?");
                    client->receive(seconds(2));
                }
                break;
            }
            case 5: {  // an app with no cli to join
                if (auto client = connect(o, room, Role::App)) {
                    client->send_frame(make_join(room, Role::App));
                    client->receive(seconds(2));
                }
                break;
            }
            case 6: {  // joined, then the TCP connection ends without a close handshake
                if (auto client = join(o, room, Role::Cli, 9)) client->drop();
                break;
            }
            case 7: {  // a control-frame flood, closed by the rate limit
                if (auto client = join(o, room, Role::Cli, 9)) {
                    for (int i = 0; i < 1500 && client->send_ping(); ++i) {
                    }
                    client->receive(seconds(2));
                }
                break;
            }
            case 8: {  // a frame over the size limit
                if (auto client = join(o, room, Role::Cli, 9)) {
                    client->send_binary(std::vector<uint8_t>(1100000, 0));
                    client->receive(seconds(2));
                }
                break;
            }
        }
        ++c.misbehaved;
        std::this_thread::sleep_for(milliseconds(50));
    }
}

// Connections that come and go: joins, a partner now and then, gone within moments.
void run_churn(const Options& o, Counters& c) {
    for (uint64_t n = 0; !stopping; ++n) {
        const std::string room = "soak-churn-" + std::to_string(n % 50);
        auto cli = join(o, room, Role::Cli, 3);
        if (cli && n % 3 == 0) {
            auto app = join(o, room, Role::App, 4);
            if (app) app->close(1000);
        }
        if (cli) n % 2 ? cli->close(1000) : cli->drop();
        ++c.churned;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

struct ProcessFigures {
    uint64_t rss_kib = 0;
    std::size_t descriptors = 0;
};

ProcessFigures measure(pid_t pid) {
    ProcessFigures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) figures.rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++figures.descriptors;
    }
    return figures;
}

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (name == "--port") o.port = static_cast<uint16_t>(value);
        else if (name == "--pid") o.pid = static_cast<pid_t>(value);
        else if (name == "--seconds") o.seconds = static_cast<int>(value);
        else if (name == "--pairs") o.pairs = static_cast<int>(value);
        else if (name == "--slow") o.slow = static_cast<int>(value);
        else return false;
    }
    return argc % 2 == 1 && o.port != 0 && o.pid > 0 && o.seconds > 0 && o.pairs >= 0 && o.slow >= 0;
}

int run(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: soak --port PORT --pid PID [--seconds N] [--pairs N] [--slow N]\n");
        return 2;
    }
    Counters c;
    // One room first, so that what the relay creates lazily exists before "before".
    {
        auto cli = join(o, "soak-warm-up", Role::Cli, 1);
        if (!cli) {
            std::fprintf(stderr, "soak: cannot join a room on port %u\n", o.port);
            return 1;
        }
        cli->close(1000);
        std::this_thread::sleep_for(seconds(3));
    }
    const ProcessFigures before = measure(o.pid);

    std::vector<std::thread> threads;
    for (int i = 0; i < o.pairs; ++i) threads.emplace_back(run_pair, std::cref(o), std::ref(c), i);
    for (int i = 0; i < o.slow; ++i) threads.emplace_back(run_slow, std::cref(o), std::ref(c), i);
    threads.emplace_back(run_misbehaving, std::cref(o), std::ref(c));
    threads.emplace_back(run_churn, std::cref(o), std::ref(c));
    const auto end = Clock::now() + seconds(o.seconds);
    ProcessFigures peak;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(seconds(1));
        const ProcessFigures now = measure(o.pid);
        peak.rss_kib = std::max(peak.rss_kib, now.rss_kib);
        peak.descriptors = std::max(peak.descriptors, now.descriptors);
    }
    stopping = true;
    for (auto& t : threads) t.join();

    // Closing connections linger a little in the relay: wait (bounded) for them to go.
    ProcessFigures after = measure(o.pid);
    for (int i = 0; i < 300 && after.descriptors > before.descriptors; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        after = measure(o.pid);
    }

    std::printf("duration_seconds: %d\n", o.seconds);
    std::printf("pair_sessions: %llu\n", static_cast<unsigned long long>(c.pair_sessions.load()));
    std::printf("frames_relayed: %llu\n", static_cast<unsigned long long>(c.frames_relayed.load()));
    std::printf("checked_frames_sent: %llu\n", static_cast<unsigned long long>(c.frames_sent_checked.load()));
    std::printf("checked_frames_lost: %llu\n", static_cast<unsigned long long>(c.frames_lost.load()));
    std::printf("checked_frames_out_of_order: %llu\n", static_cast<unsigned long long>(c.frames_out_of_order.load()));
    std::printf("checked_frames_corrupt: %llu\n", static_cast<unsigned long long>(c.frames_corrupt.load()));
    std::printf("well_behaved_cut_off: %llu\n", static_cast<unsigned long long>(c.unexpected_ends.load()));
    std::printf("well_behaved_join_failures: %llu\n", static_cast<unsigned long long>(c.admission_failures.load()));
    std::printf("slow_consumer_evictions: %llu\n", static_cast<unsigned long long>(c.evictions.load()));
    std::printf("slow_rounds_without_eviction: %llu\n",
                static_cast<unsigned long long>(c.slow_rounds_without_eviction.load()));
    std::printf("churned_connections: %llu\n", static_cast<unsigned long long>(c.churned.load()));
    std::printf("misbehaving_peers: %llu\n", static_cast<unsigned long long>(c.misbehaved.load()));
    std::printf("rss_kib_before: %llu\n", static_cast<unsigned long long>(before.rss_kib));
    std::printf("rss_kib_peak: %llu\n", static_cast<unsigned long long>(peak.rss_kib));
    std::printf("rss_kib_after: %llu\n", static_cast<unsigned long long>(after.rss_kib));
    std::printf("descriptors_before: %zu\n", before.descriptors);
    std::printf("descriptors_peak: %zu\n", peak.descriptors);
    std::printf("descriptors_after: %zu\n", after.descriptors);

    const bool clean = c.frames_lost == 0 && c.frames_out_of_order == 0 && c.frames_corrupt == 0 &&
                       c.unexpected_ends == 0 && after.descriptors <= before.descriptors && c.pair_sessions > 0;
    std::printf("result: %s\n", clean ? "pass" : "FAIL");
    return clean ? 0 : 1;
}

}  // namespace
}  // namespace brimwick::soak

int main(int argc, char** argv) { return brimwick::soak::run(argc, argv); }

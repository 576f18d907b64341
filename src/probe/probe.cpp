/*
 * Runs one probe of a relay synchronously under a single overall deadline. run_probe gives two
 * peers a random room, random device keys and a shared admission value. pair_and_exchange connects
 * and joins the cli and then the app, checks that each one sees the other's peer_joined, and then
 * sends data frames and their acks in both directions, timing each round trip. Every step returns
 * a Step, which holds either a value or a Failed carrying the failure kind, a detail and any HTTP
 * status. The first failure ends the sequence, and each blocking call gets only the time left on
 * the Deadline. The remaining functions turn a ProbeFailure into the reason text, the textfile
 * label and the exit status.
 */
#include "probe/probe.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <variant>
#include <vector>

#include "protocol/frame.hpp"

namespace brimwick {

namespace {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// Random bytes for the room name, the keys and the payloads, so that nothing a
// previous probe or another prober left behind can pass for this probe's frames.
class Randomness {
public:
    // The engine is seeded once per probe from random_device.
    Randomness() : engine_(std::random_device{}()) {}
    // Keeps the low 8 bits of each 64-bit draw.
    uint8_t byte() { return static_cast<uint8_t>(engine_()); }
    template <std::size_t N>
    std::array<uint8_t, N> bytes() {
        std::array<uint8_t, N> out{};
        for (auto& b : out) b = byte();
        return out;
    }
    std::vector<uint8_t> payload(std::size_t size) {
        std::vector<uint8_t> out(size);
        for (auto& b : out) b = byte();
        return out;
    }
    std::string room_id() {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out = "brimwick-probe-";
        // Sixteen hex digits from the low 4 bits of each byte, so the name carries 64 random bits.
        for (int i = 0; i < 16; ++i) out.push_back(kHex[byte() & 15]);
        return out;
    }

private:
    std::mt19937_64 engine_;
};

// http_status stays 0 except for a refused upgrade.
struct Failed {
    ProbeFailure failure;
    std::string detail;
    unsigned http_status = 0;
};

template <typename T>
using Step = Result<T, Failed>;

// Builds the error side of a Step; every failure path below returns through it.
Unexpected<Failed> failed(ProbeFailure failure, std::string detail, unsigned http_status = 0) {
    return unexpected(Failed{failure, std::move(detail), http_status});
}

class Deadline {
public:
    // The end is fixed once at construction, so every step draws on the same overall budget.
    explicit Deadline(Duration total) : end_(Clock::now() + total) {}
    // Clamped at zero, so a step that starts after the deadline gets no time at all rather than a
    // negative duration.
    Duration left() const {
        return std::max(Duration{0}, std::chrono::duration_cast<Duration>(end_ - Clock::now()));
    }

private:
    Clock::time_point end_;
};

Step<std::unique_ptr<RelayClient>> connect_peer(const ProbeSettings& settings, const std::string& room, Role role,
                                                const Deadline& deadline) {
    // The room and role go into the target; the connection attempt may use only the time left.
    auto connected = RelayClient::connect(settings.url.host, settings.url.port,
                                          relay_target(room, wire_name(role), settings.url.path), deadline.left(),
                                          settings.tls);
    if (connected) return std::move(connected).value();
    const ConnectFailure& why = connected.error();
    const std::string who = std::string(wire_name(role)) + " ";
    // A timeout is checked before the stage, so a timeout at any stage reports Timeout.
    if (why.timed_out) return failed(ProbeFailure::Timeout, who + why.error);
    switch (why.stage) {
        case ConnectFailure::Stage::Tls: return failed(ProbeFailure::TlsError, who + why.error);
        case ConnectFailure::Stage::Upgrade:
            // A nonzero status means the relay answered the upgrade with HTTP and refused; an
            // upgrade that failed without a status falls through to ConnectionFailed.
            if (why.refusal.status != 0) {
                return failed(ProbeFailure::Refused,
                              who + "upgrade answered HTTP " + std::to_string(why.refusal.status) +
                                  (why.refusal.body.empty() ? "" : ": " + why.refusal.body),
                              why.refusal.status);
            }
            break;
        case ConnectFailure::Stage::Address:
        case ConnectFailure::Stage::Connect: break;
    }
    return failed(ProbeFailure::ConnectionFailed, who + why.error);
}

// Text for what arrived instead of the expected frame, for failure details.
std::string describe(const ClientEvent& event) {
    using Kind = ClientEvent::Kind;
    switch (event.kind) {
        case Kind::Frame:
            if (auto* error = std::get_if<Error>(&event.frame)) return "error frame \"" + error->message + "\"";
            // kVariantNames is indexed by the frame variant's index.
            return std::string(kVariantNames[event.frame.index()]);
        case Kind::Undecodable: return "an undecodable frame";
        case Kind::Text: return "a text message";
        case Kind::Closed:
            return "a close " + std::to_string(event.close_code) +
                   (event.close_reason.empty() ? "" : " \"" + event.close_reason + "\"");
        case Kind::Ended: return "the end of the connection";
        case Kind::TimedOut: return "nothing";
        case Kind::Failed: return "a failure: " + event.error;
    }
    return "?";
}

// The next frame on `peer`, which must be a T.
template <typename T>
Step<T> expect_frame(RelayClient& peer, Role role, std::string_view what, const Deadline& deadline) {
    ClientEvent event = peer.receive_frame(deadline.left());
    const std::string where = std::string(wire_name(role)) + " waiting for " + std::string(what);
    // A timeout gives Timeout, a frame of another type gives WrongFrame, and anything else (close,
    // end, failure, text, undecodable) gives ConnectionFailed.
    if (event.kind == ClientEvent::Kind::TimedOut) return failed(ProbeFailure::Timeout, where);
    if (event.kind == ClientEvent::Kind::Frame) {
        if (auto* frame = std::get_if<T>(&event.frame)) return std::move(*frame);
        return failed(ProbeFailure::WrongFrame, where + ", got " + describe(event));
    }
    return failed(ProbeFailure::ConnectionFailed, where + ", got " + describe(event));
}

Step<Ok> send(RelayClient& peer, Role role, const OuterFrame& frame, const Deadline& deadline) {
    // send_frame reports only success or failure, so every send failure is ConnectionFailed.
    if (peer.send_frame(frame, deadline.left())) return Ok{};
    return failed(ProbeFailure::ConnectionFailed,
                  std::string(wire_name(role)) + " could not send " + std::string(kVariantNames[frame.index()]));
}

// client stays null until join connects, so run_probe closes only the peers that got that far.
struct Peer {
    Role role;
    Join join;
    std::unique_ptr<RelayClient> client;
};

// Connects and joins; the relay confirms with join_accepted before anything else.
Step<Ok> join(const ProbeSettings& settings, Peer& peer, const Deadline& deadline) {
    // Connects first; the join frame goes out only over an established connection.
    auto connected = connect_peer(settings, peer.join.room_id, peer.role, deadline);
    if (!connected) return unexpected(connected.error());
    peer.client = std::move(connected).value();
    if (auto sent = send(*peer.client, peer.role, peer.join, deadline); !sent) return sent;
    auto accepted = expect_frame<JoinAccepted>(*peer.client, peer.role, "join_accepted", deadline);
    if (!accepted) return unexpected(accepted.error());
    return Ok{};
}

// Each peer must learn the other's key as it joined.
Step<Ok> expect_partner(Peer& peer, const Peer& partner, const Deadline& deadline) {
    auto joined = expect_frame<PeerJoined>(*peer.client, peer.role, "peer_joined", deadline);
    if (!joined) return unexpected(joined.error());
    // Both the role and the device key must match the partner's own join frame.
    if (joined->role != partner.role || joined->device_pubkey != partner.join.device_pubkey) {
        return failed(ProbeFailure::WrongFrame,
                      std::string(wire_name(peer.role)) + " got a peer_joined that does not describe its partner");
    }
    return Ok{};
}

// One data frame from `from` to `to` and its ack back; the time from sending the data
// to receiving the ack.
Step<std::chrono::duration<double>> exchange(Peer& from, Peer& to, uint64_t seq, Randomness& random,
                                             const Deadline& deadline) {
    Data data;
    data.room_id = from.join.room_id;
    // The direction follows the sender's role.
    data.direction = from.role == Role::Cli ? Direction::CliToApp : Direction::AppToCli;
    data.seq = seq;
    data.nonce = random.bytes<12>();
    // Empty, and each of the two length forms a relay's default limits admit; small
    // enough for a relay whose frame limit was lowered.
    static constexpr std::array<std::size_t, 3> kSizes = {0, 200, 4000};
    // seq cycles through the sizes: seq 0 gives 0 bytes, 1 gives 200, 2 gives 4000, 3 gives 0
    // again.
    data.ciphertext = random.payload(kSizes[seq % kSizes.size()]);
    const std::string label = "data seq " + std::to_string(seq);

    // Timed from before the send, so the round trip covers the data leg, the relay on both legs
    // and the ack leg.
    const auto sent_at = Clock::now();
    if (auto sent = send(*from.client, from.role, data, deadline); !sent) return unexpected(sent.error());
    auto received = expect_frame<Data>(*to.client, to.role, label, deadline);
    if (!received) return unexpected(received.error());
    // The whole frame is compared, including the room, the direction, the seq, the nonce and every
    // ciphertext byte.
    if (*received != data) {
        return failed(ProbeFailure::WrongFrame, std::string(wire_name(to.role)) + " got " + label + " altered");
    }
    // The ack echoes the data frame's room, direction and seq, and the sender checks it the same
    // way.
    Ack ack{data.room_id, data.direction, data.seq};
    if (auto sent = send(*to.client, to.role, ack, deadline); !sent) return unexpected(sent.error());
    auto acked = expect_frame<Ack>(*from.client, from.role, "ack seq " + std::to_string(seq), deadline);
    if (!acked) return unexpected(acked.error());
    if (*acked != ack) {
        return failed(ProbeFailure::WrongFrame,
                      std::string(wire_name(from.role)) + " got ack seq " + std::to_string(seq) + " altered");
    }
    return std::chrono::duration<double>(Clock::now() - sent_at);
}

Step<std::chrono::duration<double>> pair_and_exchange(const ProbeSettings& settings, Peer& cli, Peer& app,
                                                      Randomness& random, const Deadline& deadline) {
    // The cli joins first, then the app.
    if (auto ok = join(settings, cli, deadline); !ok) return unexpected(ok.error());
    if (auto ok = join(settings, app, deadline); !ok) return unexpected(ok.error());
    // The app is checked first; each client reads from its own connection, so this order does not
    // decide which event arrives first.
    if (auto ok = expect_partner(app, cli, deadline); !ok) return unexpected(ok.error());
    if (auto ok = expect_partner(cli, app, deadline); !ok) return unexpected(ok.error());
    std::chrono::duration<double> total{0};
    uint64_t seq = 0;
    // Three rounds, each one cli to app and then app to cli, use seq 0 to 5 and time six
    // exchanges.
    for (int i = 0; i < kProbeExchanges; ++i) {
        for (auto [from, to] : {std::pair{&cli, &app}, std::pair{&app, &cli}}) {
            auto took = exchange(*from, *to, seq++, random, deadline);
            if (!took) return took;
            total += *took;
        }
    }
    // The mean round trip: six timings summing to 0.06 s give 0.01 s; seq is never 0 here.
    return total / static_cast<double>(seq);
}

constexpr uint16_t kNormalClosure = 1000;

}  // namespace

std::string_view failure_text(ProbeFailure failure) {
    switch (failure) {
        case ProbeFailure::ConnectionFailed: return "connection failed";
        case ProbeFailure::Refused: return "refused";
        case ProbeFailure::Timeout: return "timeout";
        case ProbeFailure::WrongFrame: return "wrong frame";
        case ProbeFailure::TlsError: return "TLS error";
    }
    return "?";
}

std::string_view failure_label(ProbeFailure failure) {
    switch (failure) {
        case ProbeFailure::ConnectionFailed: return "connection_failed";
        case ProbeFailure::Refused: return "refused";
        case ProbeFailure::Timeout: return "timeout";
        case ProbeFailure::WrongFrame: return "wrong_frame";
        case ProbeFailure::TlsError: return "tls_error";
    }
    return "?";
}

// 2 is skipped because it is the usage exit status.
int failure_exit_status(ProbeFailure failure) {
    switch (failure) {
        case ProbeFailure::ConnectionFailed: return 1;
        case ProbeFailure::Refused: return 3;
        case ProbeFailure::Timeout: return 4;
        case ProbeFailure::WrongFrame: return 5;
        case ProbeFailure::TlsError: return 6;
    }
    return 1;
}

ProbeResult run_probe(const ProbeSettings& settings) {
    const auto started = Clock::now();
    const Deadline deadline(settings.timeout);
    Randomness random;
    // A fresh room per probe keeps earlier probes' frames out of this one.
    const std::string room = random.room_id();
    // A fresh admission value protects the probe's room from anyone else for its
    // short life, and checks that the relay accepts the app that knows it.
    const Bytes32 admission = random.bytes<32>();
    // make_join fills the common fields; the keys and admission are set in the loop below.
    Peer cli{Role::Cli, make_join(room, Role::Cli), nullptr};
    Peer app{Role::App, make_join(room, Role::App), nullptr};
    for (Peer* peer : {&cli, &app}) {
        peer->join.device_pubkey = random.bytes<32>();
        peer->join.relay_admission = admission;
        // The flag tells the relay to confirm with join_accepted, which join waits for.
        peer->join.supports_join_accepted = true;
    }

    auto outcome = pair_and_exchange(settings, cli, app, random, deadline);
    ProbeResult result;
    if (outcome) {
        result.round_trip = *outcome;
    } else {
        result.failure = outcome.error().failure;
        result.detail = outcome.error().detail;
        result.http_status = outcome.error().http_status;
    }
    // The app first: the cli leaving first would only send it a peer_left to drop.
    for (Peer* peer : {&app, &cli}) {
        // Each close waits at most one second and never longer than the time left on the deadline.
        if (peer->client) peer->client->close(kNormalClosure, std::min(deadline.left(), Duration{1000}));
    }
    // The duration includes the closing of both peers.
    result.duration = Clock::now() - started;
    return result;
}

std::string result_line(const ProbeResult& result) {
    auto ms = [](std::chrono::duration<double> d) {
        char text[32];
        // Milliseconds with three decimals: 0.0123 s prints as "12.300".
        std::snprintf(text, sizeof text, "%.3f", d.count() * 1000);
        return std::string(text);
    };
    if (result.ok()) return "ok rtt_ms=" + ms(result.round_trip) + " duration_ms=" + ms(result.duration);
    // A failed result gives, for example, "timeout: app waiting for join_accepted".
    return std::string(failure_text(*result.failure)) + ": " + result.detail;
}

}  // namespace brimwick

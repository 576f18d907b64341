// The project's own relay client: connect to /ws (plain or over TLS), send and receive
// frames, watch the relay's pings and close codes. Blocking calls with timeouts, one
// io_context per client; used by the end-to-end tests and the prober. Never linked
// into the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "protocol/frame.hpp"

namespace brimwick {

struct ClientEvent {
    enum class Kind : uint8_t { Frame, Undecodable, Text, Closed, Ended, TimedOut, Failed };
    Kind kind = Kind::Failed;
    OuterFrame frame;          // Frame
    uint16_t close_code = 0;   // Closed
    std::string close_reason;  // Closed
    std::string error;         // Failed
};

// The relay's answer when it refuses the upgrade.
struct HandshakeRefusal {
    unsigned status = 0;
    std::string body;
};

struct ConnectFailure {
    // How far the connection got: what an operator has to look at differs for each.
    enum class Stage : uint8_t { Address, Connect, Tls, Upgrade };
    std::string error;
    HandshakeRefusal refusal;  // status 0 when the failure was not an HTTP answer
    Stage stage = Stage::Upgrade;
    bool timed_out = false;  // the time ran out during `stage`
};

// wss: the relay's certificate must chain to a trusted certificate and name the host
// connected to. Trusted are the system's certificates, or only those of `ca_file`.
struct ClientTls {
    std::string ca_file;  // empty: the system's store
};

class RelayClient {
public:
    using Duration = std::chrono::milliseconds;

    // `host` is an IP address or a name to resolve; `timeout` bounds the whole of
    // resolving, connecting, the TLS handshake and the upgrade.
    static Result<std::unique_ptr<RelayClient>, ConnectFailure> connect(
        const std::string& host, uint16_t port, const std::string& target, Duration timeout,
        const std::optional<ClientTls>& tls = std::nullopt);
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    bool send_frame(const OuterFrame& frame, Duration timeout = std::chrono::seconds(5));
    bool send_binary(std::span<const uint8_t> bytes, Duration timeout = std::chrono::seconds(5));
    bool send_text(std::string_view text, Duration timeout = std::chrono::seconds(5));
    bool send_ping(std::string_view payload = {}, Duration timeout = std::chrono::seconds(5));
    bool send_pong(std::string_view payload = {}, Duration timeout = std::chrono::seconds(5));
    ClientEvent receive(Duration timeout);
    // Receives until a decoded frame arrives or something else ends the wait.
    ClientEvent receive_frame(Duration timeout);

    // WebSocket Ping control frames received from the relay so far.
    std::size_t pings_received() const;
    // Starts the closing handshake with the code and waits for it at most `timeout`.
    void close(uint16_t code, Duration timeout = std::chrono::seconds(2));
    // Closes the TCP connection without a WebSocket close.
    void drop();

private:
    struct Impl;
    explicit RelayClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// "<path>?room_id=...&role=..." with both values percent-encoded.
std::string relay_target(std::string_view room_id, std::string_view role, std::string_view path = "/ws");

// A join for the room and role with a device key filled with `key_byte`.
Join make_join(std::string_view room_id, Role role, uint8_t key_byte = 1);

}  // namespace brimwick

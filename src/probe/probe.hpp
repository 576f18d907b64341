// One probe of a relay: a cli and an app peer join a fresh room, exchange data frames
// and their acks both ways, and every frame that comes back is compared byte for byte.
// The outcome is a value; printing it and the exit status belong to the program.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/relay_client.hpp"
#include "probe/relay_url.hpp"

namespace brimwick {

struct ProbeSettings {
    RelayUrl url;
    std::chrono::milliseconds timeout{};  // the whole probe
    std::optional<ClientTls> tls;         // set for wss
};

// Why a probe failed, each with its own exit status and textfile label.
enum class ProbeFailure : uint8_t { ConnectionFailed, Refused, Timeout, WrongFrame, TlsError };

inline constexpr std::array<ProbeFailure, 5> kProbeFailures = {
    ProbeFailure::ConnectionFailed, ProbeFailure::Refused, ProbeFailure::Timeout, ProbeFailure::WrongFrame,
    ProbeFailure::TlsError};

// "connection failed", "refused", "timeout", "wrong frame", "TLS error": the start of
// the reason line.
std::string_view failure_text(ProbeFailure failure);
// "connection_failed", "refused", ...: the textfile's label value.
std::string_view failure_label(ProbeFailure failure);
// 1 and up; 0 is success and 2 a usage error.
int failure_exit_status(ProbeFailure failure);

struct ProbeResult {
    std::optional<ProbeFailure> failure;  // none: success
    std::string detail;                   // what failed, for the reason line
    std::chrono::duration<double> duration{0};    // the whole probe
    std::chrono::duration<double> round_trip{0};  // mean, data frame sent to its ack received
    unsigned http_status = 0;                     // the refusal's, when refused

    bool ok() const { return !failure.has_value(); }
};

// The data frames sent each way; each is acknowledged before the next goes.
inline constexpr int kProbeExchanges = 3;

ProbeResult run_probe(const ProbeSettings& settings);

// The one line the program prints: "ok rtt_ms=... duration_ms=..." or
// "<failure>: <detail>".
std::string result_line(const ProbeResult& result);

}  // namespace brimwick

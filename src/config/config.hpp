// The relay's configuration: one YAML file read once at start-up, read-only after.
// Never includes networking code; nothing here is reloaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/context_error.hpp"
#include "common/result.hpp"
#include "config/listen_address.hpp"

namespace brimwick {

inline constexpr std::string_view kDefaultRtasrEndpoint =
    "wss://office-api-ast-dx.iflyaisol.com/ast/communicate/v1";

struct XfyunRtasrConfig {
    bool enabled = false;
    std::string app_id;
    std::string api_secret;  // the signing key: never logged, returned or echoed
    std::string api_key;
    std::string endpoint{kDefaultRtasrEndpoint};
    std::string audio_encode = "pcm_s16le";
    std::string lang = "autodialect";
    std::string recognized_language = "cn";
    std::string samplerate = "16000";
    uint64_t max_duration_seconds = 60;
    uint64_t url_ttl_seconds = 60;
};

struct XfyunConfig {
    std::optional<XfyunRtasrConfig> rtasr;  // absent: the speech-URL service is off
};

struct LimitsConfig {
    uint64_t max_concurrent_connections = 4096;
    uint64_t max_connections_per_ip = 24;
    // HTTP connections that have not upgraded, per peer address (0 means 1).
    uint64_t max_http_connections_per_ip = 32;
    uint32_t inbound_messages_per_second = 120;
    uint64_t inbound_bytes_per_second = 2097152;
    uint64_t outbound_channel_capacity = 64;
    uint64_t max_binary_frame_bytes = 1048576;
    // Bytes that may wait for one peer (its queued frames, its unsent output and any
    // unfinished message it is sending), and for all peers together. A peer over
    // either bound is a slow consumer. Below 1 MiB + 4 KiB the relay raises them.
    uint64_t max_queued_bytes_per_peer = 8388608;
    uint64_t max_queued_bytes_total = 268435456;
};

struct MetricsConfig {
    // Where the Prometheus exposition is served; absent: no metrics listener at all.
    std::optional<ListenAddress> listen;
};

struct NetworkConfig {
    // Sets TCP_NODELAY on upgraded connections. Off, a small frame written while an
    // earlier one is unacknowledged waits for the peer's delayed ACK (tens of
    // milliseconds on Linux); the default leaves accepted sockets as the kernel made them.
    bool tcp_nodelay = false;
};

struct RelayConfig {
    XfyunConfig xfyun;
    LimitsConfig limits;
    MetricsConfig metrics;
    NetworkConfig network;
};

// Chooses, reads and parses the configuration file. `path` is the --config value;
// without it "config.yaml" in the working directory is used if it can be found, and the
// defaults otherwise. Only a regular file is read (up to 64 MiB). Writes the
// "xfyun.rtasr.enabled: ..." line when a file was loaded, and nothing on failure.
Result<RelayConfig, ContextError> load_config(const std::optional<std::string>& path);

// The parsing step alone, for tests and fuzzing: text to config or the cause text,
// "{key path}: {problem} at line {l} column {c}". Takes any bytes.
Result<RelayConfig, std::string> parse_config_text(std::string_view text);

}  // namespace brimwick

// Three relay instances behind two haproxy processes running the shipped scale-out
// configuration, with their stick table shared, for the scale-out tests: rooms whose
// peers come through either proxy, instances that are killed and started again on the
// same port, the proxies' runtime API, and where each room is held. Every wait is
// bounded.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/relay_client.hpp"
#include "e2e/http_probe.hpp"
#include "e2e/relay_process.hpp"
#include "ops/haproxy_process.hpp"
#include "ops/ops_support.hpp"

namespace brimwick::ops {

inline constexpr std::size_t kInstances = 3;
inline constexpr std::size_t kProxies = 2;
// Not an instance: a room held by none of them, or by several.
inline constexpr std::size_t kNoInstance = kInstances;

// A room's two peers; `cli_proxy` and `app_proxy` say which proxy each one goes through.
struct Pair {
    std::string room;
    Bytes32 admission{};
    std::unique_ptr<RelayClient> cli;
    std::unique_ptr<RelayClient> app;
    std::size_t cli_proxy = 0;
    std::size_t app_proxy = 1;
    std::size_t owner = kNoInstance;
};

// A pair for the room named `prefix` + `index`, with its own admission value.
Pair numbered_pair(const std::string& prefix, int index);

// A data frame each way over the pair's current connections.
bool exchange(Pair& pair, uint64_t seq);

// Where each instance's log stood at one moment: later searches look only after it, so a
// room that moved is not found where it was before. An instance started since then is
// searched from its beginning.
struct LogMark {
    pid_t pid = -1;
    std::size_t offset = 0;
};
using LogMarks = std::array<LogMark, kInstances>;

class ScaleOutCluster {
public:
    // Starts the instances on ports picked up front (they come back on the same ones),
    // then both proxies, and waits until the proxies are connected to each other.
    explicit ScaleOutCluster(const std::string& haproxy);

    uint16_t proxy_port(std::size_t proxy) const { return proxies_[proxy].port; }
    const std::string& runtime_socket(std::size_t proxy) const { return sockets_[proxy]; }
    ForegroundProcess& proxy_process(std::size_t proxy) { return *proxies_[proxy].process; }
    e2e::RelayProcess& instance(std::size_t i) { return *instances_[i]; }

    // Both peers join the room (the cli first), each through its own proxy, both learn
    // of the other and they exchange a frame each way.
    bool meet(Pair& pair);
    // One peer closes its connection and joins again through the same proxy while the
    // other stays: both learn of the other again and they exchange a frame each way.
    bool rejoin(Pair& pair, Role role);

    void kill_instance(std::size_t i);
    void start_instance(std::size_t i);
    // A proxy lost (SIGKILL): every connection through it ends. It starts again on a new
    // listening port and the same peers port, and learns the table from the other.
    void kill_proxy(std::size_t p);
    void start_proxy(std::size_t p);
    // Until both proxies report the instance's check status as starting with `status`
    // ("UP", "DOWN", "MAINT"); false if the time ran out.
    bool wait_status(std::size_t i, const std::string& status);
    // Sends the command to both proxies; false if either did not answer with an empty
    // line (the runtime API's "done").
    bool command_both(const std::string& command);
    // Current sessions to the instance, summed over both proxies (show stat's scur).
    std::optional<std::size_t> sessions_on(std::size_t i);
    // Until sessions_on(i) is `expected` (connections that just ended take a moment to
    // be counted out); the last count seen.
    std::optional<std::size_t> wait_sessions(std::size_t i, std::size_t expected);
    // The table's entries as room → server name, as one proxy sees them.
    std::map<std::string, std::string> table(std::size_t proxy);

    LogMarks mark() const;
    // The instance whose log, after `since`, shows both of the room's peers connected;
    // waits (bounded) for the lines, which follow join_accepted. kNoInstance when none
    // or several do.
    std::size_t owner_of(const std::string& room, const LogMarks& since);

private:
    void launch_proxy(std::size_t p);
    void wait_peers_settled(std::size_t p);

    std::string haproxy_;
    e2e::TempDir dir_;
    std::string relay_config_;
    std::array<uint16_t, kInstances> instance_ports_{};
    std::array<std::unique_ptr<e2e::RelayProcess>, kInstances> instances_;
    std::vector<uint16_t> reserved_ports_;
    std::map<std::string, std::string> proxy_env_;
    std::array<std::string, kProxies> sockets_;
    std::array<RunningHaproxy, kProxies> proxies_;
};

// The name the configuration gives instance i ("relay1" for 0).
std::string server_name(std::size_t i);

}  // namespace brimwick::ops

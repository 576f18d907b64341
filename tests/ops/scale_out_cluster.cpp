/*
 * Runs a cluster of relay instances behind haproxy proxies for the scale-out tests, and checks
 * room placement through the proxies' runtime sockets and the instances' logs. The constructor
 * reserves every instance port and proxy peer port in one call, starts the instances and then the
 * proxies, and blocks until the proxies' peer links have settled. The kill and start calls for
 * instances and proxies reuse the same ports, configuration and socket paths. A Pair holds one
 * room's two peers: meet, rejoin and exchange move frames through the proxies, while owner_of
 * reads the relay logs written after a LogMarks snapshot to find which instance took the room.
 */
#include "ops/scale_out_cluster.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace brimwick::ops {

namespace {

constexpr auto kWait = std::chrono::seconds(5);
// Long enough for a health check to notice (500 ms, two in a row) on a busy machine.
constexpr auto kStateChange = std::chrono::seconds(20);
constexpr auto kPoll = std::chrono::milliseconds(20);

// The speech service on, with credentials that are never used (nothing connects to the
// service), and the per-address limit lifted: every connection comes from a proxy.
constexpr std::string_view kInstanceConfig =
    "xfyun:\n"
    "  rtasr:\n"
    "    enabled: true\n"
    "    app_id: ops-app\n"
    "    api_secret: ops-secret\n"
    "    api_key: ops-key\n"
    "limits:\n"
    "  max_connections_per_ip: 4096\n";

// Calls done at least once, even with a zero timeout, then again every kPoll until it holds or the
// deadline passes; returns true only if done returned true.
template <typename Done>
bool poll_until(std::chrono::milliseconds timeout, Done done) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// Connect refusals and a first frame other than join_accepted are recorded as test failures and
// give nullptr, so callers only need a null check.
std::unique_ptr<RelayClient> join_through(uint16_t port, Join join) {
    join.supports_join_accepted = true;
    auto connected = RelayClient::connect("127.0.0.1", port, relay_target(join.room_id, wire_name(join.role)), kWait);
    if (!connected) {
        ADD_FAILURE() << join.room_id << ": connect failed: " << connected.error().error << " "
                      << connected.error().refusal.status << " " << connected.error().refusal.body;
        return nullptr;
    }
    auto client = std::move(connected).value();
    EXPECT_TRUE(client->send_frame(join));
    auto event = client->receive_frame(kWait);
    if (!frame_as<JoinAccepted>(event)) {
        ADD_FAILURE() << join.room_id << ": expected join_accepted, got " << describe(event);
        return nullptr;
    }
    return client;
}

// Every join of a pair carries the same admission bytes, so a rejoin presents what the first join
// did; only the key byte differs by role.
Join pair_join(const Pair& pair, Role role) {
    Join join = make_join(pair.room, role, role == Role::Cli ? 0xC1 : 0xA1);
    join.relay_admission = pair.admission;
    return join;
}

bool expect_frame_peer_joined(const Pair& pair, RelayClient& peer) {
    auto event = peer.receive_frame(kWait);
    if (frame_as<PeerJoined>(event)) return true;
    ADD_FAILURE() << pair.room << ": expected peer_joined, got " << describe(event);
    return false;
}

// show stat's CSV: the named column of the instance's line.
std::optional<std::string> stat_column(const std::string& stat, std::size_t i, const std::string& column) {
    // The header starts with "# " followed by comma-separated column names. The index found there
    // picks the field from the row whose first two fields are "relays" and the server name, e.g.
    // the status of relay2 from a row starting "relays,relay2,".
    std::istringstream lines(stat);
    std::string header;
    if (!std::getline(lines, header) || !header.starts_with("# ")) return std::nullopt;
    auto split = [](const std::string& line) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
        return fields;
    };
    auto names = split(header.substr(2));
    std::size_t at = 0;
    while (at < names.size() && names[at] != column) ++at;
    for (std::string line; std::getline(lines, line);) {
        auto fields = split(line);
        if (fields.size() > at && fields[0] == "relays" && fields[1] == server_name(i)) return fields[at];
    }
    return std::nullopt;
}

}  // namespace

// Numbered from one: index 0 is relay1.
std::string server_name(std::size_t i) { return "relay" + std::to_string(i + 1); }

// Room names end in three digits, e.g. prefix "drained-1-" and index 7 give "drained-1-007". The
// admission bytes are filled with the low byte of the index, then byte 0 takes its high byte and
// byte 1 the prefix length, so that example gives 0, 10, 7, 7, and so on.
Pair numbered_pair(const std::string& prefix, int index) {
    Pair pair;
    char name[32];
    std::snprintf(name, sizeof name, "%03d", index);
    pair.room = prefix + name;
    pair.admission.fill(static_cast<uint8_t>(index));
    pair.admission[0] = static_cast<uint8_t>(index >> 8);
    pair.admission[1] = static_cast<uint8_t>(prefix.size());
    return pair;
}

// Sends one Data frame each way and requires the other peer's next frame to be identical to it;
// the fill bytes 0x11 and 0x22 tell the two directions apart. Returns false at once if either peer
// is missing.
bool exchange(Pair& pair, uint64_t seq) {
    if (!pair.cli || !pair.app) return false;
    Data up = data_frame(pair.room, Direction::CliToApp, seq, 0x11);
    if (!pair.cli->send_frame(up)) return false;
    auto got = pair.app->receive_frame(kWait);
    if (!frame_as<Data>(got) || *frame_as<Data>(got) != up) {
        ADD_FAILURE() << pair.room << ": app got " << describe(got);
        return false;
    }
    Data down = data_frame(pair.room, Direction::AppToCli, seq, 0x22);
    if (!pair.app->send_frame(down)) return false;
    got = pair.cli->receive_frame(kWait);
    if (!frame_as<Data>(got) || *frame_as<Data>(got) != down) {
        ADD_FAILURE() << pair.room << ": cli got " << describe(got);
        return false;
    }
    return true;
}

ScaleOutCluster::ScaleOutCluster(const std::string& haproxy) : haproxy_(haproxy) {
    relay_config_ = dir_.write("relay.yaml", kInstanceConfig);
    // Reserved in one call so that all the ports differ; the whole list also serves as
    // start_haproxy's reserved set.
    reserved_ports_ = free_loopback_ports(kInstances + kProxies);
    for (std::size_t i = 0; i < kInstances; ++i) {
        instance_ports_[i] = reserved_ports_[i];
        // Each instance is listening before any proxy is launched.
        start_instance(i);
        proxy_env_["BRIMWICK_RELAY" + std::to_string(i + 1)] = "127.0.0.1:" + std::to_string(instance_ports_[i]);
    }
    // Every proxy gets the same peer list; launch_proxy adds each proxy's own name and runtime
    // socket.
    for (std::size_t p = 0; p < kProxies; ++p) {
        proxy_env_["BRIMWICK_PEER" + std::to_string(p + 1)] =
            "127.0.0.1:" + std::to_string(reserved_ports_[kInstances + p]);
        sockets_[p] = dir_.path() + "/proxy" + std::to_string(p + 1) + ".sock";
    }
    // The request lines on the process's own output, beside its warnings.
    proxy_env_["BRIMWICK_LOG"] = "stdout";
    // Every proxy is launched before any is waited on, because a proxy counts as settled only once
    // its remote peer link is established.
    for (std::size_t p = 0; p < kProxies; ++p) launch_proxy(p);
    for (std::size_t p = 0; p < kProxies; ++p) wait_peers_settled(p);
}

void ScaleOutCluster::launch_proxy(std::size_t p) {
    // A copy, so one proxy's name and socket do not carry over into the next proxy's environment.
    auto env = proxy_env_;
    env["BRIMWICK_PEER_NAME"] = "proxy" + std::to_string(p + 1);
    env["BRIMWICK_RUNTIME_SOCKET"] = sockets_[p];
    proxies_[p] = start_haproxy(haproxy_, shipped_haproxy_config("scale-out.cfg"), "BRIMWICK_BIND", env, dir_,
                                reserved_ports_);
}

void ScaleOutCluster::wait_peers_settled(std::size_t p) {
    // For its first seconds a proxy resynchronises its table and its connection to the
    // other one may be dropped and made again; updates written then arrive late (seen:
    // more than a second) and may land after newer ones. The tests want the steady state:
    // connected, and the resynchronisation over.
    bool settled = poll_until(kStateChange, [&] {
        // Settled means show peers reports resync_timeout=<PAST> and the first line containing
        // "(remote," also shows last_status=ESTA; that first remote line alone decides the answer.
        auto peers = runtime_command(sockets_[p], "show peers");
        if (!peers || peers->find("resync_timeout=<PAST>") == std::string::npos) return false;
        std::istringstream lines(*peers);
        for (std::string line; std::getline(lines, line);)
            if (line.find("(remote,") != std::string::npos) return line.find("last_status=ESTA") != std::string::npos;
        return false;
    });
    if (!settled) throw std::runtime_error("the proxies did not connect to each other:\n" + proxies_[p].process->stderr_text());
}

void ScaleOutCluster::kill_proxy(std::size_t p) {
    // Resetting the pointer runs ForegroundProcess's destructor, which sends SIGKILL and reaps the
    // process.
    proxies_[p].process.reset();
    proxies_[p].port = 0;
}

void ScaleOutCluster::start_proxy(std::size_t p) {
    // The old proxy's socket file is removed before a new proxy is launched on the same path.
    std::filesystem::remove(sockets_[p]);
    launch_proxy(p);
    wait_peers_settled(p);
}

// Joins cli and then app, each through its own proxy; both must then see peer_joined before a
// first exchange with seq 1. Connections made before a failing step stay stored in the pair.
bool ScaleOutCluster::meet(Pair& pair) {
    pair.cli = join_through(proxy_port(pair.cli_proxy), pair_join(pair, Role::Cli));
    if (!pair.cli) return false;
    pair.app = join_through(proxy_port(pair.app_proxy), pair_join(pair, Role::App));
    if (!pair.app) return false;
    if (!expect_frame_peer_joined(pair, *pair.cli) || !expect_frame_peer_joined(pair, *pair.app)) return false;
    return exchange(pair, 1);
}

// Closes one peer with code 1000 and rejoins it through the same proxy; both sides must then see
// peer_joined, followed by an exchange with seq 2.
bool ScaleOutCluster::rejoin(Pair& pair, Role role) {
    auto& leaving = role == Role::Cli ? pair.cli : pair.app;
    auto& staying = role == Role::Cli ? pair.app : pair.cli;
    leaving->close(1000);
    leaving.reset();
    // The relay tells the app that its cli left, not the other way round.
    if (role == Role::Cli) {
        auto event = staying->receive_frame(kWait);
        if (!frame_as<PeerLeft>(event)) {
            ADD_FAILURE() << pair.room << ": expected peer_left, got " << describe(event);
            return false;
        }
    }
    leaving = join_through(proxy_port(role == Role::Cli ? pair.cli_proxy : pair.app_proxy), pair_join(pair, role));
    if (!leaving) return false;
    if (!expect_frame_peer_joined(pair, *leaving) || !expect_frame_peer_joined(pair, *staying)) return false;
    return exchange(pair, 2);
}

void ScaleOutCluster::kill_instance(std::size_t i) {
    // SIGKILL ends the instance without letting it run any shutdown of its own; the call throws if
    // the process does not exit.
    instances_[i]->send_signal(SIGKILL);
    if (!instances_[i]->wait_exit()) throw std::runtime_error(server_name(i) + " did not end");
}

void ScaleOutCluster::start_instance(std::size_t i) {
    // Replaces any earlier process in slot i, on the same port and configuration, so the proxies
    // reach it at the address they already have.
    instances_[i] = std::make_unique<e2e::RelayProcess>(e2e::RelayOptions{
        .args = {"--listen", "127.0.0.1:" + std::to_string(instance_ports_[i]), "--config", relay_config_}});
    if (!instances_[i]->wait_for_listening())
        throw std::runtime_error(server_name(i) + " did not come up:\n" + instances_[i]->stderr_text());
}

// Waits on each proxy in turn, each with a full kStateChange budget, for server i's status column
// to start with status.
bool ScaleOutCluster::wait_status(std::size_t i, const std::string& status) {
    for (std::size_t p = 0; p < kProxies; ++p) {
        bool reached = poll_until(kStateChange, [&] {
            auto stat = runtime_command(sockets_[p], "show stat");
            if (!stat) return false;
            auto value = stat_column(*stat, i, "status");
            return value && value->starts_with(status);
        });
        if (!reached) return false;
    }
    return true;
}

bool ScaleOutCluster::command_both(const std::string& command) {
    for (const auto& socket : sockets_) {
        auto answer = runtime_command(socket, command);
        // A successful set command answers with a single newline or nothing; any other text is
        // haproxy's reply to a rejected command and fails the test.
        if (!answer || (*answer != "\n" && !answer->empty())) {
            ADD_FAILURE() << command << ": " << answer.value_or("(no answer)");
            return false;
        }
    }
    return true;
}

// Adds up server i's scur column over every proxy; nullopt if any proxy's stat cannot be read or
// lacks the row.
std::optional<std::size_t> ScaleOutCluster::sessions_on(std::size_t i) {
    std::size_t total = 0;
    for (const auto& socket : sockets_) {
        auto stat = runtime_command(socket, "show stat");
        if (!stat) return std::nullopt;
        auto value = stat_column(*stat, i, "scur");
        if (!value) return std::nullopt;
        total += std::stoul(*value);
    }
    return total;
}

// Returns the last reading even on timeout, so the caller can compare it and show the value that
// was seen.
std::optional<std::size_t> ScaleOutCluster::wait_sessions(std::size_t i, std::size_t expected) {
    std::optional<std::size_t> seen;
    poll_until(kStateChange, [&] {
        seen = sessions_on(i);
        return seen == expected;
    });
    return seen;
}

std::map<std::string, std::string> ScaleOutCluster::table(std::size_t proxy) {
    // Lines read "0x...: key=room-001 use=2 exp=2099000 server_id=1 server_key=relay1".
    std::map<std::string, std::string> entries;
    // An unreachable proxy gives an empty map. Only lines with a key= word are kept, so the
    // table's header line is skipped.
    auto dump = runtime_command(sockets_[proxy], "show table brimwick/rooms");
    if (!dump) return entries;
    std::istringstream lines(*dump);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key, server;
        for (std::string word; words >> word;) {
            if (word.starts_with("key=")) key = word.substr(4);
            if (word.starts_with("server_key=")) server = word.substr(11);
        }
        if (!key.empty()) entries[key] = server;
    }
    return entries;
}

LogMarks ScaleOutCluster::mark() const {
    LogMarks marks{};
    // Records each instance's pid and current log length; owner_of then searches only text written
    // after this point.
    for (std::size_t i = 0; i < kInstances; ++i) marks[i] = {instances_[i]->pid(), instances_[i]->stderr_text().size()};
    return marks;
}

std::size_t ScaleOutCluster::owner_of(const std::string& room, const LogMarks& since) {
    std::string cli_line = "relay: cli connected room=" + room + " conn=";
    std::string app_line = "relay: app connected room=" + room + " conn=";
    std::size_t owner = kNoInstance;
    poll_until(kWait, [&] {
        std::vector<std::size_t> owners;
        for (std::size_t i = 0; i < kInstances; ++i) {
            std::string log = instances_[i]->stderr_text();
            // A restarted instance has a new pid, so its new log is searched from the start.
            std::size_t from = since[i].pid == instances_[i]->pid() ? since[i].offset : 0;
            if (log.find(cli_line, from) != std::string::npos && log.find(app_line, from) != std::string::npos)
                owners.push_back(i);
        }
        // Exactly one instance showing both peers connecting names the owner. Finding none keeps
        // polling, while two or more end the wait with kNoInstance.
        owner = owners.size() == 1 ? owners.front() : kNoInstance;
        return !owners.empty();
    });
    return owner;
}

}  // namespace brimwick::ops

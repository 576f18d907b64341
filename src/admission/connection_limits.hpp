// Connection admission counters: the server-wide count and the per-address table.
// A ConnectionGuard is the proof that one connection was admitted; it uncounts the
// connection exactly once, when it is destroyed. Order on admission and on release:
// the global counter first, then the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "common/result.hpp"

namespace brimwick {

using IpAddress = boost::asio::ip::address;

struct ConnectionsPerAddress {
    std::mutex lock;
    std::unordered_map<IpAddress, uint64_t> counts;  // an entry exists only while > 0
};

// The server-wide count and the per-address table, shared by every /ws request.
struct ConnectionCounters {
    std::shared_ptr<std::atomic<uint64_t>> active;
    std::shared_ptr<ConnectionsPerAddress> per_address;
};

enum class ConnectionLimitError : uint8_t { Global, PerIp };

class ConnectionGuard {
public:
    ConnectionGuard(std::shared_ptr<std::atomic<uint64_t>> active,
                    std::shared_ptr<ConnectionsPerAddress> table, IpAddress address);
    ConnectionGuard(ConnectionGuard&& other) noexcept;
    ConnectionGuard& operator=(ConnectionGuard&&) = delete;
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;
    ~ConnectionGuard();

    const IpAddress& address() const { return address_; }

private:
    std::shared_ptr<std::atomic<uint64_t>> active_;  // null once moved from
    std::shared_ptr<ConnectionsPerAddress> table_;
    IpAddress address_;
};

// Counts one more connection from `address`, or says which limit refuses it. A refusal
// leaves both counters as they were. Blocks only on the table's mutex.
Result<ConnectionGuard, ConnectionLimitError> try_acquire_connection(
    std::shared_ptr<std::atomic<uint64_t>> active, std::shared_ptr<ConnectionsPerAddress> table,
    uint64_t max_concurrent_connections, uint64_t max_connections_per_ip, const IpAddress& address);


}  // namespace brimwick

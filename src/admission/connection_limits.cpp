#include "admission/connection_limits.hpp"


namespace brimwick {

ConnectionGuard::ConnectionGuard(std::shared_ptr<std::atomic<uint64_t>> active,
                                 std::shared_ptr<ConnectionsPerAddress> table, IpAddress address)
    : active_(std::move(active)), table_(std::move(table)), address_(std::move(address)) {}

ConnectionGuard::ConnectionGuard(ConnectionGuard&& other) noexcept
    : active_(std::move(other.active_)),
      table_(std::move(other.table_)),
      address_(other.address_) {}

ConnectionGuard::~ConnectionGuard() {
    if (!active_) return;  // moved from: the new owner releases
    active_->fetch_sub(1, std::memory_order_acq_rel);
    std::lock_guard lock(table_->lock);
    if (auto it = table_->counts.find(address_); it != table_->counts.end()) {
        if (it->second <= 1) {
            table_->counts.erase(it);
        } else {
            --it->second;
        }
    }
}

Result<ConnectionGuard, ConnectionLimitError> try_acquire_connection(
    std::shared_ptr<std::atomic<uint64_t>> active, std::shared_ptr<ConnectionsPerAddress> table,
    uint64_t max_concurrent_connections, uint64_t max_connections_per_ip, const IpAddress& address) {
    // Each admission compares the value before its own increment, so no more than the
    // limit ever hold a guard; a refused increment is undone before answering.
    if (active->fetch_add(1, std::memory_order_acq_rel) >= max_concurrent_connections) {
        active->fetch_sub(1, std::memory_order_acq_rel);
        return unexpected(ConnectionLimitError::Global);
    }

    const uint64_t per_ip_limit = max_connections_per_ip == 0 ? 1 : max_connections_per_ip;
    {
        std::lock_guard lock(table->lock);
        // A fresh entry starts at 0, below any limit, so it is never left behind empty.
        uint64_t& count = table->counts.try_emplace(address, 0).first->second;
        if (count < per_ip_limit) {
            ++count;
            return ConnectionGuard(std::move(active), std::move(table), address);
        }
    }
    active->fetch_sub(1, std::memory_order_acq_rel);
    return unexpected(ConnectionLimitError::PerIp);
}

}  // namespace brimwick

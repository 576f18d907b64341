/*
 * Spreads outgoing connections over consecutive IPv4 loopback addresses starting at 127.0.0.2.
 * SourceAddresses builds the list once, and next hands the addresses out in turn. bind_source
 * applies one of them to a fresh socket before it connects, reporting any failure through ec.
 */
#include "sources.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace brimwick::bench {

SourceAddresses::SourceAddresses(int count) {
    if (count <= 1) return;
    const uint32_t first = asio::ip::make_address_v4("127.0.0.2").to_uint();
    for (int i = 0; i < count && i < kMaxSources; ++i) {
        addresses_.push_back(asio::ip::address_v4(first + static_cast<uint32_t>(i)));
    }
}

std::optional<asio::ip::address_v4> SourceAddresses::next() {
    if (addresses_.empty()) return std::nullopt;
    const auto& address = addresses_[next_];
    // Wraps back to the first address after the last one.
    next_ = (next_ + 1) % addresses_.size();
    return address;
}

void bind_source(tcp::socket& socket, const asio::ip::address_v4& source, boost::system::error_code& ec) {
    socket.open(tcp::v4(), ec);
    if (ec) return;
    const int on = 1;
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    socket.bind(tcp::endpoint(source, 0), ec);
}

}  // namespace brimwick::bench

// The loopback addresses the tool's connections come from. One source address reaches
// a relay over at most one ephemeral port range (net.ipv4.ip_local_port_range); spreading
// connections over 127.0.0.2, 127.0.0.3, … lifts that bound. Owns no socket.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>

#include "event_loop.hpp"

namespace brimwick::bench {

// The most source addresses the tool spreads over: all of 127.0.0.2 to 127.0.0.251.
inline constexpr int kMaxSources = 250;

class SourceAddresses {
public:
    // `count` addresses from 127.0.0.2 up; with one (or none) the kernel picks the
    // source as it would for any connection.
    explicit SourceAddresses(int count);

    // The address for the next connection in turn; nullopt when the kernel picks.
    std::optional<asio::ip::address_v4> next();

    std::size_t size() const { return addresses_.size(); }

private:
    std::vector<asio::ip::address_v4> addresses_;
    std::size_t next_ = 0;
};

// Opens `socket` and binds it to `source` with port 0 and IP_BIND_ADDRESS_NO_PORT, so
// the port is chosen at connect time for the whole four-tuple rather than reserved for
// the address alone at bind time.
void bind_source(tcp::socket& socket, const asio::ip::address_v4& source, boost::system::error_code& ec);

}  // namespace brimwick::bench

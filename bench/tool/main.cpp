// brimwick-bench: load generator for the relay protocol against any ws://host:port.
//
// One thread, one io_context. Each connection is a plain TCP socket framed by the
// client toolkit in src/client (connection.hpp); the scenarios are one file each
// (scenarios.hpp). The tool's cost per frame stays well below a server's, so on a
// machine where the tool and the server each get one core the server's core is the
// one that saturates.
//
// Every load loop is bounded by a duration and a frame or connection count, and stops
// by itself. Only loopback addresses are accepted as targets.
#include <sys/resource.h>

#include <cstdio>

#include <boost/asio/ip/address.hpp>

#include "options.hpp"
#include "scenarios.hpp"

int main(int argc, char** argv) {
    using namespace brimwick::bench;
    Options o = parse_options(argc, argv);
    // Many idle connections need many descriptors.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(o.host == "localhost" ? "127.0.0.1" : o.host, ec);
    if (ec) usage("bad host");
    tcp::endpoint endpoint(address, o.port);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (o.scenario == "throughput") return run_throughput(o, endpoint);
    if (o.scenario == "latency") return run_latency(o, endpoint);
    if (o.scenario == "idle") return run_idle(o, endpoint);
    return run_churn(o, endpoint);
}

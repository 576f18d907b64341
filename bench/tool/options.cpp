/*
 * Turns the command line into an Options value. The first argument must name one of the four
 * scenarios. Every later argument is a flag followed by its value, except --no-progress, which
 * stands alone. A fault the parser checks for ends the process through usage with status 2. After
 * the loop, the host must be loopback, brackets around an IPv6 host are stripped, and every number
 * is clamped into a fixed range before the value is returned.
 */
#include "options.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sources.hpp"

namespace brimwick::bench {
namespace {

bool is_loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

}  // namespace

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "brimwick-bench: %s\n"
                 "usage: brimwick-bench throughput|latency|idle|churn [--url ws://127.0.0.1:8787]\n"
                 "  [--server-pid PID] [--label TEXT] [--duration S] [--warmup S] [--no-progress]\n"
                 "  throughput: [--pairs P] [--size BYTES] [--window W] [--max-frames N]\n"
                 "  latency:    [--pairs P] [--size BYTES] [--rate FRAMES_PER_S]\n"
                 "  idle:       [--connections N]   (N joined connections, N/2 rooms)\n"
                 "              [--sources K]   (connect from 127.0.0.2 .. 127.0.0.K+1)\n"
                 "              [--hold S]      (then hold them S seconds: Pings answered, ends, server CPU)\n"
                 "              [--silent K]    (K of them stop answering Pings while held: the relay must end them)\n"
                 "  churn:      [--workers C] [--max-iterations N]\n",
                 why);
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    if (argc < 2) usage("missing scenario");
    Options o;
    o.scenario = argv[1];
    if (o.scenario != "throughput" && o.scenario != "latency" && o.scenario != "idle" && o.scenario != "churn") {
        usage("unknown scenario");
    }
    for (int i = 2; i < argc; ++i) {
        std::string key = argv[i];
        if (key == "--no-progress") {
            o.progress = false;
            continue;
        }
        // Every flag but --no-progress takes the next argument as its value and skips past it, so
        // a flag in last place has no value and ends the run.
        if (i + 1 >= argc) usage(("missing value for " + key).c_str());
        std::string value = argv[++i];
        if (key == "--url") {
            const std::string prefix = "ws://";
            if (value.rfind(prefix, 0) != 0) usage("--url must start with ws://");
            std::string rest = value.substr(prefix.size());
            rest = rest.substr(0, rest.find('/'));
            auto colon = rest.rfind(':');
            if (colon == std::string::npos) usage("--url needs a port");
            o.host = rest.substr(0, colon);
            o.port = static_cast<uint16_t>(std::stoi(rest.substr(colon + 1)));
        } else if (key == "--server-pid") o.server_pid = value;
        else if (key == "--label") o.label = value;
        else if (key == "--pairs") o.pairs = std::stoi(value);
        else if (key == "--size") o.size = std::stoul(value);
        else if (key == "--window") o.window = std::stoi(value);
        else if (key == "--duration") o.duration = std::stod(value);
        else if (key == "--warmup") o.warmup = std::stod(value);
        else if (key == "--rate") o.rate = std::stod(value);
        else if (key == "--connections") o.connections = std::stoi(value);
        else if (key == "--workers") o.workers = std::stoi(value);
        else if (key == "--sources") o.sources = std::stoi(value);
        else if (key == "--hold") o.hold = std::stod(value);
        else if (key == "--silent") o.silent = std::stoi(value);
        else if (key == "--max-frames") o.max_frames = std::stoull(value);
        else if (key == "--max-iterations") o.max_iterations = std::stoi(value);
        else usage(("unknown option " + key).c_str());
    }
    // Load goes to this machine only.
    if (!is_loopback(o.host)) usage("only loopback targets are allowed");
    // Runs after the loopback check, which sees "[::1]" with its brackets; stripping them gives
    // "::1", which make_address in main can parse.
    if (o.host.front() == '[') o.host = o.host.substr(1, o.host.size() - 2);
    o.duration = std::clamp(o.duration, 0.5, 600.0);
    o.warmup = std::clamp(o.warmup, 0.0, 60.0);
    o.pairs = std::clamp(o.pairs, 1, 10000);
    o.window = std::clamp(o.window, 1, 100000);
    // Clearing the low bit makes the count even, so it splits into N/2 rooms of two: 2001 becomes
    // 2000, and the lower bound 2 stays 2.
    o.connections = std::clamp(o.connections, 2, 60000) & ~1;
    o.workers = std::clamp(o.workers, 1, 1000);
    o.sources = std::clamp(o.sources, 1, kMaxSources);
    o.hold = std::clamp(o.hold, 0.0, 600.0);
    // Clamped after connections, so it never exceeds the even count just computed.
    o.silent = std::clamp(o.silent, 0, o.connections);
    // The extra source addresses are IPv4 loopback ones: an IPv6 target has no route from them.
    if (o.sources > 1 && o.host.find(':') != std::string::npos) usage("--sources needs an IPv4 loopback target");
    // Each data frame carries between 16 bytes and 1 MiB of payload.
    o.size = std::clamp<std::size_t>(o.size, 16, 1 << 20);
    return o;
}

}  // namespace brimwick::bench

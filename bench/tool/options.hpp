// The tool's command line: which scenario, against which loopback relay, with what
// load. Parsing only; refuses any target off this machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brimwick::bench {

struct Options {
    std::string scenario;
    std::string host = "127.0.0.1";
    uint16_t port = 8787;
    std::string server_pid;
    std::string label;
    int pairs = 16;
    std::size_t size = 128;
    int window = 16;
    double duration = 5;
    double warmup = 1;
    double rate = 10000;
    int connections = 2000;
    int sources = 1;    // loopback source addresses, 127.0.0.2 up; 1: the kernel's choice
    double hold = 0;    // seconds the idle scenario holds every connection after the last join
    int silent = 0;     // of those, how many stop answering Pings when the hold starts
    int workers = 8;
    uint64_t max_frames = 2'000'000'000;
    int max_iterations = 1'000'000;
    bool progress = true;
};

// Prints why and the usage on standard error, then exits with status 2.
[[noreturn]] void usage(const char* why);

// Clamps every number into a range that keeps a run bounded.
Options parse_options(int argc, char** argv);

}  // namespace brimwick::bench

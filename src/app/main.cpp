// brimwick-relay: the process entry.
#include <csignal>

#include "app/allocator_tuning.hpp"
#include "app/startup.hpp"

int main(int argc, char** argv) {
    brimwick::tune_allocator();
    // A peer that vanishes mid-write must cost us an EPIPE on that socket, not the
    // process. No other signal is handled: an interrupt ends the relay at once.
    std::signal(SIGPIPE, SIG_IGN);
    return brimwick::run_process(argc, argv);
}

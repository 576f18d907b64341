// brimwick-relay: the process entry.
#include <csignal>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/startup.hpp"

namespace {

// Blocks from this size up (frames near the 1 MiB limit, a slow peer's backlog) get
// pages of their own, given back to the system as soon as they are freed. glibc would
// otherwise raise this bound after the first such free and keep every later one in
// its heaps: after a burst of large frames the process stayed hundreds of MiB larger
// than its live data. The relay's everyday buffers are smaller and are not affected.
constexpr int kOwnPagesFromBytes = 256 * 1024;

}  // namespace

int main(int argc, char** argv) {
    // A peer that vanishes mid-write must cost us an EPIPE on that socket, not the
    // process. No other signal is handled: an interrupt ends the relay at once.
    std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, kOwnPagesFromBytes);
#endif
    return brimwick::run_process(argc, argv);
}

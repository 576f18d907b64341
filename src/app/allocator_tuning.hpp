// How the process asks the C library's allocator to behave, set once before anything
// is allocated.
#pragma once

#include <cstddef>

namespace brimwick {

// Free memory at the top of an allocator heap is kept up to this much instead of being
// handed back to the kernel at once. Relayed frames of a few KiB are allocated and freed
// by the thousand per second; with the C library's default (128 KiB, and at most 32 MiB
// as it adapts) a worker's heap shrank and grew again around them, and the pages came
// back through a page fault each time: the 16 KiB benchmark spent more than a tenth of
// its time in faults and moved 0.25-0.35x the reference's payload per CPU-second. This
// bounds what an idle relay keeps after a burst to this much per heap (one per worker
// thread, and the main one).
inline constexpr std::size_t kAllocatorTrimThresholdBytes = 8 * 1024 * 1024;

void tune_allocator();

}  // namespace brimwick

#include "app/allocator_tuning.hpp"

#include <malloc.h>

namespace brimwick {

void tune_allocator() {
    // Best effort: an allocator that ignores it only costs the faults described above.
    (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorTrimThresholdBytes));
}

}  // namespace brimwick

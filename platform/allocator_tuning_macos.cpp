#include "platform/allocator_tuning.h"

namespace lumedrix {

// macOS's allocator returns freed large blocks to the system by itself and has no per-thread pools to cap, so
// there is nothing to set.
void tune_allocator_for_engine() {}

} // namespace lumedrix

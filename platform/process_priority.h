#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace lumedrix {

// Lowers the CPU scheduling priority of another process of ours to `nice` (1 to 19), so that under
// contention the processes left at the normal priority win. A thread already at that nice or lower in
// priority is left as it is: this never raises a priority. On Linux nice is a property of each thread and
// a new thread takes its creator's, so threads started by one left at the normal priority stay there until
// the next call: call it again from time to time. The answer is how many threads this call lowered, or
// the system's reason when the process cannot be read or one of its threads refused. A thread that ended
// between the listing and the change is not an error.
std::expected<int, std::string> lower_process_priority(std::int64_t pid, int nice);

} // namespace lumedrix

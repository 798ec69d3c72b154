#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumedrix {

// The engine's processes allocate much of their memory (a video encoder's frames above all) through the system
// allocator. glibc keeps what a thread frees in that thread's own pool and raises its mmap threshold as large
// blocks come and go, so the frames of the clip buffer's encoders, made and freed every second, stay resident
// for the rest of an exam (measured: the app page's renderer about half its size with the settings below).
// Fewer pools and a fixed threshold hand them back.
inline constexpr std::string_view allocator_arena_max = "1";
inline constexpr std::string_view allocator_mmap_threshold = "131072";

// The variables to put into the environment that the engine's processes inherit, given the environment as it
// is (`lookup` answers a variable's value, or nothing when it is unset). What a user or an IT department set
// wins: a variable already set is left alone, and a GLIBC_TUNABLES of theirs leaves all of them alone.
std::vector<std::pair<std::string, std::string>> allocator_environment(
    std::function<std::optional<std::string>(std::string_view)> const& lookup);

// Before the web engine starts: the same settings for this process (from now on) and, through the environment,
// for the engine's. Where the system allocator has no such pools, there is nothing to set.
void tune_allocator_for_engine();

} // namespace lumedrix

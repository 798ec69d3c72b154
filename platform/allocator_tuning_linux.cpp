#include "platform/allocator_tuning.h"

#include <cstdlib>
#include <malloc.h>

namespace lumedrix {

void tune_allocator_for_engine()
{
    auto const settings = allocator_environment([](std::string_view name) -> std::optional<std::string> {
        char const* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
    for (auto const& [name, value] : settings) {
        ::setenv(name.c_str(), value.c_str(), 0);
        // This process read its environment when it started; the engine's processes read it when they do.
        if (name == "MALLOC_ARENA_MAX")
            ::mallopt(M_ARENA_MAX, std::atoi(value.c_str()));
        else if (name == "MALLOC_MMAP_THRESHOLD_")
            ::mallopt(M_MMAP_THRESHOLD, std::atoi(value.c_str()));
    }
}

} // namespace lumedrix

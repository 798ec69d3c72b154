#include "platform/allocator_tuning.h"

namespace lumedrix {

std::vector<std::pair<std::string, std::string>> allocator_environment(
    std::function<std::optional<std::string>(std::string_view)> const& lookup)
{
    // glibc reads both spellings; someone who wrote GLIBC_TUNABLES tuned the allocator on purpose.
    if (lookup("GLIBC_TUNABLES"))
        return {};
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& [name, value] : {std::pair{std::string_view("MALLOC_ARENA_MAX"), allocator_arena_max},
                                      std::pair{std::string_view("MALLOC_MMAP_THRESHOLD_"), allocator_mmap_threshold}}) {
        if (!lookup(name))
            out.emplace_back(name, value);
    }
    return out;
}

} // namespace lumedrix

#include "platform/allocator_tuning.h"

#include <gtest/gtest.h>

#include <map>

namespace lumedrix {
namespace {

    using Settings = std::vector<std::pair<std::string, std::string>>;

    // The engine's processes get the allocator settings only where the environment has none of its own.
    TEST(AllocatorTuning, WhatTheEnvironmentSetsWins)
    {
        struct Case {
            char const* label;
            std::map<std::string, std::string, std::less<>> environment;
            Settings expected;
        };
        Case const cases[] = {
            { "NothingSet", {}, { { "MALLOC_ARENA_MAX", "1" }, { "MALLOC_MMAP_THRESHOLD_", "131072" } } },
            { "ArenasSetByTheUser", { { "MALLOC_ARENA_MAX", "4" } }, { { "MALLOC_MMAP_THRESHOLD_", "131072" } } },
            { "ThresholdSetByTheUser", { { "MALLOC_MMAP_THRESHOLD_", "65536" } }, { { "MALLOC_ARENA_MAX", "1" } } },
            // An empty value is still the user's choice.
            { "SetEmpty", { { "MALLOC_ARENA_MAX", "" }, { "MALLOC_MMAP_THRESHOLD_", "" } }, {} },
            { "TunablesOfTheirOwn", { { "GLIBC_TUNABLES", "glibc.malloc.tcache_count=0" } }, {} },
            { "UnrelatedVariables", { { "MALLOC_CHECK_", "3" }, { "HOME", "/home/s" } },
                { { "MALLOC_ARENA_MAX", "1" }, { "MALLOC_MMAP_THRESHOLD_", "131072" } } },
        };
        for (auto const& c : cases) {
            auto const got = allocator_environment([&](std::string_view name) -> std::optional<std::string> {
                auto const it = c.environment.find(name);
                return it == c.environment.end() ? std::nullopt : std::optional<std::string>(it->second);
            });
            EXPECT_EQ(got, c.expected) << c.label;
        }
    }

} // namespace
} // namespace lumedrix

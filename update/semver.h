#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace lumedrix {

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-" and optional build metadata
// after "+" (kept, but it never affects order).
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;
    std::string build;
};

// Strict: no leading "v", no leading zeros in numbers, no empty identifiers.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence order: numbers first, then a release ranks above any of its pre-releases, then the
// pre-release identifiers one by one (numeric below alphanumeric, fewer below more).
std::strong_ordering compare_precedence(SemVer const& a, SemVer const& b);

// Whether `candidate` is newer than `running`, both as texts; a malformed text is an error.
std::expected<bool, std::string> is_newer_version(std::string_view candidate, std::string_view running);

} // namespace lumedrix

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

namespace lumedrix {

struct UnpackLimits {
    std::uint64_t max_total_bytes = 1ull << 30;
    std::uint64_t max_entries = 100'000;
};

// Unpacks a (compressed) tar archive into `destination`, an existing empty folder. Only regular files,
// folders, and links that stay inside the tree are accepted; an absolute path, a ".." component, a link
// leaving the tree, a device, a FIFO or a truncated archive is refused with the entry's name. On failure
// `destination` may hold part of the archive: the caller unpacks into a folder of its own and removes it.
// A stop request ends it between two blocks, as a failure.
std::expected<void, std::string> unpack_archive(std::filesystem::path const& archive,
    std::filesystem::path const& destination, UnpackLimits limits = {}, std::stop_token stop = {});

} // namespace lumedrix

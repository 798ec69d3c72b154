#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumedrix {

// One file of the UI build, compiled in Brotli-compressed.
struct EmbeddedAsset {
    std::string_view path; // "/index.html", "/assets/index-….js", …
    std::span<std::uint8_t const> brotli;
    std::size_t size; // decompressed
};

// The generated table, sorted by path.
std::span<EmbeddedAsset const> embedded_assets();

EmbeddedAsset const* find_asset(std::span<EmbeddedAsset const> table, std::string_view path);

// What a request path is served from: "/" and the interface's own routes ("/exams", "/login", any path
// whose last segment has no file extension) are the page itself, so a reload on a route still works;
// a file path is itself, and gets "not found" when it is not in the table.
std::string_view asset_path_for_request(std::string_view request_path);
std::optional<std::string> decompress_asset(EmbeddedAsset const& asset);
std::string_view content_type_for(std::string_view path);

} // namespace lumedrix

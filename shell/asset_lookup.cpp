#include "shell/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace lumedrix {

EmbeddedAsset const* find_asset(std::span<EmbeddedAsset const> table, std::string_view path)
{
    auto it = std::lower_bound(table.begin(), table.end(), path,
        [](EmbeddedAsset const& asset, std::string_view p) { return asset.path < p; });
    return it != table.end() && it->path == path ? &*it : nullptr;
}

std::string_view asset_path_for_request(std::string_view request_path)
{
    auto const last_segment = request_path.substr(request_path.rfind('/') + 1);
    if (request_path.empty() || last_segment.find('.') == std::string_view::npos)
        return "/index.html";
    return request_path;
}

std::optional<std::string> decompress_asset(EmbeddedAsset const& asset)
{
    std::string out(asset.size, '\0');
    size_t size = out.size();
    if (BrotliDecoderDecompress(
            asset.brotli.size(), asset.brotli.data(), &size, reinterpret_cast<uint8_t*>(out.data()))
            != BROTLI_DECODER_RESULT_SUCCESS
        || size != asset.size)
        return std::nullopt;
    return out;
}

std::string_view content_type_for(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> types { {
        { ".html", "text/html; charset=utf-8" },
        { ".js", "text/javascript; charset=utf-8" },
        { ".mjs", "text/javascript; charset=utf-8" },
        { ".css", "text/css; charset=utf-8" },
        { ".json", "application/json" },
        { ".png", "image/png" },
        { ".jpg", "image/jpeg" },
        { ".svg", "image/svg+xml" },
        { ".ico", "image/x-icon" },
        { ".wasm", "application/wasm" },
        { ".woff2", "font/woff2" },
        { ".txt", "text/plain; charset=utf-8" },
        { ".tflite", "application/octet-stream" },
        { ".task", "application/octet-stream" },
        { ".bin", "application/octet-stream" },
    } };
    auto const dot = path.rfind('.');
    if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
        auto const ext = path.substr(dot);
        for (auto const& [suffix, type] : types) {
            if (ext == suffix)
                return type;
        }
    }
    return "application/octet-stream";
}

} // namespace lumedrix

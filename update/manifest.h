#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lumedrix {

// The update manifest ("latest.json"):
//   { "version": "0.4.0", "notes": "...", "pub_date": "2026-12-20T09:00:00Z",
//     "platforms": { "linux-x86_64": { "url": "https://...", "signature": "<the .minisig file's text>" }, ... } }
inline constexpr std::size_t max_manifest_bytes = 64 * 1024;

struct PlatformRelease {
    std::string url;
    std::string signature;
};

struct UpdateManifest {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::map<std::string, PlatformRelease, std::less<>> platforms;
};

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body);

// What a check found for this platform: the release to download and verify.
struct UpdateOffer {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string platform;
    PlatformRelease release;
};

// None when the manifest's version is not newer than the running one. A newer version without a release
// for `platform` is an error.
std::expected<std::optional<UpdateOffer>, std::string> find_update(
    std::string_view body, std::string_view running_version, std::string_view platform);

} // namespace lumedrix

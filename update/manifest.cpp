#include "update/manifest.h"

#include "update/semver.h"

#include <nlohmann/json.hpp>

namespace lumedrix {

namespace {

    using Json = nlohmann::json;

    std::expected<std::string, std::string> string_member(Json const& object, char const* key, bool required,
        std::string_view where)
    {
        auto const it = object.find(key);
        if (it == object.end()) {
            if (required)
                return std::unexpected("The update manifest has no \"" + std::string(key) + "\"" + std::string(where));
            return std::string();
        }
        if (!it->is_string())
            return std::unexpected("The update manifest's \"" + std::string(key) + "\"" + std::string(where)
                + " is not a text");
        return it->get<std::string>();
    }

} // namespace

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body)
{
    if (body.size() > max_manifest_bytes)
        return std::unexpected("The update manifest is larger than 64 KiB");
    auto const json = Json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded())
        return std::unexpected("The update manifest is not valid JSON");
    if (!json.is_object())
        return std::unexpected("The update manifest is not a JSON object");

    UpdateManifest manifest;
    auto version = string_member(json, "version", true, "");
    if (!version)
        return std::unexpected(version.error());
    if (auto const parsed = parse_semver(*version); !parsed)
        return std::unexpected("The update manifest's version " + parsed.error());
    manifest.version = std::move(*version);
    auto notes = string_member(json, "notes", false, "");
    if (!notes)
        return std::unexpected(notes.error());
    manifest.notes = std::move(*notes);
    auto pub_date = string_member(json, "pub_date", false, "");
    if (!pub_date)
        return std::unexpected(pub_date.error());
    manifest.pub_date = std::move(*pub_date);

    auto const platforms = json.find("platforms");
    if (platforms == json.end() || !platforms->is_object())
        return std::unexpected("The update manifest has no \"platforms\" object");
    for (auto const& [name, entry] : platforms->items()) {
        auto const where = " of platform " + name;
        if (!entry.is_object())
            return std::unexpected("The update manifest's platform " + name + " is not an object");
        auto url = string_member(entry, "url", true, where);
        if (!url)
            return std::unexpected(url.error());
        auto signature = string_member(entry, "signature", true, where);
        if (!signature)
            return std::unexpected(signature.error());
        manifest.platforms.emplace(name, PlatformRelease { std::move(*url), std::move(*signature) });
    }
    return manifest;
}

std::expected<std::optional<UpdateOffer>, std::string> find_update(
    std::string_view body, std::string_view running_version, std::string_view platform)
{
    auto manifest = parse_update_manifest(body);
    if (!manifest)
        return std::unexpected(manifest.error());
    auto const newer = is_newer_version(manifest->version, running_version);
    if (!newer)
        return std::unexpected(newer.error());
    if (!*newer)
        return std::optional<UpdateOffer>();
    auto const release = manifest->platforms.find(platform);
    if (release == manifest->platforms.end())
        return std::unexpected("The update manifest offers version " + manifest->version + " but no release for "
            + std::string(platform));
    return UpdateOffer { manifest->version, manifest->notes, manifest->pub_date, std::string(platform),
        release->second };
}

} // namespace lumedrix

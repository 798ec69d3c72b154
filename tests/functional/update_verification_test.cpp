#include "tests/functional/update_fixtures.h"
#include "update/manifest.h"
#include "update/minisign.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace lumedrix {
namespace {

    using namespace lumedrix::testing;
    namespace fs = std::filesystem;

    constexpr std::string_view running = "0.3.1";
    constexpr std::string_view platform = "linux-x86_64";

    // One release as the release step makes it, and the ways a download, a manifest or a key can differ.
    struct Release {
        std::string manifest_version = "0.4.0";
        std::string trusted_comment = release_trusted_comment("0.4.0", "linux-x86_64");
        bool legacy = false;
        bool signed_by_other_key = false;
        std::function<void(std::string&)> damage_artifact;
        std::function<void(std::string&)> damage_signature;
        std::function<void(std::string&)> damage_manifest;
        std::function<std::string(MinisignKeyPair const&)> configured_key;
    };

    class UpdateVerification : public ::testing::Test {
    protected:
        static void SetUpTestSuite()
        {
            s_dir = new TempDir;
            s_trusted = new MinisignKeyPair(MinisignKeyPair::generate(s_dir->path(), "trusted"));
            s_other = new MinisignKeyPair(MinisignKeyPair::generate(s_dir->path(), "other"));
        }
        static void TearDownTestSuite()
        {
            delete s_other;
            delete s_trusted;
            delete s_dir;
        }

        // Signs the artifact with the CLI, damages what the row says, then runs the check a download gets:
        // the manifest, then the signature against the configured key.
        std::expected<void, std::string> check(Release const& release, std::string const& name)
        {
            auto const artifact = s_dir->path() / (name + ".tar.gz");
            std::string bytes;
            for (int i = 0; i < 50'000; ++i)
                bytes += static_cast<char>((i * 7919) % 251);
            write_text(artifact, bytes);
            auto signature = (release.signed_by_other_key ? *s_other : *s_trusted)
                                 .sign(artifact, release.trusted_comment, release.legacy);
            if (release.damage_artifact) {
                release.damage_artifact(bytes);
                write_text(artifact, bytes);
            }
            if (release.damage_signature)
                release.damage_signature(signature);

            nlohmann::json manifest = { { "version", release.manifest_version }, { "notes", "n" },
                { "pub_date", "2026-12-20T09:00:00Z" },
                { "platforms", { { platform, { { "url", "https://d.example/a.tar.gz" }, { "signature", signature } } } } } };
            auto body = manifest.dump();
            if (release.damage_manifest)
                release.damage_manifest(body);
            auto const offer = find_update(body, running, platform);
            if (!offer)
                return std::unexpected(offer.error());
            if (!offer->has_value())
                return std::unexpected("no update: not newer");
            auto const key = parse_minisign_key_base64(
                release.configured_key ? release.configured_key(*s_trusted) : s_trusted->base64());
            if (!key)
                return std::unexpected(key.error());
            return verify_release((*offer)->release.signature, *key, artifact, (*offer)->version, (*offer)->platform);
        }

        static inline TempDir* s_dir = nullptr;
        static inline MinisignKeyPair* s_trusted = nullptr;
        static inline MinisignKeyPair* s_other = nullptr;
    };

    std::string base64_text(std::string_view text)
    {
        return base64_encode(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
    }

    TEST_F(UpdateVerification, AcceptsOnlyAGenuineReleaseOfTheOfferedVersionAndPlatform)
    {
        struct Case {
            std::string name;
            std::function<void(Release&)> change;
            std::string_view error; // empty: accepted
        };
        auto const key_file = [](MinisignKeyPair const& pair) { return read_text(pair.public_file); };
        std::vector<Case> const cases {
            { "valid", [](Release&) {}, "" },
            { "tampered-byte", [](Release& r) { r.damage_artifact = [](std::string& b) { b[12'345] ^= 0x01; }; },
                "does not match its signature" },
            { "truncated", [](Release& r) { r.damage_artifact = [](std::string& b) { b.resize(b.size() - 1); }; },
                "does not match its signature" },
            { "other-key", [](Release& r) { r.signed_by_other_key = true; }, "signed with another key" },
            { "legacy", [](Release& r) { r.legacy = true; }, "legacy minisign signature" },
            { "comment-other-version",
                [](Release& r) { r.trusted_comment = release_trusted_comment("0.3.9", "linux-x86_64"); },
                "not version 0.4.0 for linux-x86_64" },
            { "comment-other-platform",
                [](Release& r) { r.trusted_comment = release_trusted_comment("0.4.0", "darwin-aarch64"); },
                "not version 0.4.0 for linux-x86_64" },
            { "comment-cli-default", [](Release& r) { r.trusted_comment = "timestamp:1797758617\tfile:a.tar.gz"; },
                "not version 0.4.0" },
            { "comment-edited-after-signing",
                [](Release& r) {
                    r.trusted_comment = release_trusted_comment("0.3.9", "linux-x86_64");
                    r.damage_signature = [](std::string& s) {
                        auto const at = s.find("version=0.3.9");
                        s.replace(at, 13, "version=0.4.0");
                    };
                },
                "trusted comment does not match its signature" },
            { "not-newer", [](Release& r) { r.manifest_version = "0.3.1"; }, "not newer" },
            { "version-not-semver", [](Release& r) { r.manifest_version = "0.4"; }, "not a semantic version" },
            { "malformed-json", [](Release& r) { r.damage_manifest = [](std::string& m) { m.resize(m.size() / 2); }; },
                "not valid JSON" },
            { "manifest-over-64KiB",
                [](Release& r) { r.damage_manifest = [](std::string& m) { m.insert(1, "\"pad\":\"" + std::string(max_manifest_bytes, ' ') + "\","); }; },
                "larger than 64 KiB" },
            { "signature-not-base64", [](Release& r) { r.damage_signature = [](std::string& s) { s[s.find('\n') + 5] = '*'; }; },
                "signature line is not Base64" },
            { "signature-missing-lines", [](Release& r) { r.damage_signature = [](std::string& s) { s.resize(s.find('\n') + 1); }; },
                "four lines" },
            { "key-wrong-length",
                [&](Release& r) {
                    r.configured_key = [&](MinisignKeyPair const& p) {
                        auto text = key_file(p);
                        auto const line = text.find('\n') + 1;
                        text.replace(line, 4, ""); // 3 bytes short
                        return base64_text(text);
                    };
                },
                "bytes instead of 42" },
            { "key-comment-only",
                [&](Release& r) {
                    r.configured_key = [&](MinisignKeyPair const& p) {
                        auto text = key_file(p);
                        return base64_text(text.substr(0, text.find('\n') + 1));
                    };
                },
                "has no key line" },
            { "key-not-base64", [](Release& r) { r.configured_key = [](MinisignKeyPair const&) { return "not base64!"; }; },
                "not Base64" },
            { "key-none", [](Release& r) { r.configured_key = [](MinisignKeyPair const&) { return ""; }; },
                "No update key is configured" },
        };
        for (auto const& [name, change, error] : cases) {
            Release release;
            change(release);
            auto const result = check(release, name);
            if (error.empty()) {
                EXPECT_TRUE(result) << name << ": " << result.error();
            } else {
                ASSERT_FALSE(result) << name << " was accepted";
                EXPECT_NE(result.error().find(error), std::string::npos) << name << ": " << result.error();
            }
        }
    }

    TEST_F(UpdateVerification, TheCompiledInKeyIsTheKeyFileIn152Characters)
    {
        auto const text = s_trusted->base64();
        EXPECT_EQ(text.size(), 152u);
        auto const from_config = parse_minisign_key_base64(text);
        auto const from_file = parse_minisign_key_file(read_text(s_trusted->public_file));
        ASSERT_TRUE(from_config) << from_config.error();
        ASSERT_TRUE(from_file) << from_file.error();
        EXPECT_EQ(from_config->key, from_file->key);
        EXPECT_EQ(from_config->key_id, from_file->key_id);
    }

} // namespace
} // namespace lumedrix

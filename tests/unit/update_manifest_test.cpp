#include "update/manifest.h"
#include "update/semver.h"
#include "update/transport_policy.h"

#include <gtest/gtest.h>

namespace lumedrix {
namespace {

    TEST(SemVer, OrdersByPrecedence)
    {
        struct Case {
            std::string_view candidate;
            std::string_view running;
            bool newer;
        };
        for (auto const [candidate, running, newer] : {
                 Case { "1.2.10", "1.2.9", true }, // numbers, not text
                 Case { "1.2.9", "1.2.10", false },
                 Case { "1.0.0", "1.0.0-rc.1", true }, // a release ranks above its pre-releases
                 Case { "1.0.0-rc.1", "1.0.0", false },
                 Case { "1.0.0", "1.0.0", false }, // equal is not newer
                 Case { "1.0.0+build.7", "1.0.0", false }, // build metadata does not count
                 Case { "1.0.0-rc.10", "1.0.0-rc.9", true }, // numeric identifiers compare as numbers
                 Case { "1.0.0-rc.1.1", "1.0.0-rc.1", true }, // more identifiers rank higher
                 Case { "1.0.0-beta", "1.0.0-9", true }, // alphanumeric above numeric
                 Case { "1.0.0-beta", "1.0.0-alpha", true },
                 Case { "2.0.0", "1.99.99", true },
                 Case { "0.3.1", "0.3.2", false },
                 Case { "18446744073709551615.0.0", "18446744073709551614.9.9", true },
             }) {
            auto const result = is_newer_version(candidate, running);
            ASSERT_TRUE(result) << candidate << " vs " << running << ": " << result.error();
            EXPECT_EQ(*result, newer) << candidate << " vs " << running;
        }
    }

    TEST(SemVer, MalformedIsAnError)
    {
        for (std::string_view text : { "", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-",
                 "1.2.3-rc..1", "1.2.3-01", "1.2.3+", "1.2.3-rc_1", " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.x",
                 "18446744073709551616.0.0", "1..3" }) {
            auto const result = is_newer_version(text, "1.0.0");
            EXPECT_FALSE(result) << '"' << text << '"';
            if (!result) {
                EXPECT_NE(result.error().find("is not a semantic version"), std::string::npos) << result.error();
            }
        }
        EXPECT_FALSE(is_newer_version("1.0.0", "garbage"));
    }

    std::string manifest(std::string_view version, std::string_view platforms)
    {
        return R"({"version":")" + std::string(version) + R"(","notes":"Fixes","pub_date":"2026-12-20T09:00:00Z",)"
            + R"("platforms":)" + std::string(platforms) + "}";
    }

    constexpr std::string_view linux_release = R"({"linux-x86_64":{"url":"https://d.example/l.tar.gz","signature":"sig"}})";

    // A valid manifest of exactly `size` bytes: an unknown member carries the padding.
    std::string padded_manifest(std::size_t size)
    {
        std::string body = manifest("0.4.0", linux_release);
        body.insert(body.size() - 1, ",\"pad\":\"\"");
        body.insert(body.size() - 2, std::string(size - body.size(), 'x'));
        return body;
    }

    TEST(UpdateManifest, FindsANewerReleaseForThisPlatform)
    {
        auto const body = manifest("0.4.0",
            R"({"darwin-aarch64":{"url":"https://d.example/m.tar.gz","signature":"m"},)"
            R"("linux-x86_64":{"url":"https://d.example/l.tar.gz","signature":"l"}})");
        auto const offer = find_update(body, "0.3.1", "linux-x86_64");
        ASSERT_TRUE(offer) << offer.error();
        ASSERT_TRUE(offer->has_value());
        EXPECT_EQ((*offer)->version, "0.4.0");
        EXPECT_EQ((*offer)->notes, "Fixes");
        EXPECT_EQ((*offer)->pub_date, "2026-12-20T09:00:00Z");
        EXPECT_EQ((*offer)->release.url, "https://d.example/l.tar.gz");
        EXPECT_EQ((*offer)->release.signature, "l");
    }

    TEST(UpdateManifest, NoUpdateUnlessNewer)
    {
        for (std::string_view version : { "0.3.1", "0.3.0", "0.3.1-rc.2" }) {
            auto const offer = find_update(manifest(version, linux_release), "0.3.1", "linux-x86_64");
            ASSERT_TRUE(offer) << offer.error();
            EXPECT_FALSE(offer->has_value()) << version;
        }
    }

    TEST(UpdateManifest, RefusesWhatIsNotAManifest)
    {
        struct Case {
            std::string body;
            std::string_view error;
        };
        auto const oversized = padded_manifest(max_manifest_bytes + 1);
        for (auto const& [body, error] : {
                 Case { "{\"version\":", "not valid JSON" },
                 Case { "[]", "not a JSON object" },
                 Case { manifest("0.4", linux_release), "is not a semantic version" },
                 Case { R"({"platforms":{}})", "has no \"version\"" },
                 Case { R"({"version":4,"platforms":{}})", "\"version\" is not a text" },
                 Case { R"({"version":"0.4.0","notes":["x"],"platforms":{}})", "\"notes\" is not a text" },
                 Case { R"({"version":"0.4.0"})", "no \"platforms\" object" },
                 Case { manifest("0.4.0", R"({"linux-x86_64":{"url":"https://d.example/l"}})"), "no \"signature\" of platform linux-x86_64" },
                 Case { manifest("0.4.0", R"({"linux-x86_64":"https://d.example/l"})"), "platform linux-x86_64 is not an object" },
                 Case { manifest("0.4.0", R"({"darwin-x86_64":{"url":"https://d.example/m","signature":"s"}})"), "no release for linux-x86_64" },
                 Case { oversized, "larger than 64 KiB" },
             }) {
            auto const offer = find_update(body, "0.3.1", "linux-x86_64");
            ASSERT_FALSE(offer) << body.substr(0, 200);
            EXPECT_NE(offer.error().find(error), std::string::npos) << offer.error();
        }
    }

    TEST(UpdateManifest, AcceptsExactly64KiB)
    {
        auto const offer = find_update(padded_manifest(max_manifest_bytes), "0.3.1", "linux-x86_64");
        ASSERT_TRUE(offer) << offer.error();
        EXPECT_TRUE(offer->has_value());
    }

    TEST(UpdateTransport, OnlyHttpsAndLoopbackHttpInTestBuilds)
    {
        struct Case {
            std::string_view scheme;
            std::string_view host;
            LoopbackHttp loopback;
            bool allowed;
        };
        for (auto const [scheme, host, loopback, allowed] : {
                 Case { "https", "download.lumedrix.com", LoopbackHttp::Refused, true },
                 Case { "http", "download.lumedrix.com", LoopbackHttp::Refused, false },
                 Case { "http", "download.lumedrix.com", LoopbackHttp::Allowed, false },
                 Case { "http", "127.0.0.1", LoopbackHttp::Refused, false },
                 Case { "http", "127.0.0.1", LoopbackHttp::Allowed, true },
                 Case { "http", "localhost", LoopbackHttp::Allowed, true },
                 Case { "http", "::1", LoopbackHttp::Allowed, true },
                 Case { "http", "127.0.0.1.evil.example", LoopbackHttp::Allowed, false },
                 Case { "ftp", "download.lumedrix.com", LoopbackHttp::Allowed, false },
                 Case { "file", "", LoopbackHttp::Allowed, false },
                 Case { "https", "", LoopbackHttp::Refused, false },
             }) {
            EXPECT_EQ(check_update_address(scheme, host, loopback).has_value(), allowed) << scheme << "://" << host;
        }
        auto const refused = check_update_address("http", "download.lumedrix.com", LoopbackHttp::Refused);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("plain http"), std::string::npos);
    }

} // namespace
} // namespace lumedrix

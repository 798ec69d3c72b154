#include "update/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace lumedrix {

namespace {

    bool is_digits(std::string_view text)
    {
        return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
    }

    bool is_identifier(std::string_view text)
    {
        return !text.empty() && std::ranges::all_of(text, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        });
    }

    std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view text)
    {
        if (!is_digits(part) || (part.size() > 1 && part.front() == '0'))
            return std::unexpected("\"" + std::string(text) + "\" is not a semantic version");
        std::uint64_t value = 0;
        auto const [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error != std::errc() || end != part.data() + part.size())
            return std::unexpected("\"" + std::string(text) + "\" is not a semantic version");
        return value;
    }

    std::vector<std::string_view> split(std::string_view text, char separator)
    {
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        while (true) {
            auto const at = text.find(separator, start);
            parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
            if (at == std::string_view::npos)
                return parts;
            start = at + 1;
        }
    }

} // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text)
{
    auto const malformed = [&] { return std::unexpected("\"" + std::string(text) + "\" is not a semantic version"); };
    SemVer version;
    std::string_view rest = text;
    if (auto const plus = rest.find('+'); plus != std::string_view::npos) {
        auto const build = rest.substr(plus + 1);
        for (auto const part : split(build, '.'))
            if (!is_identifier(part))
                return malformed();
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    if (auto const dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto const part : split(rest.substr(dash + 1), '.')) {
            if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part.front() == '0'))
                return malformed();
            version.prerelease.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    auto const core = split(rest, '.');
    if (core.size() != 3)
        return malformed();
    auto const major = parse_number(core[0], text);
    auto const minor = parse_number(core[1], text);
    auto const patch = parse_number(core[2], text);
    if (!major || !minor || !patch)
        return malformed();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare_precedence(SemVer const& a, SemVer const& b)
{
    if (auto const order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    if (a.prerelease.empty() != b.prerelease.empty())
        return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    auto const count = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < count; ++i) {
        auto const& x = a.prerelease[i];
        auto const& y = b.prerelease[i];
        bool const x_numeric = is_digits(x);
        bool const y_numeric = is_digits(y);
        if (x_numeric && y_numeric) {
            // Equal-length digit strings without leading zeros compare as numbers do.
            if (auto const order = std::pair(x.size(), std::string_view(x)) <=> std::pair(y.size(), std::string_view(y));
                order != 0)
                return order;
        } else if (x_numeric != y_numeric) {
            return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto const order = x <=> y; order != 0) {
            return order;
        }
    }
    return a.prerelease.size() <=> b.prerelease.size();
}

std::expected<bool, std::string> is_newer_version(std::string_view candidate, std::string_view running)
{
    auto const a = parse_semver(candidate);
    if (!a)
        return std::unexpected(a.error());
    auto const b = parse_semver(running);
    if (!b)
        return std::unexpected(b.error());
    return compare_precedence(*a, *b) == std::strong_ordering::greater;
}

} // namespace lumedrix

#include "platform/installer.h"

#include "platform/archive_unpack.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace lumedrix {

namespace {

    namespace fs = std::filesystem;

    constexpr char const* program_in_version = "bin/lumedrix";

    bool is_version_name(std::string_view version)
    {
        return !version.empty() && version.front() != '.' && std::ranges::all_of(version, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-'
                || c == '+';
        });
    }

    std::expected<fs::path, std::string> make_temp_dir(fs::path const& parent, char const* prefix)
    {
        std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected("Lumedrix could not create a folder in " + parent.string());
        return fs::path(pattern);
    }

    void sync_dir(fs::path const& dir)
    {
        int const fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }

    // Leftovers of earlier updates: every version but the running one, and unfinished unpacks.
    void prune(UpdatableInstall const& install)
    {
        std::error_code error;
        for (auto const& entry : fs::directory_iterator(install.root / "versions", error)) {
            if (entry.path().filename() == install.running_version.filename())
                continue;
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }

} // namespace

std::string_view update_platform_name()
{
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

std::expected<UpdatableInstall, std::string> locate_updatable_install(fs::path const& executable)
{
    std::error_code error;
    auto const program = fs::canonical(executable, error);
    if (error)
        return std::unexpected("Lumedrix cannot find its own program file: " + error.message());
    auto const version_dir = program.parent_path().parent_path();
    auto const versions = version_dir.parent_path();
    auto const root = versions.parent_path();
    bool const laid_out = program.parent_path().filename() == "bin" && versions.filename() == "versions"
        && fs::is_symlink(root / "current", error);
    if (!laid_out)
        return std::unexpected("This copy of Lumedrix (" + program.string()
            + ") was installed by the system's package manager and cannot update itself. "
              "Install the new version with the package manager.");
    if (::access(root.c_str(), W_OK) != 0 || ::access(versions.c_str(), W_OK) != 0)
        return std::unexpected("Lumedrix cannot update itself: its install folder " + root.string() + " is not writable.");
    return UpdatableInstall { root, version_dir };
}

std::expected<fs::path, std::string> install_update(
    UpdatableInstall const& install, std::string_view version, fs::path const& verified_archive, std::stop_token stop)
{
    if (!is_version_name(version))
        return std::unexpected("The update's version \"" + std::string(version) + "\" cannot name a folder");
    auto const versions = install.root / "versions";
    auto const target = versions / std::string(version);
    if (target == install.running_version)
        return std::unexpected("Version " + std::string(version) + " is the one already running");
    prune(install);

    auto const staging = make_temp_dir(versions, ".unpack-");
    if (!staging)
        return std::unexpected(staging.error());
    auto const discard = [&] {
        std::error_code ignored;
        fs::remove_all(*staging, ignored);
    };
    if (auto const unpacked = unpack_archive(verified_archive, *staging, {}, stop); !unpacked) {
        discard();
        return std::unexpected(unpacked.error());
    }
    std::error_code error;
    auto const program = *staging / program_in_version;
    if (!fs::is_regular_file(fs::symlink_status(program, error)) || ::access(program.c_str(), X_OK) != 0) {
        discard();
        return std::unexpected(std::string("The update has no program ") + program_in_version + "; nothing was installed");
    }
    fs::rename(*staging, target, error);
    if (error) {
        discard();
        return std::unexpected("The update could not be moved into place: " + error.message());
    }
    sync_dir(versions);

    // A new link beside `current`, renamed over it: rename(2) swaps it in one step, so every start sees the old
    // version or the new one, never neither.
    auto const link = make_temp_dir(install.root, ".current-");
    if (!link) {
        fs::remove_all(target, error);
        return std::unexpected(link.error());
    }
    auto const temp_link = *link / "current";
    fs::create_directory_symlink(fs::path("versions") / std::string(version), temp_link, error);
    if (!error)
        fs::rename(temp_link, install.root / "current", error);
    std::error_code ignored;
    fs::remove_all(*link, ignored);
    if (error) {
        fs::remove_all(target, ignored);
        return std::unexpected("The update could not be switched on: " + error.message());
    }
    sync_dir(install.root);
    return install.root / "current" / program_in_version;
}

fs::path program_to_relaunch(fs::path const& executable)
{
    if (auto const install = locate_updatable_install(executable))
        return install->root / "current" / program_in_version;
    return executable;
}

} // namespace lumedrix

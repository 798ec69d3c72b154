// NOT COMPILED HERE: written for macOS, never built or run on this project's Linux machines. Review and build
// it on a Mac before relying on it.
//
// The updatable install on macOS is the .app bundle itself. The new bundle is unpacked beside it, checked,
// then swapped with the running one in one step (renamex_np with RENAME_SWAP, APFS); the previous bundle is
// kept beside it as ".<name>.previous" until the next update.
#include "platform/installer.h"

#include "platform/archive_unpack.h"

#include <Foundation/Foundation.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace lumedrix {

namespace {

    namespace fs = std::filesystem;

    // <bundle>.app/Contents/MacOS/<program>
    std::optional<fs::path> bundle_of(fs::path const& program)
    {
        auto const bundle = program.parent_path().parent_path().parent_path();
        if (bundle.extension() != ".app" || program.parent_path().filename() != "MacOS")
            return std::nullopt;
        return bundle;
    }

} // namespace

std::string_view update_platform_name()
{
#if defined(__aarch64__) || defined(__arm64__)
    return "darwin-aarch64";
#else
    return "darwin-x86_64";
#endif
}

std::expected<UpdatableInstall, std::string> locate_updatable_install(fs::path const& executable)
{
    std::error_code error;
    auto const program = fs::canonical(executable, error);
    if (error)
        return std::unexpected("Lumedrix cannot find its own program file: " + error.message());
    auto const bundle = bundle_of(program);
    if (!bundle)
        return std::unexpected("This copy of Lumedrix (" + program.string() + ") is not an application bundle and cannot update itself.");
    if (::access(bundle->parent_path().c_str(), W_OK) != 0)
        return std::unexpected("Lumedrix cannot update itself: " + bundle->parent_path().string() + " is not writable.");
    return UpdatableInstall { bundle->parent_path(), *bundle };
}

std::expected<fs::path, std::string> install_update(
    UpdatableInstall const& install, std::string_view version, fs::path const& verified_archive, std::stop_token stop)
{
    auto const bundle = install.running_version;
    std::string pattern = (install.root / ("." + bundle.filename().string() + ".new-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected("Lumedrix could not create a folder in " + install.root.string());
    fs::path const staging(pattern);
    std::error_code ignored;
    if (auto const unpacked = unpack_archive(verified_archive, staging, {}, stop); !unpacked) {
        fs::remove_all(staging, ignored);
        return std::unexpected(unpacked.error());
    }
    // The archive holds the bundle as its one top-level folder.
    auto const fresh = staging / bundle.filename();
    auto const program = fresh / "Contents" / "MacOS" / "lumedrix";
    if (::access(program.c_str(), X_OK) != 0) {
        fs::remove_all(staging, ignored);
        return std::unexpected("The update " + std::string(version) + " has no program in its bundle; nothing was installed");
    }
    if (::renamex_np(fresh.c_str(), bundle.c_str(), RENAME_SWAP) != 0) {
        fs::remove_all(staging, ignored);
        return std::unexpected("The update could not be switched on: " + std::string(strerror(errno)));
    }
    // After the swap, `fresh` holds the previous bundle.
    auto const previous = install.root / ("." + bundle.filename().string() + ".previous");
    fs::remove_all(previous, ignored);
    fs::rename(fresh, previous, ignored);
    fs::remove_all(staging, ignored);
    return bundle / "Contents" / "MacOS" / "lumedrix";
}

fs::path program_to_relaunch(fs::path const& executable)
{
    return executable;
}

} // namespace lumedrix

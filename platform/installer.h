#pragma once

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace lumedrix {

// The updatable install: a user-writable tree with one folder per version and a `current` link.
//   Linux: <root>/versions/<version>/bin/lumedrix, <root>/current -> versions/<version>
//   macOS: the .app bundle, replaced beside itself (installer_macos.mm)
struct UpdatableInstall {
    std::filesystem::path root;
    std::filesystem::path running_version; // the folder the running program came from
};

// The manifest's name for this build's platform ("linux-x86_64", "darwin-aarch64", ...).
std::string_view update_platform_name();

// Where `executable` sits in an updatable install. A copy installed by the system's package manager, or a
// tree the user cannot write, is an error saying so.
std::expected<UpdatableInstall, std::string> locate_updatable_install(std::filesystem::path const& executable);

// Unpacks a verified archive beside the running version, checks that the program is in place, then swaps
// `current` over to it in one step. The running version stays until the next update, so it can still
// run if the new one never starts. Answers the program to start.
std::expected<std::filesystem::path, std::string> install_update(UpdatableInstall const& install,
    std::string_view version, std::filesystem::path const& verified_archive, std::stop_token stop = {});

// The program a relaunch starts: the `current` one of an updatable install, else `executable` itself.
std::filesystem::path program_to_relaunch(std::filesystem::path const& executable);

} // namespace lumedrix

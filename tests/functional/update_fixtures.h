#pragma once

// Fixtures for the updater's functional tests: programs run to completion (the minisign CLI signs every
// release the tests verify, so an independent implementation judges ours), and files in a temporary folder.

#include "capture/base64.h"
#include "tests/functional/process_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <map>
#include <iterator>
#include <sstream>

namespace lumedrix::testing {

// Runs `argv` with stdin and stdout on /dev/null and answers its exit status; a program still running after 60 s is
// killed and counts as failed.
inline int run_program(std::vector<std::string> argv)
{
    std::vector<char*> raw;
    for (auto& arg : argv)
        raw.push_back(arg.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int const spawned = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_text(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

inline void write_text(std::filesystem::path const& file, std::string_view text)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// One entry of a test archive, written with libarchive so that entries a real tool would refuse to make
// (absolute paths, "..", devices) can be made too.
struct ArchiveEntry {
    std::string path;
    enum class Type { File, Folder, Symlink, Hardlink, CharDevice, Fifo } type = Type::File;
    std::string content; // a file's bytes, or a link's target
    int mode = 0644;
};

inline void write_archive(std::filesystem::path const& file, std::vector<ArchiveEntry> const& entries)
{
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK)
        throw std::runtime_error("cannot write test archive");
    for (auto const& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        switch (e.type) {
        case ArchiveEntry::Type::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case ArchiveEntry::Type::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ArchiveEntry::Type::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        case ArchiveEntry::Type::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.c_str());
            break;
        case ArchiveEntry::Type::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        case ArchiveEntry::Type::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        archive_write_header(a, entry);
        if (e.type == ArchiveEntry::Type::File)
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Every path under `root` with its kind and bytes, to show that nothing there changed.
inline std::map<std::string, std::string> snapshot_tree(std::filesystem::path const& root)
{
    std::map<std::string, std::string> tree;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
        auto const name = std::filesystem::relative(entry.path(), root).string();
        if (entry.is_symlink())
            tree[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            tree[name] = read_text(entry.path());
        else
            tree[name] = "folder";
    }
    return tree;
}

// A minisign key pair made by the CLI, without a password.
struct MinisignKeyPair {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;

    static MinisignKeyPair generate(std::filesystem::path const& dir, std::string const& name)
    {
        MinisignKeyPair pair { dir / (name + ".pub"), dir / (name + ".key") };
        if (run_program({ "minisign", "-G", "-W", "-q", "-p", pair.public_file, "-s", pair.secret_file }) != 0)
            throw std::runtime_error("minisign -G failed (is Debian's minisign installed?)");
        return pair;
    }

    // The compiled-in form of the key: Base64 of the whole public-key file.
    std::string base64() const;

    // Signs `file` with the CLI; answers the signature file's text.
    std::string sign(std::filesystem::path const& file, std::string const& trusted_comment, bool legacy = false) const
    {
        auto const signature = file.string() + ".minisig";
        std::vector<std::string> argv { "minisign", "-S", "-q", "-s", secret_file, "-m", file, "-x", signature, "-t",
            trusted_comment };
        if (legacy)
            argv.insert(argv.begin() + 2, "-l");
        if (run_program(argv) != 0)
            throw std::runtime_error("minisign -S failed");
        return read_text(signature);
    }
};

inline std::string MinisignKeyPair::base64() const
{
    auto const text = read_text(public_file);
    return base64_encode(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
}

} // namespace lumedrix::testing

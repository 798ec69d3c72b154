#pragma once

// Fixtures for the updater's functional tests: programs run to completion (the minisign CLI signs every
// release the tests verify, so an independent implementation judges ours), and files in a temporary folder.

#include "capture/base64.h"
#include "tests/functional/process_fixtures.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace lumedrix::testing {

// Runs `argv` with stdin from /dev/null and answers its exit status; a program still running after 60 s is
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

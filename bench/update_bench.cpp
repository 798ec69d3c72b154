// The updater's work after a download, on release-sized inputs made here: BLAKE2b-512 of the artifact (what
// the prehashed minisign signature covers) and unpacking a release tree with every check.
#include "platform/archive_unpack.h"
#include "update/minisign.h"

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

// One temporary folder for the whole run, removed when the program ends.
struct Scratch {
    fs::path dir;
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "lumedrix-update-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        dir = pattern;
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

fs::path scratch()
{
    static Scratch const folder;
    return folder.dir;
}

// Bytes that compress about as well as a program does (not at all like zeros, not at all like noise).
std::string payload(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(random() % 4 == 0 ? random() : i % 64);
    return bytes;
}

fs::path artifact(std::size_t size)
{
    auto const file = scratch() / ("artifact-" + std::to_string(size));
    if (!fs::exists(file))
        std::ofstream(file, std::ios::binary) << payload(size, 1);
    return file;
}

// A tree like a release's: one large program, a few hundred small files, links between them.
fs::path release_archive(std::size_t program_bytes, int small_files)
{
    auto const file = scratch() / ("release-" + std::to_string(program_bytes) + "-" + std::to_string(small_files) + ".tar.gz");
    if (fs::exists(file))
        return file;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, file.c_str());
    auto add = [&](std::string const& path, std::string const& bytes, int mode) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, path.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, mode);
        archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
        archive_write_header(a, e);
        archive_write_data(a, bytes.data(), bytes.size());
        archive_entry_free(e);
    };
    add("bin/lumedrix", payload(program_bytes, 2), 0755);
    for (int i = 0; i < small_files; ++i)
        add("share/lumedrix/file-" + std::to_string(i), payload(4096, 3 + unsigned(i)), 0644);
    for (int i = 0; i < small_files / 10; ++i) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, ("share/lumedrix/link-" + std::to_string(i)).c_str());
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, ("file-" + std::to_string(i)).c_str());
        archive_write_header(a, e);
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return file;
}

void BM_hash_file(benchmark::State& state)
{
    auto const file = artifact(std::size_t(state.range(0)) << 20);
    for (auto _ : state) {
        auto hash = lumedrix::hash_file(file);
        if (!hash)
            state.SkipWithError(hash.error().c_str());
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (state.range(0) << 20));
}
BENCHMARK(BM_hash_file)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_unpack_release(benchmark::State& state)
{
    auto const file = release_archive(std::size_t(state.range(0)) << 20, int(state.range(1)));
    int round = 0;
    for (auto _ : state) {
        auto const destination = scratch() / ("unpacked-" + std::to_string(round++));
        fs::create_directory(destination);
        auto unpacked = lumedrix::unpack_archive(file, destination);
        if (!unpacked)
            state.SkipWithError(unpacked.error().c_str());
        state.PauseTiming();
        fs::remove_all(destination);
        state.ResumeTiming();
    }
    state.counters["archive_MB"] = double(fs::file_size(file)) / 1e6;
}
BENCHMARK(BM_unpack_release)->Args({ 25, 300 })->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

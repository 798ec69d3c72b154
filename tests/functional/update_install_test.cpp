#include "platform/archive_unpack.h"
#include "platform/installer.h"
#include "tests/functional/update_fixtures.h"

#include <gtest/gtest.h>

namespace lumedrix {
namespace {

    using namespace lumedrix::testing;
    namespace fs = std::filesystem;
    using Type = ArchiveEntry::Type;

    std::string program_printing(std::string_view text)
    {
        return "#!/bin/sh\necho " + std::string(text) + "\n";
    }

    // What a release holds: the program, a library folder with the usual relative links, and data.
    std::vector<ArchiveEntry> good_tree(std::string_view version)
    {
        return {
            { "./", Type::Folder, "", 0755 },
            { "bin", Type::Folder, "", 0755 },
            { "bin/lumedrix", Type::File, program_printing(version), 0755 },
            { "lib/libx.so.1", Type::File, "library", 0644 },
            { "lib/libx.so", Type::Symlink, "libx.so.1" },
            { "share/lumedrix/notes.txt", Type::File, "notes", 0644 },
            { "share/lumedrix/lib", Type::Symlink, "../../lib" },
            { "share/lumedrix/notes-again.txt", Type::Hardlink, "share/lumedrix/notes.txt" },
        };
    }

    // Refused archives: each with the fault it shows and the reason it must give.
    struct BadArchive {
        std::string name;
        std::vector<ArchiveEntry> entries;
        std::string_view error;
    };

    std::vector<BadArchive> bad_archives(fs::path const& outside)
    {
        auto with = [](std::vector<ArchiveEntry> extra) {
            auto entries = good_tree("0.4.0");
            entries.insert(entries.end(), extra.begin(), extra.end());
            return entries;
        };
        return {
            { "absolute", with({ { (outside / "absolute").string(), Type::File, "x" } }), "is an absolute path" },
            { "dot-dot", with({ { "../outside-dot-dot", Type::File, "x" } }), "climbs out" },
            { "dot-dot-inside", with({ { "bin/../../outside-dot-dot", Type::File, "x" } }), "climbs out" },
            { "link-out", with({ { "bin/out", Type::Symlink, "../../outside" } }), "leads out of the tree" },
            { "link-absolute", with({ { "bin/etc", Type::Symlink, outside.string() } }), "leads out of the tree" },
            // Each link looks inside on its own; together they resolve to the parent of the tree.
            { "link-chain-out", with({ { "s/up", Type::Symlink, ".." }, { "s/up2", Type::Symlink, "up/.." } }),
                "leads out of the tree" },
            { "write-through-link", with({ { "lnk", Type::Symlink, "share" }, { "lnk/planted", Type::File, "x" } }),
                "could not be written" },
            { "hardlink-out", with({ { "bin/passwd", Type::Hardlink, (outside / "secret").string() } }),
                "is an absolute path" },
            { "hardlink-dot-dot", with({ { "bin/secret", Type::Hardlink, "../secret" } }), "climbs out" },
            { "char-device", with({ { "dev-null", Type::CharDevice, "" } }), "is a device" },
            { "fifo", with({ { "pipe", Type::Fifo, "" } }), "is a device, FIFO" },
        };
    }

    class UpdateInstall : public ::testing::Test {
    protected:
        // <tmp>/outside/secret beside the install, which no archive may reach.
        void SetUp() override
        {
            fs::create_directories(outside());
            write_text(outside() / "secret", "secret");
        }
        fs::path outside() const { return m_dir.path() / "outside"; }
        fs::path archive(std::string const& name, std::vector<ArchiveEntry> const& entries) const
        {
            auto const file = m_dir.path() / (name + ".tar.gz");
            write_archive(file, entries);
            return file;
        }
        // A truncated download of a good release: cut in the middle of its compressed stream.
        fs::path truncated_archive() const
        {
            auto entries = good_tree("0.4.0");
            std::string big;
            for (int i = 0; i < 200'000; ++i)
                big += static_cast<char>((i * 2654435761u) >> 24);
            entries.push_back({ "share/lumedrix/big.bin", Type::File, big });
            auto const file = archive("truncated", entries);
            auto bytes = read_text(file);
            write_text(file, bytes.substr(0, bytes.size() / 2));
            return file;
        }
        // An updatable install of 0.3.1 made as the install step makes it.
        UpdatableInstall make_install() const
        {
            auto const root = m_dir.path() / "install";
            auto const version = root / "versions" / "0.3.1";
            fs::create_directories(version / "bin");
            write_text(version / "bin" / "lumedrix", program_printing("0.3.1"));
            fs::permissions(version / "bin" / "lumedrix", fs::perms::owner_all);
            fs::create_directory_symlink("versions/0.3.1", root / "current");
            auto const located = locate_updatable_install(root / "current" / "bin" / "lumedrix");
            EXPECT_TRUE(located) << located.error();
            return *located;
        }
        static std::string output_of(fs::path const& program)
        {
            auto const out = program.parent_path() / ".." / ".." / "out.txt";
            std::string const command = "'" + program.string() + "' > '" + out.string() + "'";
            if (std::system(command.c_str()) != 0)
                return "(did not run)";
            auto text = read_text(out);
            fs::remove(out);
            return text;
        }

        TempDir m_dir;
    };

    TEST_F(UpdateInstall, UnpacksAGoodTreeWithPlainPermissions)
    {
        auto entries = good_tree("0.4.0");
        entries.push_back({ "bin/helper", Type::File, "x", 04755 });
        auto const file = archive("good", entries);
        auto const destination = m_dir.path() / "dest";
        fs::create_directory(destination);
        auto const unpacked = unpack_archive(file, destination);
        ASSERT_TRUE(unpacked) << unpacked.error();
        EXPECT_EQ(read_text(destination / "lib" / "libx.so"), "library");
        EXPECT_EQ(read_text(destination / "share" / "lumedrix" / "lib" / "libx.so.1"), "library");
        EXPECT_EQ(read_text(destination / "share" / "lumedrix" / "notes-again.txt"), "notes");
        EXPECT_EQ(fs::status(destination / "bin" / "lumedrix").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        EXPECT_EQ(fs::status(destination / "bin" / "helper").permissions() & fs::perms::set_uid, fs::perms::none);
    }

    TEST_F(UpdateInstall, RefusesEveryArchiveThatReachesOutOrIsNotPlainFiles)
    {
        auto cases = bad_archives(outside());
        cases.push_back({ "truncated", {}, "damaged or incomplete" });
        auto const before = snapshot_tree(outside());
        for (auto const& [name, entries, error] : cases) {
            auto const file = name == "truncated" ? truncated_archive() : archive(name, entries);
            auto const destination = m_dir.path() / ("dest-" + name);
            fs::create_directory(destination);
            auto const unpacked = unpack_archive(file, destination);
            ASSERT_FALSE(unpacked) << name << " was unpacked";
            EXPECT_NE(unpacked.error().find(error), std::string::npos) << name << ": " << unpacked.error();
            EXPECT_EQ(snapshot_tree(outside()), before) << name << " changed a file outside the tree";
            EXPECT_FALSE(fs::exists(m_dir.path() / "outside-dot-dot")) << name;
        }
    }

    TEST_F(UpdateInstall, RefusesAnArchiveThatUnpacksPastTheCap)
    {
        auto const file = archive("big", good_tree("0.4.0"));
        auto const destination = m_dir.path() / "dest";
        fs::create_directory(destination);
        auto const unpacked = unpack_archive(file, destination, UnpackLimits { .max_total_bytes = 10, .max_entries = 100 });
        ASSERT_FALSE(unpacked);
        EXPECT_NE(unpacked.error().find("unpacks to more than 10 bytes"), std::string::npos) << unpacked.error();
    }

    // The updater's owner asks its worker to stop when the program ends: an install then ends at once, and
    // nothing is switched.
    TEST_F(UpdateInstall, AStopRequestEndsTheInstallWithNothingSwitched)
    {
        auto const install = make_install();
        std::stop_source stop;
        stop.request_stop();
        auto const program = install_update(install, "0.4.0", archive("good", good_tree("0.4.0")), stop.get_token());
        ASSERT_FALSE(program);
        EXPECT_NE(program.error().find("stopped"), std::string::npos) << program.error();
        EXPECT_EQ(fs::read_symlink(install.root / "current"), fs::path("versions/0.3.1"));
        EXPECT_FALSE(fs::exists(install.root / "versions" / "0.4.0"));
    }

    TEST_F(UpdateInstall, InstallsBesideTheRunningVersionAndSwitchesCurrent)
    {
        auto const install = make_install();
        // Leftovers of an earlier update go; the running version stays.
        fs::create_directories(install.root / "versions" / "0.2.0" / "bin");
        fs::create_directories(install.root / "versions" / ".unpack-stale");

        auto const program = install_update(install, "0.4.0", archive("good", good_tree("0.4.0")));
        ASSERT_TRUE(program) << program.error();
        EXPECT_EQ(*program, install.root / "current" / "bin" / "lumedrix");
        EXPECT_EQ(fs::read_symlink(install.root / "current"), fs::path("versions/0.4.0"));
        EXPECT_EQ(output_of(*program), "0.4.0\n");
        EXPECT_EQ(output_of(install.running_version / "bin" / "lumedrix"), "0.3.1\n");
        std::set<std::string> versions;
        for (auto const& entry : fs::directory_iterator(install.root / "versions"))
            versions.insert(entry.path().filename().string());
        EXPECT_EQ(versions, (std::set<std::string> { "0.3.1", "0.4.0" }));
        EXPECT_EQ(program_to_relaunch(install.running_version / "bin" / "lumedrix"), install.root / "current" / "bin" / "lumedrix");
    }

    TEST_F(UpdateInstall, AFailedInstallLeavesTheRunningVersionCurrentAndNothingBehind)
    {
        auto const install = make_install();
        auto cases = bad_archives(outside());
        cases.push_back({ "no-program", { { "share/readme", Type::File, "x" } }, "has no program bin/lumedrix" });
        auto const before = snapshot_tree(install.root);
        for (auto const& [name, entries, error] : cases) {
            auto const program = install_update(install, "0.4.0", archive(name, entries));
            ASSERT_FALSE(program) << name << " was installed";
            EXPECT_NE(program.error().find(error), std::string::npos) << name << ": " << program.error();
            EXPECT_EQ(snapshot_tree(install.root), before) << name;
        }
        auto const truncated = install_update(install, "0.4.0", truncated_archive());
        ASSERT_FALSE(truncated);
        EXPECT_EQ(snapshot_tree(install.root), before);
        EXPECT_EQ(output_of(install.root / "current" / "bin" / "lumedrix"), "0.3.1\n");
    }

    // As its user sees it: a tree of another owner (root's, say), or one made read-only. As root (CI) the check
    // runs in a child process that has become "nobody"; otherwise the tree loses its write permission.
    TEST_F(UpdateInstall, AnInstallTheUserCannotWriteCannotUpdateItself)
    {
        auto const install = make_install();
        auto const program = install.root / "current" / "bin" / "lumedrix";
        std::string error;
        if (::geteuid() == 0) {
            fs::permissions(m_dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                    | fs::perms::others_read | fs::perms::others_exec);
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            pid_t const child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(out[0]);
                if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(2);
                auto const located = locate_updatable_install(program);
                std::string const text = located ? "located" : located.error();
                [[maybe_unused]] auto const written = ::write(out[1], text.data(), text.size());
                ::_exit(0);
            }
            ::close(out[1]);
            char buffer[512];
            ssize_t n = 0;
            while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
                error.append(buffer, std::size_t(n));
            ::close(out[0]);
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become nobody";
        } else {
            fs::permissions(install.root, fs::perms::owner_write, fs::perm_options::remove);
            auto const located = locate_updatable_install(program);
            error = located ? "located" : located.error();
            fs::permissions(install.root, fs::perms::owner_write, fs::perm_options::add);
        }
        EXPECT_NE(error.find("cannot update itself: its install folder " + install.root.string() + " is not writable"),
            std::string::npos)
            << error;
    }

    TEST_F(UpdateInstall, ACopyOutsideAnUpdatableInstallCannotUpdateItself)
    {
        // As the .deb installs it: /usr/bin/lumedrix, no versions folder, no `current` link.
        auto const program = m_dir.path() / "usr" / "bin" / "lumedrix";
        fs::create_directories(program.parent_path());
        write_text(program, program_printing("0.3.1"));
        auto const located = locate_updatable_install(program);
        ASSERT_FALSE(located);
        EXPECT_NE(located.error().find("installed by the system's package manager and cannot update itself"),
            std::string::npos)
            << located.error();
        EXPECT_EQ(program_to_relaunch(program), program);
    }

} // namespace
} // namespace lumedrix

#include "platform/process_names.h"

#include <gtest/gtest.h>

using namespace std::string_view_literals;

namespace lumedrix {
namespace {

    // comm is cut at 15 bytes; the full name comes from argv[0], a one-string command line's first
    // word, or the executable's path, in that order, and only when it extends comm.
    TEST(ProcessNames, TheFullNameComesFromTheFirstSourceThatExtendsComm)
    {
        struct Case {
            char const* label;
            std::string_view comm;
            std::optional<CommandLine> cmdline;
            std::optional<std::string_view> exe;
            std::string expected;
        };
        auto const whole = [](std::string_view bytes) { return CommandLine { bytes, true }; };
        Case const cases[] = {
            { "Argv0Path", "bench-helper-wi", whole("/tmp/x/bench-helper-with-a-long-name\0" "3600\0"sv),
                "/bin/sleep"sv, "bench-helper-with-a-long-name" },
            { "Argv0BeforeExe", "systemd-journal", whole("/lib/systemd/systemd-journald\0"sv),
                "/usr/lib/systemd/systemd-journald-other"sv, "systemd-journald" },
            { "OneStringFirstWord", "my-long-daemon-", whole("my-long-daemon-name --config /etc/x.conf\0"sv), {},
                "my-long-daemon-name" },
            { "OneStringWithoutAnyNul", "my-long-daemon-", whole("my-long-daemon-name --config /etc/x.conf"sv), {},
                "my-long-daemon-name" },
            { "SeparateArgumentsAreNotOneString", "my-long-daemon-",
                whole("my-long-daemon-name --config /etc/x.conf\0-v\0"sv), "/usr/sbin/other"sv, "my-long-daemon-" },
            { "CutReadIsNotOneString", "my-long-daemon-",
                CommandLine { "my-long-daemon-name --config /etc/x.conf\0"sv, false }, {}, "my-long-daemon-" },
            { "ExeWhenCmdlineTellsNothing", "python3-long-sc", whole("/usr/bin/python3\0script.py\0"sv),
                "/usr/bin/python3-long-script"sv, "python3-long-script" },
            { "DeletedExe", "updated-daemon-", {}, "/usr/sbin/updated-daemon-x (deleted)"sv, "updated-daemon-x" },
            { "RenamedItself", "my-renamed-proc", whole("/usr/bin/python3\0app.py\0"sv), "/usr/bin/python3.11"sv,
                "my-renamed-proc" },
            { "EmptyCmdlineNoExe", "kworker-long-na", whole(""sv), {}, "kworker-long-na" },
            { "NothingReadable", "unreadable-proc", {}, {}, "unreadable-proc" },
            { "Argv0EndingInSlash", "trailing-slash-", whole("/opt/trailing-slash-dir/\0"sv), {}, "trailing-slash-" },
        };
        for (auto const& c : cases)
            EXPECT_EQ(resolve_long_name(c.comm, c.cmdline, c.exe), c.expected) << c.label;
    }

} // namespace
} // namespace lumedrix

#include "lockdown/process_monitor.h"
#include "lockdown_fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace lumedrix {
namespace {

    using ::testing::ElementsAre;
    using ::testing::ElementsAreArray;
    using testing::FakeProcess;
    using testing::FakeProcessSource;
    using testing::FakeSignaller;
    using ::testing::IsEmpty;

    constexpr Pid self = 4242;

    ProcessMonitor::Backends fake_backends(std::shared_ptr<FakeProcessSource> source,
        std::shared_ptr<FakeSignaller> signaller = std::make_shared<FakeSignaller>(),
        std::chrono::milliseconds period = std::chrono::milliseconds(2000))
    {
        return { std::move(source), std::move(signaller), period };
    }

    // Unrelated processes hang off init; the client sits under a desktop session.
    std::vector<FakeProcess> processes_named(std::vector<std::string> const& names)
    {
        std::vector<FakeProcess> processes;
        Pid pid = 500;
        for (auto const& name : names)
            processes.push_back({ pid++, 1, name });
        return processes;
    }

    struct MatchCase {
        char const* label;
        std::vector<std::string> blocked;
        std::vector<std::string> running;
        std::vector<std::string> expected;
    };

    class ProcessMonitorMatching : public ::testing::TestWithParam<MatchCase> { };

    TEST_P(ProcessMonitorMatching, ScanReportsMatchingNamesAsTheSystemGivesThem)
    {
        auto const& c = GetParam();
        auto source = std::make_shared<FakeProcessSource>(processes_named(c.running), self);
        ProcessMonitor const monitor(c.blocked, fake_backends(source));
        EXPECT_THAT(monitor.scan_once().value(), ElementsAreArray(c.expected));
    }

    INSTANTIATE_TEST_SUITE_P(Table, ProcessMonitorMatching,
        ::testing::Values(MatchCase { "CaseOnBothSides", { "TeamViewer" },
                              { "teamviewer", "TEAMVIEWER", "tEaMvIeWeR", "bash" },
                              { "teamviewer", "TEAMVIEWER", "tEaMvIeWeR" } },
            MatchCase { "SubstringAtStartMiddleEnd", { "zoom" },
                { "ZoomUs", "myzoomapp", "getZOOM", "zoo", "z oom" }, { "ZoomUs", "myzoomapp", "getZOOM" } },
            MatchCase {
                "EntriesDifferingInCaseCountOnce", { "Slack", "slack", "SLACK" }, { "slack" }, { "slack" } },
            MatchCase { "SameNameTwiceGivesTwoEntries", { "discord" }, { "Discord", "Discord" },
                { "Discord", "Discord" } },
            MatchCase { "AnyEntryMatches", { "obs", "discord" }, { "obs64", "bash", "Discord" },
                { "obs64", "Discord" } },
            // Full mapping: İ lower-cases to i + combining dot, so a dotless "istanbul" is a different name.
            MatchCase { "DottedCapitalI", { "İSTANBUL" }, { "i\u0307stanbul-app", "istanbul" },
                { "i\u0307stanbul-app" } },
            MatchCase { "CapitalSharpS", { "groß" }, { "GROẞ-chat", "GROSS-chat" }, { "GROẞ-chat" } },
            MatchCase { "NonAsciiProcessName", { "ångström" }, { "ÅNGSTRÖM" }, { "ÅNGSTRÖM" } },
            // Context-sensitive: a capital sigma at the end of a word lower-cases to the final form.
            MatchCase { "GreekFinalSigma", { "\u03c3\u03bf\u03c6\u03bf\u03c2" },
                { "\u03a3\u039f\u03a6\u039f\u03a3" }, { "\u03a3\u039f\u03a6\u039f\u03a3" } },
            MatchCase {
                "EmptyAndBlankEntriesMatchNothing", { "", " ", "\t\n", "\u3000" }, { "bash", " ", "x" }, {} },
            MatchCase { "BlankEntriesDoNotHideOthers", { "", "vlc" }, { "bash", "vlc" }, { "vlc" } },
            MatchCase { "EmptyList", {}, { "bash" }, {} }),
        [](auto const& test) { return std::string(test.param.label); });

    TEST(ProcessMonitor, NormalisesTheListToDistinctLowerCaseNonBlankEntries)
    {
        ProcessMonitor const monitor(
            { "Zoom", "ZOOM", "zoom", "", "  ", "İ" }, fake_backends(std::make_shared<FakeProcessSource>()));
        EXPECT_THAT(monitor.blocked_apps(), ElementsAre("i\u0307", "zoom"));
    }

    // The client, its helpers at any depth, and pid <= 1 are never reported, even when the list
    // names them; a namesake that is not ours is.
    TEST(ProcessMonitor, LeavesOutTheClientItsDescendantsAndInit)
    {
        auto source = std::make_shared<FakeProcessSource>(
            std::vector<FakeProcess> {
                { 1, 0, "lumedrix-init" }, { 0, 0, "lumedrix-swapper" }, { 900, 1, "session" },
                { self, 900, "lumedrix" }, { 5000, self, "QtWebEngineProcess lumedrix" },
                { 5001, 5000, "lumedrix-gpu" }, { 5002, 5001, "lumedrix-renderer" },
                { 6000, 900, "lumedrix-updater" },
                { 7000, 777, "lumedrix-orphan" }, // parent not readable: treated as ours
            },
            self);
        auto signaller = std::make_shared<FakeSignaller>();
        ProcessMonitor const monitor({ "LUMEDRIX" }, fake_backends(source, signaller));

        EXPECT_THAT(monitor.scan_once().value(), ElementsAre("lumedrix-updater"));
        EXPECT_THAT(monitor.kill_blocked().value(), ElementsAre("lumedrix-updater"));
        EXPECT_THAT(signaller->attempts(), ElementsAre(6000));
    }

    TEST(ProcessMonitor, KillReportsOnlyTheProcessesThatWereSignalled)
    {
        auto source = std::make_shared<FakeProcessSource>(
            std::vector<FakeProcess> {
                { 10, 1, "AnyDesk" }, { 11, 1, "anydesk" }, { 12, 1, "bash" }, { 13, 1, "ANYDESK" } },
            self);
        auto signaller = std::make_shared<FakeSignaller>(std::set<Pid> { 11 });
        ProcessMonitor const monitor({ "anydesk" }, fake_backends(source, signaller));

        EXPECT_THAT(monitor.kill_blocked().value(), ElementsAre("AnyDesk", "ANYDESK"));
        EXPECT_THAT(signaller->attempts(), ElementsAre(10, 11, 13));
        // The scan still sees the one that refused.
        EXPECT_THAT(monitor.scan_once().value(), ElementsAre("AnyDesk", "anydesk", "ANYDESK"));
    }

    struct LineCase {
        std::vector<std::string> names;
        std::string expected;
    };

    TEST(ProcessMonitor, DetectionLineQuotesEachNameAndCannotBeBroken)
    {
        std::vector<LineCase> const cases = {
            { { "zoom" }, "Blocked apps detected: [\"zoom\"]\n" },
            { { "Zoom", "zoom.us", "Zoom" }, "Blocked apps detected: [\"Zoom\", \"zoom.us\", \"Zoom\"]\n" },
            { { "a\"b", "c\\d" }, "Blocked apps detected: [\"a\\\"b\", \"c\\\\d\"]\n" },
            { { "x\nBlocked apps detected: [\"y\"]" },
                "Blocked apps detected: [\"x\\nBlocked apps detected: [\\\"y\\\"]\"]\n" },
            { { std::string("t\x01\x7f\t", 4) }, "Blocked apps detected: [\"t\\u{1}\\u{7f}\\t\"]\n" },
            { { "ÅNGSTRÖM" }, "Blocked apps detected: [\"ÅNGSTRÖM\"]\n" },
        };
        for (auto const& c : cases)
            EXPECT_EQ(format_detection_line(c.names), c.expected);
    }

    std::string read_all(std::FILE* file)
    {
        std::fflush(file);
        std::rewind(file);
        std::string text;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file))
            text.append(buffer, n);
        std::fseek(file, 0, SEEK_END);
        return text;
    }

    std::vector<std::string> lines_of(std::string const& text)
    {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start + 1));
        EXPECT_EQ(start, text.size()) << "last line has no line end";
        return lines;
    }

    // Silent while nothing matches, one exact line per cycle while something does, and the thread
    // ends after stop (it lets go of the source).
    TEST(ProcessMonitorThread, LogsOneLinePerCycleWhileAMatchExistsAndStops)
    {
        std::FILE* log = std::tmpfile();
        ASSERT_NE(log, nullptr);
        auto source = std::make_shared<FakeProcessSource>(processes_named({ "bash", "sshd" }), self);
        std::weak_ptr<FakeProcessSource> const watched = source;
        auto monitor = std::make_unique<ProcessMonitor>(
            std::vector<std::string> { "ZOOM" }, fake_backends(source, {}, std::chrono::milliseconds(5)));

        ASSERT_TRUE(monitor->start_monitoring(detection_printer(log)));
        EXPECT_TRUE(monitor->is_running());
        int const quiet = source->generation();
        ASSERT_TRUE(testing::eventually([&] { return source->snapshots_of_generation(quiet) >= 3; }));
        EXPECT_EQ(read_all(log), "");

        source->set_processes(processes_named({ "bash", "Zoom", "zoom.us" }));
        int const noisy = source->generation();
        ASSERT_TRUE(testing::eventually([&] { return source->snapshots_of_generation(noisy) >= 3; }));

        source->set_processes(processes_named({ "bash" }));
        int const quiet_again = source->generation();
        ASSERT_TRUE(testing::eventually([&] { return source->snapshots_of_generation(quiet_again) >= 2; }));

        monitor->stop();
        EXPECT_FALSE(monitor->is_running());
        monitor.reset();
        source.reset();
        ASSERT_TRUE(testing::eventually([&] { return watched.expired(); }))
            << "the monitor thread did not end";

        auto const lines = lines_of(read_all(log));
        std::fclose(log);
        ASSERT_GE(lines.size(), 3u);
        for (auto const& line : lines)
            EXPECT_EQ(line, "Blocked apps detected: [\"Zoom\", \"zoom.us\"]\n");
    }

    // An unreadable process list is a failure with the system's reason, never "nothing running", and
    // a kill that cannot list processes signals nothing.
    TEST(ProcessMonitor, AnUnreadableProcessListIsAnError)
    {
        auto source = std::make_shared<FakeProcessSource>(processes_named({ "zoom" }), self);
        auto signaller = std::make_shared<FakeSignaller>();
        source->fail_with("cannot open /proc: Permission denied");
        ProcessMonitor const monitor({ "zoom" }, fake_backends(source, signaller));
        std::string const text = "Failed to list processes: cannot open /proc: Permission denied";
        using Names = std::expected<std::vector<std::string>, std::string>;
        EXPECT_EQ(monitor.scan_once(), Names(std::unexpected(text)));
        EXPECT_EQ(monitor.kill_blocked(), Names(std::unexpected(text)));
        EXPECT_THAT(signaller->attempts(), IsEmpty());
    }

    // Nothing a cycle meets ends the thread: an unreadable list, a snapshot that throws and a detection
    // callback that throws are each reported, and the next cycle goes on and finds what runs.
    TEST(ProcessMonitorThread, ACycleThatFailsIsReportedAndTheNextGoesOn)
    {
        auto source = std::make_shared<FakeProcessSource>(processes_named({ "zoom" }), self);
        ProcessMonitor monitor({ "zoom" }, fake_backends(source, {}, std::chrono::milliseconds(5)));
        std::mutex mutex;
        std::vector<std::string> problems;
        std::atomic<int> detections = 0;
        std::atomic<bool> detection_throws = false;
        ASSERT_TRUE(monitor.start_monitoring(
            [&](auto const&) {
                ++detections;
                if (detection_throws)
                    throw std::runtime_error("stdout is gone");
            },
            [&](std::string const& problem) {
                std::lock_guard lock(mutex);
                problems.push_back(problem);
            }));
        auto const problem_count = [&] {
            std::lock_guard lock(mutex);
            return problems.size();
        };
        auto const problem_at = [&](std::size_t i) {
            std::lock_guard lock(mutex);
            return problems.at(i);
        };

        source->fail_with("cannot read /proc: Input/output error");
        ASSERT_TRUE(testing::eventually([&] { return problem_count() >= 1; }));
        source->fail_with("out of file descriptors", true);
        ASSERT_TRUE(testing::eventually([&] {
            return problem_count() >= 2 && problem_at(problem_count() - 1) == "a cycle failed: out of file descriptors";
        }));
        detection_throws = true;
        source->fail_with(std::nullopt);
        int const before = detections;
        ASSERT_TRUE(testing::eventually([&] { return detections >= before + 2; }))
            << "the thread stopped after a failed cycle";
        EXPECT_TRUE(monitor.is_running());
        monitor.stop();

        EXPECT_EQ(problem_at(0), "Failed to list processes: cannot read /proc: Input/output error");
        EXPECT_EQ(problem_at(problem_count() - 1), "a cycle failed: stdout is gone");
    }

    TEST(ProcessMonitor, ProblemLinesNameTheMonitorAndCannotBeBroken)
    {
        std::FILE* log = std::tmpfile();
        ASSERT_NE(log, nullptr);
        problem_printer(log)("Failed to list processes: x\nBlocked apps detected: [\"y\"]");
        EXPECT_EQ(read_all(log), "Process monitor: Failed to list processes: x\\nBlocked apps detected: [\\\"y\\\"]\n");
        std::fclose(log);
    }

    TEST(ProcessMonitorThread, StartingAgainReplacesTheEarlierThread)
    {
        auto first_source = std::make_shared<FakeProcessSource>(processes_named({ "zoom" }), self);
        std::weak_ptr<FakeProcessSource> const first = first_source;
        ProcessMonitor monitor(
            { "zoom" }, fake_backends(std::move(first_source), {}, std::chrono::milliseconds(5)));
        std::atomic<int> detections = 0;
        ASSERT_TRUE(monitor.start_monitoring([&](auto const&) { ++detections; }));
        ASSERT_TRUE(testing::eventually([&] { return detections >= 1; }));
        ASSERT_TRUE(monitor.start_monitoring([&](auto const&) { ++detections; }));
        EXPECT_TRUE(monitor.is_running());
        monitor.stop();
        // Both threads share the monitor's source: once both have let go only the monitor holds it.
        ASSERT_TRUE(testing::eventually([&] { return first.use_count() == 1; }));
    }

} // namespace
} // namespace lumedrix

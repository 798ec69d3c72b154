#include "lockdown/app_state.h"
#include "lockdown/lockdown_controller.h"
#include "lockdown_fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <random>

namespace lumedrix {

void PrintTo(LockdownState const& s, std::ostream* out)
{
    *out << "{monitor " << s.process_monitor_active << ", screenshot " << s.screenshot_blocked << ", keyboard "
         << s.keyboard_intercepted << ", webcam " << s.webcam_active << "}";
}

namespace {

    using ::testing::ElementsAre;
    using testing::FakeProcess;
    using testing::FakeProcessSource;
    using testing::FakeSignaller;
    using testing::FakeWindowHost;
    using testing::FakeWindowProtection;
    using ::testing::Pair;

    constexpr NativeWindowHandle window_id = 0x2a0000f;

    struct Fixture {
        AppState state;
        FakeWindowHost window;
        std::shared_ptr<FakeWindowProtection> protection;
        std::shared_ptr<FakeProcessSource> source
            = std::make_shared<FakeProcessSource>(std::vector<FakeProcess> { { 10, 1, "zoom" } });
        std::atomic<int> detections = 0;
        std::chrono::milliseconds const period { 5 };
        LockdownBackends backends;

        explicit Fixture(bool protection_supported = true)
            : protection(std::make_shared<FakeWindowProtection>(protection_supported))
        {
            backends
                = { protection, { source, std::make_shared<FakeSignaller>(), period },
                      [this](auto const&) { ++detections; }, {} };
        }
        ~Fixture()
        {
            // No monitor thread may outlive the fixture it reports to.
            std::shared_ptr<ProcessMonitor> monitor;
            {
                std::lock_guard lock(state.process_monitor_mutex);
                monitor = state.process_monitor;
            }
            if (monitor)
                monitor->stop();
            state.process_monitor.reset();
            monitor.reset();
            std::weak_ptr<FakeProcessSource> const watched = source;
            source.reset();
            backends = {};
            EXPECT_TRUE(testing::eventually([&] { return watched.expired(); }))
                << "a monitor thread is still running";
        }

        bool flag()
        {
            std::lock_guard lock(state.lockdown_active_mutex);
            return state.lockdown_active;
        }
        std::shared_ptr<ProcessMonitor> stored_monitor()
        {
            std::lock_guard lock(state.process_monitor_mutex);
            return state.process_monitor;
        }
        // How many monitor threads scan right now. Each round hands the source a fresh process list
        // and watches who reads it: the first round gives a thread stopped a moment ago its last
        // cycle, the second counts the threads that go on. A round that no thread reads within 50
        // periods means none runs.
        std::size_t scanning_threads()
        {
            std::size_t threads = 0;
            for (int round = 0; round < 2; ++round) {
                source->set_processes({ { 10, 1, "zoom" } });
                int const generation = source->generation();
                auto const deadline = std::chrono::steady_clock::now() + 50 * period;
                while (source->snapshots_of_generation(generation) < 4 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                threads = source->threads_scanning(generation);
                if (threads == 0)
                    return 0;
            }
            return threads;
        }
    };

    LockdownState lockdown_state(bool a, bool b, bool c, bool d)
    {
        return LockdownState { a, b, c, d };
    }

    TEST(LockdownController, EngageThenDisengage)
    {
        for (bool const supported : { true, false }) {
            SCOPED_TRACE(supported ? "platform protects windows" : "platform without protection");
            Fixture f(supported);
            EXPECT_EQ(current_lockdown_state(f.state, *f.protection),
                lockdown_state(false, false, false, false));

            auto engaged = engage_lockdown(f.state, f.window, {}, f.backends);
            ASSERT_TRUE(engaged) << engaged.error();
            // Never a protection that is not there.
            EXPECT_EQ(*engaged, lockdown_state(true, supported, true, false));
            EXPECT_EQ(current_lockdown_state(f.state, *f.protection),
                lockdown_state(true, supported, true, false));
            EXPECT_EQ(f.window.maximize_requests, 1);
            auto const monitor = f.stored_monitor();
            ASSERT_TRUE(monitor);
            EXPECT_TRUE(monitor->is_running());

            ASSERT_TRUE(disengage_lockdown(f.state, f.window, f.backends));
            EXPECT_EQ(current_lockdown_state(f.state, *f.protection),
                lockdown_state(false, false, false, false));
            EXPECT_EQ(f.stored_monitor(), monitor) << "a stopped monitor stays stored";
            EXPECT_FALSE(monitor->is_running());
            EXPECT_EQ(f.window.unmaximize_requests, 1);
            EXPECT_THAT(f.protection->requests(), ElementsAre(Pair(window_id, true), Pair(window_id, false)));
        }
    }

    TEST(LockdownController, EngagedMonitorWatchesTheGivenList)
    {
        Fixture f;
        ASSERT_TRUE(engage_lockdown(f.state, f.window, { "ZOOM" }, f.backends));
        EXPECT_TRUE(testing::eventually([&] { return f.detections >= 2; }));
        EXPECT_THAT(f.stored_monitor()->blocked_apps(), ElementsAre("zoom"));
    }

    TEST(LockdownController, RefusedProtectionChangesNothingAndStartsNoThread)
    {
        Fixture f;
        ASSERT_TRUE(engage_lockdown(f.state, f.window, { "zoom" }, f.backends));
        auto const first = f.stored_monitor();
        ASSERT_TRUE(disengage_lockdown(f.state, f.window, f.backends));
        ASSERT_EQ(f.scanning_threads(), 0u);

        f.protection->refuse_with("the event loop has ended");
        auto engaged = engage_lockdown(f.state, f.window, { "zoom" }, f.backends);
        ASSERT_FALSE(engaged);
        EXPECT_EQ(engaged.error(), "Failed to enable screenshot protection: the event loop has ended");
        EXPECT_FALSE(f.flag());
        EXPECT_EQ(f.stored_monitor(), first);
        EXPECT_EQ(f.scanning_threads(), 0u);
        EXPECT_EQ(f.window.maximize_requests, 1);
    }

    TEST(LockdownController, RefusedUnprotectLeavesTheLockdownEngaged)
    {
        Fixture f;
        ASSERT_TRUE(engage_lockdown(f.state, f.window, { "zoom" }, f.backends));
        f.protection->refuse_with("no window");
        auto disengaged = disengage_lockdown(f.state, f.window, f.backends);
        ASSERT_FALSE(disengaged);
        EXPECT_EQ(disengaged.error(), "Failed to disable screenshot protection: no window");
        EXPECT_TRUE(f.flag());
        EXPECT_TRUE(f.stored_monitor()->is_running());
        EXPECT_EQ(f.window.unmaximize_requests, 0);
    }

    TEST(LockdownController, RefusedWindowRequestsGiveTheShellsTextAndKeepTheStepsBefore)
    {
        Fixture f;
        f.window.maximize_error = "window is closing";
        auto engaged = engage_lockdown(f.state, f.window, { "zoom" }, f.backends);
        ASSERT_FALSE(engaged);
        EXPECT_EQ(engaged.error(), "window is closing");
        EXPECT_TRUE(f.flag());
        ASSERT_TRUE(f.stored_monitor());
        EXPECT_TRUE(f.stored_monitor()->is_running());

        f.window.unmaximize_error = "window is closing";
        auto disengaged = disengage_lockdown(f.state, f.window, f.backends);
        ASSERT_FALSE(disengaged);
        EXPECT_EQ(disengaged.error(), "window is closing");
        EXPECT_FALSE(f.flag());
        EXPECT_FALSE(f.stored_monitor()->is_running());
    }

    TEST(LockdownController, DisengageWithoutEngage)
    {
        Fixture f;
        ASSERT_TRUE(disengage_lockdown(f.state, f.window, f.backends));
        EXPECT_FALSE(f.flag());
        EXPECT_FALSE(f.stored_monitor());
        EXPECT_EQ(f.window.unmaximize_requests, 1);
        EXPECT_THAT(f.protection->requests(), ElementsAre(Pair(window_id, false)));
    }

    TEST(LockdownController, EngageTwiceLeavesExactlyOneRunningMonitor)
    {
        Fixture f;
        ASSERT_TRUE(engage_lockdown(f.state, f.window, { "zoom" }, f.backends));
        auto const first = f.stored_monitor();
        ASSERT_TRUE(engage_lockdown(f.state, f.window, { "slack" }, f.backends));
        auto const second = f.stored_monitor();
        EXPECT_NE(first, second);
        EXPECT_FALSE(first->is_running());
        EXPECT_TRUE(second->is_running());
        EXPECT_EQ(f.scanning_threads(), 1u);
    }

    TEST(LockdownController, ConcurrentEngageAndDisengageNeverDeadlock)
    {
        Fixture f;
        constexpr int threads = 8;
        constexpr int rounds = 40;
        std::vector<std::future<void>> workers;
        for (int t = 0; t < threads; ++t) {
            workers.push_back(std::async(std::launch::async, [&f, t] {
                std::mt19937 random(static_cast<unsigned>(t));
                for (int i = 0; i < rounds; ++i) {
                    if (random() % 2)
                        (void)engage_lockdown(f.state, f.window, { "zoom" }, f.backends);
                    else
                        (void)disengage_lockdown(f.state, f.window, f.backends);
                    (void)current_lockdown_state(f.state, *f.protection);
                }
            }));
        }
        for (auto& worker : workers)
            ASSERT_EQ(worker.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlock";

        // Every replaced monitor was stopped by its replacer, so after one disengage none runs.
        ASSERT_TRUE(disengage_lockdown(f.state, f.window, f.backends));
        EXPECT_FALSE(f.flag());
        EXPECT_EQ(f.scanning_threads(), 0u);
    }

} // namespace
} // namespace lumedrix

#include "shell/qt_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

using namespace lumedrix;
using namespace std::chrono_literals;

TEST(QtExecutor, StopGivesUpOnAHungTaskAfterItsBoundAndStartsNothingMore)
{
    std::latch gate(1);
    std::atomic<bool> hung_started = false;
    std::atomic<bool> queued_ran = false;
    std::atomic<bool> late_ran = false;
    {
        QtExecutor executor(nullptr, 1);
        executor.run_async([&] {
            hung_started = true;
            gate.wait();
        });
        // Waits behind the hung task on the one thread.
        executor.run_async([&] { queued_ran = true; });
        while (!hung_started)
            std::this_thread::yield();

        EXPECT_FALSE(executor.stop(50ms));
        executor.run_async([&] { late_ran = true; });
        gate.count_down();
    }
    EXPECT_FALSE(queued_ran);
    EXPECT_FALSE(late_ran);
}

TEST(QtExecutor, StopWaitsForTasksThatEndWithinTheBound)
{
    std::atomic<int> done = 0;
    QtExecutor executor(nullptr, 4);
    std::latch started(4);
    for (int i = 0; i < 4; ++i)
        executor.run_async([&] {
            started.count_down();
            std::this_thread::sleep_for(20ms);
            ++done;
        });
    started.wait();
    EXPECT_TRUE(executor.stop(60s));
    EXPECT_EQ(done, 4);
}

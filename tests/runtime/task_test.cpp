/*
 * Checks how `spawn` reports a coroutine that throws. Each test runs a coroutine to completion on
 * a single `io_context` while the log is captured. Every failure is logged as an error line naming
 * the task and the exception text. A `TaskSupervisor` gets involved only for vital tasks: its
 * callback is invoked and it keeps a `vital_failure` message, while optional failures leave both
 * untouched.
 */
#include "runtime/task.h"

#include <atomic>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tarvo::runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

net::awaitable<void> fails(std::string what) {
    // Yields once to the executor before throwing, so the exception is raised from inside
    // `io.run()` rather than while the coroutine is being set up.
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    throw std::runtime_error(what);
}

net::awaitable<void> finishes(std::shared_ptr<std::atomic<bool>> ran) {
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    ran->store(true);
}

// A background task that throws is never silent, and only a vital one ends the run.
TEST(Task, FailureIsLoggedAndAVitalOneEndsTheRun) {
    struct Case {
        const char* name;
        Vitality vitality;
        bool ends_run;
    };
    const Case cases[] = {
        {"optional: the daemon goes on", Vitality::Optional, false},
        {"vital: the run ends with a failure", Vitality::Vital, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        net::io_context io;
        auto run_flag = std::make_shared<std::atomic<bool>>(true);
        // The callback is the supervisor's only way to end the run; here it clears `run_flag`, so
        // the flag shows afterwards whether a vital failure fired it.
        auto supervisor = std::make_shared<TaskSupervisor>([run_flag] { run_flag->store(false); });
        spawn(io.get_executor(), {"tarvo::test", "sweeper"}, fails("disk on fire"), c.vitality,
              supervisor);
        io.run();

        const std::string text = log.text();
        EXPECT_THAT(text, HasSubstr("ERROR"));
        EXPECT_THAT(text, HasSubstr("Task failed"));
        EXPECT_THAT(text, HasSubstr("task: \"sweeper\""));
        EXPECT_THAT(text, HasSubstr("disk on fire"));
        // Optional case: the flag stays true; vital case: the callback has cleared it.
        EXPECT_EQ(run_flag->load(), !c.ends_run);
        if (c.ends_run) {
            EXPECT_EQ(supervisor->vital_failure(),
                      std::optional<std::string>("task 'sweeper' failed: disk on fire"));
        } else {
            EXPECT_EQ(supervisor->vital_failure(), std::nullopt);
        }
    }
}

TEST(Task, WithoutSupervisorAnOptionalFailureIsStillLogged) {
    test::LogCapture log;
    net::io_context io;
    // No vitality or supervisor is given, yet the failure still reaches the log.
    spawn(io.get_executor(), {"tarvo::test", "export client"}, fails("reset by peer"));
    io.run();
    EXPECT_THAT(log.text(), HasSubstr("task: \"export client\""));
}

TEST(Task, TheFirstVitalFailureIsKeptAndEndsTheRunOnce) {
    test::LogCapture log;
    net::io_context io;
    int ended = 0;
    // Counting calls, instead of clearing a flag, shows that the callback fires once although two
    // vital tasks fail.
    auto supervisor = std::make_shared<TaskSupervisor>([&ended] { ++ended; });
    spawn(io.get_executor(), {"tarvo", "control server"}, fails("first"), Vitality::Vital, supervisor);
    spawn(io.get_executor(), {"tarvo", "signal handler"}, fails("second"), Vitality::Vital, supervisor);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // A vital task that returns normally must neither count as a failure nor write to the log.
    spawn(io.get_executor(), {"tarvo", "publisher"}, finishes(ran), Vitality::Vital, supervisor);
    io.run();
    EXPECT_EQ(ended, 1);
    // Only the first failure is kept: "control server", spawned first, so the later "second" is
    // not recorded.
    EXPECT_EQ(supervisor->vital_failure(),
              std::optional<std::string>("task 'control server' failed: first"));
    EXPECT_TRUE(ran->load());
    EXPECT_THAT(log.text(), Not(HasSubstr("publisher")));  // a task that ends well is quiet
}

}  // namespace
}  // namespace tarvo::runtime

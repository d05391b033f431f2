/*
 * Tests `ServiceNotifier`, which turns the service manager's watchdog variables into an interval
 * and runs a coroutine that sends `WATCHDOG=1` only while a shared progress counter keeps moving.
 * The harness runs that coroutine on its own thread and records every message sent. The test
 * thread bumps `progress` to mimic the packet loop and reads the notifier's `ticks` and `withheld`
 * counters. `ready` and `stopping` send the `READY=1` and `STOPPING=1` messages, and after
 * `stopping` no further ping is sent. The coroutine ends when `run_flag` is cleared, and at once
 * when there is no interval or no sender.
 */
#include "service_notify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/poll.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// An interval is given only for a positive decimal that fits the clock, and only if the pid
// variable is absent or equals this process's pid, which the third argument gives as 4242; so
// "30000000" gives 30s, and pid "4243" gives none.
TEST(ServiceNotifier, WatchdogIntervalComesFromTheManagersVariables) {
    const struct {
        const char* name;
        std::optional<std::string> usec;
        std::optional<std::string> pid;
        std::optional<std::chrono::microseconds> interval;
    } cases[] = {
        {"none asked for", std::nullopt, std::nullopt, std::nullopt},
        {"asked for", "30000000", std::nullopt, 30s},
        {"for this process", "200000", "4242", 200ms},
        {"for another process", "200000", "4243", std::nullopt},
        {"pid not a number", "200000", "42x", std::nullopt},
        {"zero", "0", std::nullopt, std::nullopt},
        {"not a number", "20s", std::nullopt, std::nullopt},
        {"negative", "-5", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
        {"beyond any clock", "18446744073709551615", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ServiceNotifier::watchdog_interval(c.usec, c.pid, 4242), c.interval);
    }
}

// A notifier whose sends are recorded, with its watchdog task on a thread of its own.
struct Harness {
    std::mutex mutex;
    std::vector<std::string> sent;  // guarded by mutex
    std::shared_ptr<ServiceNotifier> notifier;
    // Shared with the watchdog coroutine, which compares it between ticks; the test thread
    // increments it to stand in for the packet loop making progress.
    std::shared_ptr<std::atomic<std::uint64_t>> progress =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> run_flag = std::make_shared<std::atomic<bool>>(true);
    net::io_context io;
    // Set by the completion handler however the coroutine ended, including by exception, so tests
    // can wait for the task to finish.
    std::atomic<bool> finished{false};
    std::thread runner;

    explicit Harness(std::optional<std::chrono::microseconds> watchdog, bool with_sender = true) {
        ServiceNotifier::Sender send;
        if (with_sender) {
            send = [this](std::string_view state) {
                const std::lock_guard lock(mutex);
                sent.emplace_back(state);
            };
        }
        // When `with_sender` is false, `send` stays empty, as if no manager were listening.
        notifier = std::make_shared<ServiceNotifier>(std::move(send), watchdog);
        net::co_spawn(io, ServiceNotifier::run_watchdog(notifier, progress, run_flag),
                      [this](const std::exception_ptr&) { finished = true; });
        // The watchdog ticks on this thread, so the test thread is free to poll and advance
        // `progress` meanwhile.
        runner = std::thread([this] { io.run(); });
    }
    ~Harness() {
        // Clearing the flag first lets the coroutine end and `io.run()` return; joining without it
        // would hang while a watchdog interval is set.
        run_flag->store(false);
        runner.join();
    }
    std::vector<std::string> messages() {
        const std::lock_guard lock(mutex);
        return sent;
    }
    std::size_t pings() {
        const auto all = messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), "WATCHDOG=1"));
    }
    // Moves the loop's counter on until `done`, or for at most `limit`.
    template <class Done>
    bool turn_until(Done done, std::chrono::milliseconds limit) {
        return test::poll_until(
            [&] {
                // Progress is bumped on every poll, so each watchdog tick between two polls sees
                // movement.
                progress->fetch_add(1);
                return done();
            },
            limit);
    }
};

// Pings follow the loop's progress: none while it stands still, none after STOPPING=1.
TEST(ServiceNotifier, WatchdogPingsOnlyWhileTheLoopMoves) {
    test::LogCapture log;
    Harness h(20ms);
    h.notifier->ready("Capturing on lo");
    ASSERT_TRUE(h.turn_until([&] { return h.pings() >= 3; }, 10s));

    // Stuck: once a tick has seen no progress, no ping comes until it moves again. (A tick
    // may also have fallen between two turns above.)
    const std::uint64_t earlier = h.notifier->withheld();
    // Waits for a fresh withheld tick after the turns stop, because one counted earlier may have
    // come between two turns and does not prove the stall.
    ASSERT_TRUE(test::poll_until([&] { return h.notifier->withheld() > earlier; }, 10s));
    const std::size_t before = h.pings();
    const std::uint64_t withheld = h.notifier->withheld();
    // Three more withheld ticks with the ping count unchanged show that a stalled loop is never
    // reported as alive.
    ASSERT_TRUE(test::poll_until([&] { return h.notifier->withheld() >= withheld + 3; }, 10s));
    EXPECT_EQ(h.pings(), before);
    EXPECT_NE(log.text().find("Packet loop made no progress; watchdog ping withheld"),
              std::string::npos);
    ASSERT_TRUE(h.turn_until([&] { return h.pings() > before; }, 10s));

    // Progress keeps moving through the next three ticks, so the last message still being
    // `STOPPING=1` proves that pings stop after `stopping()`.
    h.notifier->stopping();
    const std::uint64_t ticks = h.notifier->ticks();
    ASSERT_TRUE(h.turn_until([&] { return h.notifier->ticks() >= ticks + 3; }, 10s));
    const auto all = h.messages();
    ASSERT_GE(all.size(), 2U);
    EXPECT_EQ(all.front(), "READY=1\nSTATUS=Capturing on lo");
    EXPECT_EQ(all.back(), "STOPPING=1\nSTATUS=Shutting down");
    // `READY=1` is sent exactly once, although pings follow it.
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& m) { return m.starts_with("READY=1"); }),
              1);
}

// Without a watchdog, or without a manager to tell, the task ends at once.
TEST(ServiceNotifier, WatchdogTaskEndsWhenNothingAsksForIt) {
    for (const bool with_sender : {true, false}) {
        SCOPED_TRACE(with_sender);
        // With a sender but no interval, or with an interval but no sender, the task must end
        // without ever ticking.
        Harness h(with_sender ? std::nullopt : std::optional(20ms), with_sender);
        ASSERT_TRUE(test::poll_until([&] { return h.finished.load(); }, 10s));
        h.progress->fetch_add(1);
        h.notifier->ready("x");
        h.notifier->stopping();
        EXPECT_EQ(h.notifier->ticks(), 0U);
        // `ready` and `stopping` still send their two messages without a watchdog; without a
        // sender nothing is recorded.
        EXPECT_EQ(h.messages().size(), with_sender ? 2U : 0U);
    }
}

TEST(ServiceNotifier, WatchdogTaskEndsWithTheRun) {
    Harness h(20ms);
    ASSERT_TRUE(h.turn_until([&] { return h.pings() >= 1; }, 10s));
    // Even with an interval and a sender, clearing the run flag ends the coroutine.
    h.run_flag->store(false);
    ASSERT_TRUE(test::poll_until([&] { return h.finished.load(); }, 10s));
}

}  // namespace
}  // namespace tarvo

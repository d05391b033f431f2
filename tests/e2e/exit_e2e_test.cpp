#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon.h"
#include "preflight.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Regression: ending startup from a worker thread with exit() ran the destructors of
// statics while the async workers, the blocking pool and the log writers still ran.
// The preloaded probe reports any thread besides the main one still alive at exit.
TEST(DaemonExit, NoThreadOutlivesTheRun) {
    if (!is_root()) GTEST_SKIP() << "needs root: the daemon checks its privileges first";
    const std::string probe = std::string("LD_PRELOAD=") + TARVO_EXIT_PROBE;
    struct Case {
        const char* name;
        std::string config;
        std::vector<std::string> prefix;
        bool stop_with_sigint;
        int status;
        std::string err_tail;
        std::optional<uid_t> uid = std::nullopt;
    };
    const Case cases[] = {
        // A private network namespace holds nothing but lo, which auto never picks.
        {"auto with no usable interface: the help box", config_for("auto"), {"/usr/bin/unshare", "-n"},
         false, 1, preflight::no_interface_box()},
        {"a named interface that does not exist", config_for("nope0"), {}, false, 1,
         "Error: Network interface 'nope0' not found\n"},
        {"SIGINT after a full startup", kLoopbackConfig, {}, true, 0, ""},
        // The preflight's help box, printed once the runtime's threads have been joined.
        {"an unprivileged user: the privilege box", kLoopbackConfig, {}, false, 1,
         preflight::privilege_box(), 65534},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonLayout layout(c.config);
        auto daemon = layout.start({probe}, c.uid, {}, c.prefix);
        if (c.stop_with_sigint) {
            ASSERT_TRUE(daemon->wait_for_output("Signal handlers installed", 20s)) << daemon->out();
            daemon->send(SIGINT);
        }
        ASSERT_EQ(daemon->wait_exit(15s), std::optional<int>(c.status)) << daemon->err();
        EXPECT_THAT(daemon->err(), Not(HasSubstr("threads alive at exit")));
        EXPECT_TRUE(daemon->err().ends_with(c.err_tail)) << daemon->err();
    }
}

}  // namespace
}  // namespace tarvo::test

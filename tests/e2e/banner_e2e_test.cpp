#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon.h"
#include "support/poll.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Output of a shell command.
std::string run(const std::string& cmd) {
    std::string out;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The operator's view: the daemon started on a terminal (a tmux pane of its own server),
// the theme typed at the prompt, the banner read off the screen.
TEST(BannerE2E, ChosenThemeShowsOnTheTerminal) {
    if (!is_root()) GTEST_SKIP() << "needs root for capture";
    if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is not installed";
    DaemonLayout layout(kLoopbackConfig);
    const std::string server = fmt::format("tarvo-banner-{}", ::getpid());
    const std::string tmux = "tmux -L " + server;
    // tmux starts its server from inside the daemon's private mount namespace, so the pane
    // and the daemon in it see the layout's directories.
    auto client = layout.start({"TARVO_LOG=warn"}, std::nullopt, {},
                               {"/usr/bin/tmux", "-L", server, "new-session", "-d", "-x", "100", "-y", "200"});
    struct KillServer {
        std::string tmux;
        ~KillServer() { (void)std::system((tmux + " kill-server 2>/dev/null").c_str()); }
    } const kill_server{tmux};
    ASSERT_EQ(client->wait_exit(10s), std::optional<int>(0)) << client->err();
    const auto screen = [&] { return run(tmux + " capture-pane -p -S -200 2>/dev/null"); };

    ASSERT_TRUE(poll_until([&] { return screen().find("Enter theme [1-7]") != std::string::npos; }, 20s))
        << screen();
    ASSERT_EQ(std::system((tmux + " send-keys 4 Enter").c_str()), 0);
    ASSERT_TRUE(poll_until([&] { return screen().find("[*] Run 'tarvo-cli logs normal'") != std::string::npos; }, 20s))
        << screen();
    const std::string shown = screen();
    EXPECT_THAT(shown, HasSubstr("-> Midnight Amethyst selected"));
    EXPECT_THAT(shown, HasSubstr("NETWORK DEFENCE SYSTEM"));
    EXPECT_THAT(shown, HasSubstr("│ Interface      : lo"));
    EXPECT_THAT(shown, HasSubstr("│ Threat Level    : ✦ STEALTH"));
    EXPECT_THAT(shown, HasSubstr("[*] TARVO ACTIVE — monitoring on lo (Ctrl+C to stop)"));

    // Ctrl+C ends the daemon, and with it the pane and the server.
    ASSERT_EQ(std::system((tmux + " send-keys C-c").c_str()), 0);
    EXPECT_TRUE(poll_until([&] { return std::system((tmux + " has-session 2>/dev/null").c_str()) != 0; }, 20s))
        << screen();
}

}  // namespace
}  // namespace tarvo::test

/*
 * Drives the daemon the way a service manager would. A datagram socket bound under the layout root
 * receives the daemon's notifications, and each one is recorded together with the daemon's stdout
 * at the moment it arrived, so the test can check both the order of the messages and what the
 * daemon had done by then. The test collects three watchdog pings, sends SIGINT and reads until
 * STOPPING. It then waits for a clean exit and drains late datagrams before checking that READY
 * came first, STOPPING last and only WATCHDOG between.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "e2e/daemon.h"
#include "util/unique_fd.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The service manager's end of NOTIFY_SOCKET: a datagram socket bound to a path.
class NotifySocket {
public:
    explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
        fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copying at most sizeof(sun_path) - 1 bytes into the zero-initialised address keeps its
        // last byte as the terminator.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        // ok_ stays false when either socket() or bind() fails, and errno then holds the reason
        // that the test prints.
        ok_ = fd_ && ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    bool ok() const { return ok_; }

    // The next datagram, or nullopt after `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout) const {
        pollfd p{fd_.get(), POLLIN, 0};
        // With one descriptor, a ready socket makes poll return exactly 1; a timeout (0) or an
        // error (-1) yields nullopt.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        std::array<char, 4096> buf{};
        // Each recv on a datagram socket returns one whole message of up to 4096 bytes.
        const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        return std::string(buf.data(), static_cast<std::size_t>(n));
    }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
    bool ok_ = false;
};

// One notification and what the daemon had printed when it arrived.
struct Received {
    std::string state;
    std::string output;
};

// Run by a service manager (NOTIFY_SOCKET and WATCHDOG_USEC set), the daemon reports
// READY=1 once its capture started, WATCHDOG=1 while it runs, and STOPPING=1 once its
// shutdown began; nothing follows STOPPING=1.
TEST(ServiceE2E, NotifiesTheServiceManagerInOrder) {
    if (!is_root()) GTEST_SKIP() << "needs root: the daemon checks its privileges first";
    DaemonLayout layout(kLoopbackConfig);
    const auto path = layout.root() / "notify.sock";
    NotifySocket manager(path);
    ASSERT_TRUE(manager.ok()) << std::strerror(errno);
    // Pings every 100 ms.
    auto daemon = layout.start({"NOTIFY_SOCKET=" + path.string(), "WATCHDOG_USEC=200000"});

    std::vector<Received> got;
    // Returns the optional so the read loops below end on the first timeout.
    const auto take = [&](std::chrono::milliseconds timeout) {
        auto state = manager.receive(timeout);
        if (state) got.push_back({*state, daemon->out()});
        return state;
    };
    const auto pings = [&] {
        return std::count_if(got.begin(), got.end(),
                             [](const Received& r) { return r.state == "WATCHDOG=1"; });
    };
    // With WATCHDOG_USEC=200000 (200 ms) the daemon pings every 100 ms, so three pings should come
    // within a few hundred milliseconds of READY; 20 s with no datagram at all ends the loop.
    while (pings() < 3 && take(20s)) {
    }
    ASSERT_GE(pings(), 3) << daemon->out() << daemon->err();
    ASSERT_TRUE(daemon->wait_for_output("Signal handlers installed", 20s)) << daemon->out();

    daemon->send(SIGINT);
    while (take(20s)) {
        if (got.back().state.starts_with("STOPPING=1")) break;
    }
    ASSERT_EQ(daemon->wait_exit(20s), std::optional<int>(0)) << daemon->out() << daemon->err();
    // Draining for 100 ms after exit catches anything sent after STOPPING, so the last element
    // checked below proves nothing followed it.
    while (take(100ms)) {
    }

    // READY, at least three pings and STOPPING make at least 1 + 3 + 1 = 5 messages.
    ASSERT_GE(got.size(), 5U);
    const Received& ready = got.front();
    EXPECT_EQ(ready.state, "READY=1\nSTATUS=Capturing on lo");
    EXPECT_THAT(ready.output, HasSubstr("Packet capture started on lo"));
    EXPECT_THAT(ready.output, Not(HasSubstr("SHUTDOWN")));
    const Received& stopping = got.back();
    EXPECT_EQ(stopping.state, "STOPPING=1\nSTATUS=Shutting down");
    EXPECT_THAT(stopping.output, HasSubstr("SHUTDOWN"));
    // Indexes 1 to size-2 are every message between READY and STOPPING.
    for (std::size_t i = 1; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i].state, "WATCHDOG=1") << "message " << i;
        EXPECT_THAT(got[i].output, Not(HasSubstr("Kernel rules cleaned"))) << "message " << i;
    }
    EXPECT_THAT(daemon->out(), HasSubstr("Kernel rules cleaned successfully"));
}

}  // namespace
}  // namespace tarvo::test

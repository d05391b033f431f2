/*
 * End-to-end tests of the daemon's control socket. Each test starts the built daemon from a
 * DaemonLayout and waits for "Control socket permissions set" before it sends anything. ask() is
 * the raw client: it writes one request, half-closes the connection, and reads until end of stream
 * or its time limit. It returns a discarded JSON value when the connect or send fails or the reply
 * does not parse. The tests cover the status and shutdown replies, the refusal of a second daemon,
 * the CLI's exit statuses, and answers while one unprivileged user holds more idle connections
 * than the daemon has descriptors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/daemon.h"
#include "support/process.h"
#include "support/poll.h"
#include "util/unique_fd.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// One request over the control socket; the parsed reply, or a discarded value when the
// daemon did not answer.
nlohmann::json ask(const std::filesystem::path& socket, const std::string& request,
                   std::chrono::milliseconds limit = 10s) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Only the path bytes are copied, without a terminator; the zeroed addr keeps sun_path
    // terminated as long as the path is shorter than sun_path.
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
    // MSG_NOSIGNAL turns a peer that has already closed into an EPIPE error instead of a SIGPIPE
    // that would kill the test. A short send counts as a failure too.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        // The discarded value fails is_object(), so the callers see "no answer" the same way as an
        // unparsable reply.
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    ::shutdown(fd.get(), SHUT_WR);
    std::string reply;
    char buf[4096];
    // Each poll waits at most 50 ms, so the deadline is checked again that often. A read of 0 (the
    // daemon closed) or an error ends the loop early.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    // Parsing with exceptions off turns an empty or truncated reply into a discarded value instead
    // of throwing.
    return nlohmann::json::parse(reply, nullptr, false);
}

TEST(ControlE2E, StatusAnswersASecondDaemonIsRefusedAndShutdownEndsTheRun) {
    if (!is_root()) GTEST_SKIP() << "needs root: the daemon checks its privileges first";
    DaemonLayout layout(kLoopbackConfig);
    // The daemon's /var/run, as the test sees it.
    const auto socket = layout.root() / "var/run/tarvo.sock";
    auto daemon = layout.start();
    // Waiting for this line keeps the first ask() from racing the daemon's creation of the socket.
    ASSERT_TRUE(daemon->wait_for_output("Control socket permissions set", 20s)) << daemon->out();

    const auto status = ask(socket, R"({"cmd":"status"})");
    ASSERT_TRUE(status.is_object()) << daemon->out();
    EXPECT_EQ(status["success"], true);
    // The daemon has just started, so its uptime still reads zero hours and zero minutes.
    EXPECT_THAT(status["message"].get<std::string>(), StartsWith("TARVO running — up 00h 00m "));
    EXPECT_EQ(status["data"]["status"], "running");

    // A second daemon on the same machine paths ends before touching anything.
    auto second = layout.start();
    ASSERT_EQ(second->wait_exit(20s), std::optional<int>(1)) << second->out();
    EXPECT_EQ(second->err(),
              "Error: another tarvo is running (control socket /var/run/tarvo.sock answers)\n");
    // No nftables output shows that the second daemon ended before its kernel setup.
    EXPECT_THAT(second->out(), Not(HasSubstr("nftables")));
    // The refused start leaves the first daemon and its socket working.
    EXPECT_EQ(ask(socket, R"({"cmd":"status"})")["success"], true);

    const auto bye = ask(socket, R"({"cmd":"shutdown"})");
    EXPECT_EQ(bye["message"], "Shutdown signal sent");
    ASSERT_EQ(daemon->wait_exit(20s), std::optional<int>(0)) << daemon->err();
    // This line, and the absence of the signal message checked below, show that shutdown came
    // through the socket and not through the signal handler.
    EXPECT_THAT(daemon->out(), HasSubstr("Shutdown via CLI"));
    EXPECT_THAT(daemon->out(), HasSubstr("Kernel rules cleaned successfully"));
    EXPECT_THAT(daemon->out(), Not(HasSubstr("Shutdown signal received")));
    // A clean exit removes the socket file.
    EXPECT_FALSE(std::filesystem::exists(socket));
}

// The operator's client against the real daemon: answers, exit statuses, and the line
// it prints once the daemon is gone.
TEST(ControlE2E, CliDrivesTheRunningDaemon) {
    if (!is_root()) GTEST_SKIP() << "needs root: the daemon checks its privileges first";
    DaemonLayout layout(kLoopbackConfig);
    const auto socket = layout.root() / "var/run/tarvo.sock";
    auto daemon = layout.start();
    ASSERT_TRUE(daemon->wait_for_output("Control socket permissions set", 20s)) << daemon->out();

    TempDir out;
    // Each CLI run gets its own numbered output directory, so the captured stdout and stderr of
    // successive runs never mix.
    int serial = 0;
    struct Result {
        std::optional<int> status;
        std::string out, err;
    };
    const auto cli = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {TARVO_CLI_BINARY, "--socket", socket.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        Process p(plain_child(std::move(argv), out / std::to_string(serial++)));
        Result r;
        r.status = p.wait_exit(20s);
        r.out = p.out();
        r.err = p.err();
        return r;
    };

    const Result status = cli({"--json", "status"});
    ASSERT_EQ(status.status, std::optional<int>(0)) << status.err;
    const auto reply = nlohmann::json::parse(status.out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << status.out;
    EXPECT_EQ(reply["data"]["status"], "running");

    const Result block = cli({"block-ip", "203.0.113.9", "--reason", "e2e"});
    EXPECT_EQ(block.status, std::optional<int>(0)) << block.out << block.err;
    const Result listed = cli({"list-blocked"});
    EXPECT_EQ(listed.status, std::optional<int>(0)) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("203.0.113.9"));
    // A refused request gives exit status 1, a malformed address gives 2, and a daemon that is
    // gone gives 3. Successes give 0.
    const Result refused = cli({"unblock-ip", "192.0.2.99"});  // never blocked
    EXPECT_EQ(refused.status, std::optional<int>(1)) << refused.out << refused.err;
    EXPECT_EQ(cli({"block-ip", "not-an-address"}).status, std::optional<int>(2));

    EXPECT_EQ(cli({"shutdown"}).status, std::optional<int>(0));
    ASSERT_EQ(daemon->wait_exit(20s), std::optional<int>(0)) << daemon->err();
    const Result gone = cli({"status"});
    EXPECT_EQ(gone.status, std::optional<int>(3));
    EXPECT_THAT(gone.err, HasSubstr("tarvo is not running"));
}

// A user who holds many idle connections to the socket of a daemon with few descriptors
// keeps neither root out nor the daemon from its own files.
TEST(ControlE2E, IdleConnectionsOfOneUserDoNotLockRootOut) {
    if (!is_root()) GTEST_SKIP() << "needs root: the daemon checks its privileges first";
    // 65534 is used here as an unprivileged uid and gid with no capabilities.
    constexpr uid_t kNobody = 65534;
    // 300 idle connections exceed the 256-descriptor limit the daemon is started with below.
    constexpr int kIdle = 300;
    DaemonLayout layout(kLoopbackConfig);
    const auto socket = layout.root() / "var/run/tarvo.sock";
    // Mode 0755 on each directory lets the unprivileged child walk down to the socket.
    for (const auto& dir : {layout.root(), layout.root() / "var", layout.root() / "var/run"}) {
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
    }
    // Fewer descriptors than the idle connections, the hard limit too, so that raising the
    // soft limit does not help.
    auto daemon = layout.start({}, std::nullopt, {}, {"/usr/bin/prlimit", "--nofile=256:256"});
    ASSERT_TRUE(daemon->wait_for_output("Control socket permissions set", 20s)) << daemon->out();

    // The child, as nobody, opens the connections and holds them until `hold` closes.
    int report[2];
    // `report` carries one byte from the child once all its connections are open. `hold` keeps the
    // child alive until the parent closes the write end and the child's read sees end of file.
    int hold[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    UniqueFd from_child(report[0]);
    UniqueFd to_parent(report[1]);
    UniqueFd held_by_child(hold[0]);
    UniqueFd release_child(hold[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child must drop its copy of the write end, or its own read on `hold` could never see
        // end of file.
        release_child.reset();
        // setgid comes before setuid because, once the uid is dropped, changing the gid is no
        // longer allowed. Exit codes 2, 3 and 4 tell the failing step apart in the wait status.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
        std::vector<UniqueFd> idle;
        for (int i = 0; i < kIdle; ++i) {
            UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
                ::_exit(3);
            }
            idle.push_back(std::move(fd));
        }
        if (::write(to_parent.get(), "x", 1) != 1) ::_exit(4);
        char byte = 0;
        (void)::read(held_by_child.get(), &byte, 1);
        ::_exit(0);
    }
    // Closing the parent's copy of the write end lets the read below return 0 instead of hanging
    // if the child dies before it reports.
    to_parent.reset();
    held_by_child.reset();
    char byte = 0;
    // From here on, all 300 connections are open and idle.
    ASSERT_EQ(::read(from_child.get(), &byte, 1), 1);

    for (const char* cmd : {R"({"cmd":"status"})", R"({"cmd":"block_ip","ip":"192.0.2.44"})",
                            R"({"cmd":"list_blocked"})"}) {
        SCOPED_TRACE(cmd);
        // The 1 s limit means the daemon must answer promptly despite the idle connections, not
        // merely at some point.
        const auto reply = ask(socket, cmd, 1s);
        ASSERT_TRUE(reply.is_object()) << daemon->out();
        EXPECT_EQ(reply["success"], true) << reply.dump();
    }
    EXPECT_THAT(daemon->out(), Not(HasSubstr("Too many open files")));

    // Closing the last write end wakes the child, which exits and so closes its connections.
    release_child.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 0 means the child opened every connection and saw the release.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ask(socket, R"({"cmd":"shutdown"})")["message"], "Shutdown signal sent");
    EXPECT_EQ(daemon->wait_exit(20s), std::optional<int>(0)) << daemon->err();
}

}  // namespace
}  // namespace tarvo::test

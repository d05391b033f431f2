#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/daemon.h"
#include "e2e/enforcement_fixture.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;


// The rules file's Block rules block their listed addresses in the kernel from startup
// until shutdown, which removes the table again.
TEST_F(EnforcementE2E, PreBlockedAddressIsDroppedUntilShutdown) {
    ASSERT_NO_FATAL_FAILURE(
        start_daemon(fmt::format("- {{id: pre, name: Pre-blocked peer, action: Block, "
                                 "conditions: {{dst_ips: [{}, 198.51.100.0/24]}}}}\n",
                                 kBlockedPeer)));
    EXPECT_THAT(daemon().out(), Not(HasSubstr("Kernel block failed")));

    const auto [listing, listed] = table();
    EXPECT_EQ(listed, 0);
    EXPECT_THAT(listing, HasSubstr(kBlockedPeer));
    EXPECT_FALSE(connects_from(kBlockedPeer)) << "a pre-blocked address reached the host";
    EXPECT_TRUE(connects_from(kOtherPeer)) << "an address nobody blocked could not reach the host";

    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    const std::string out = daemon().out();
    ASSERT_NE(out.find("Cleaning kernel filtering rules"), std::string::npos) << out;
    EXPECT_LT(out.find("Cleaning kernel filtering rules"),
              out.find("Kernel rules cleaned successfully"))
        << out;
    EXPECT_NE(table().second, 0) << "the table outlived the daemon: " << table().first;
    EXPECT_TRUE(connects_from(kBlockedPeer)) << "the block outlived the daemon";
}

struct TimedCase {
    const char* name;
    bool kill_daemon;  // SIGKILL right after the block: nobody is left to lift it
};
void PrintTo(const TimedCase& c, std::ostream* os) {
    *os << c.name;
}

class EnforcementTimedE2E : public EnforcementE2E,
                            public ::testing::WithParamInterface<TimedCase> {};

// Long enough to see the block enforced on a loaded machine, short enough to wait out.
constexpr int kBlockSecs = 10;

// A timed block is the kernel's to lift: the peer gets in again once it runs out, whether
// the daemon still runs or died without a chance to clean up.
TEST_P(EnforcementTimedE2E, BlockedPeerConnectsAgainOnceTheBlockExpires) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const Reply blocked = cli({"block-ip", kBlockedPeer, "--duration", std::to_string(kBlockSecs)});
    ASSERT_EQ(blocked.status, std::optional<int>(0)) << blocked.text;
    ASSERT_TRUE(blocked.json.is_object()) << blocked.text;
    EXPECT_THAT(blocked.json["data"]["rule_id"].get<std::string>(),
                StartsWith(fmt::format("tarvo-{}-", kBlockedPeer)));
    const nlohmann::json row = blocked_row(kBlockedPeer);
    ASSERT_TRUE(row.is_object()) << "the timed block is not listed";
    EXPECT_EQ(row["reason"], fmt::format("timed-block-{}s", kBlockSecs));
    EXPECT_EQ(row["permanent"], false);
    EXPECT_THAT(table().first, HasSubstr(fmt::format("{} timeout {}s", kBlockedPeer, kBlockSecs)));

    if (GetParam().kill_daemon) {
        daemon().send(SIGKILL);
        ASSERT_EQ(daemon().wait_exit(20s), std::optional<int>(-SIGKILL));
    }
    EXPECT_FALSE(connects_from(kBlockedPeer)) << "the timed block was not enforced";
    EXPECT_TRUE(connects_from(kOtherPeer)) << "an address nobody blocked could not reach the host";
    EXPECT_TRUE(poll_until([&] { return connects_from(kBlockedPeer); }, 30s))
        << "the block did not expire: " << table().first;

    // The kernel's timer starts before the nft run ends and the daemon's record after it, so
    // each view is given a moment to catch up with the traffic.
    EXPECT_TRUE(
        poll_until([&] { return table().first.find(kBlockedPeer) == std::string::npos; }, 10s))
        << table().first;
    if (GetParam().kill_daemon) {
        // Nobody cleaned up: the table stays, and only the kernel's timeout lifted the block.
        EXPECT_EQ(table().second, 0)
            << "the table is gone, so it was not the kernel's timeout that lifted the block";
    } else {
        EXPECT_TRUE(poll_until([&] { return blocked_row(kBlockedPeer).is_null(); }, 10s))
            << "an expired block is still listed";
        ASSERT_NO_FATAL_FAILURE(stop_daemon());
    }
}

INSTANTIATE_TEST_SUITE_P(EnforcementE2E, EnforcementTimedE2E,
                         ::testing::Values(TimedCase{"daemon_running", false},
                                           TimedCase{"daemon_killed", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A program blocked by PID loses its peer: the address it talks to is blocked in the
// kernel, on the process's behalf, until the PID block is lifted. The host's own addresses
// are never blocked, although the program's inbound packets carry the host's address and no
// private one, and another address of the same peer host still gets in.
TEST_F(EnforcementE2E, ProcessBlockDropsItsPeerAndNeverTheHost) {
    constexpr const char* kName = "tarvo-pblk";
    // Each end of the program's connection sends a byte every 50 ms, so packets of the
    // program cross the wire both ways for as long as the test runs.
    const auto chatter = [](const std::string& setup) {
        return setup +
               "c.setblocking(False)\n"
               "for _ in range(2400):\n"
               "    for act in (lambda: c.send(b'x'), lambda: c.recv(4096)):\n"
               "        try:\n"
               "            act()\n"
               "        except OSError:\n"
               "            pass\n"
               "    time.sleep(0.05)\n";
    };
    Process server(
        plain_child({kIp, "netns", "exec", net_->peer(), "python3", "-c",
                     chatter(fmt::format("import socket, time\n"
                                         "c, _ = socket.create_server(('{}', {})).accept()\n",
                                         kBlockedPeer, kPeerPort))},
                    work_ / "server"));
    ASSERT_TRUE(poll_until([&] { return listening(net_->in_peer(""), kPeerPort); }, 10s))
        << server.err();
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    // The client runs in the daemon's namespace, so the daemon finds its socket in /proc.
    Process client(
        plain_child({kNsenter, "--net=" + host_netns_, "python3", "-c",
                     chatter(fmt::format("import ctypes, os, socket, time\n"
                                         "ctypes.CDLL(None).prctl(15, b'{}', 0, 0, 0)\n"
                                         "c = socket.create_connection(('{}', {}), timeout=10)\n"
                                         "print(os.getpid(), flush=True)\n",
                                         kName, kBlockedPeer, kPeerPort))},
                    work_ / "client"));
    ASSERT_TRUE(client.wait_for_output("\n", 20s)) << client.err();
    const std::string pid = client.out().substr(0, client.out().find('\n'));

    const Reply blocked = cli({"block-pid", pid, "--reason", "e2e"});
    ASSERT_EQ(blocked.status, std::optional<int>(0)) << blocked.text;
    ASSERT_TRUE(blocked.json.is_object()) << blocked.text;
    EXPECT_EQ(blocked.json["data"]["newly_blocked"], true) << blocked.text;

    // Every listing seen until the peer shows, and after, must leave the host alone.
    std::string listing;
    std::string host_listed;
    const auto look = [&] {
        listing = table().first;
        for (const char* own : {kHostAddr, "127.0.0.1"}) {
            if (listing.find(own) != std::string::npos) host_listed = listing;
        }
        return listing.find(kBlockedPeer) != std::string::npos;
    };
    ASSERT_TRUE(poll_until(look, 30s)) << "the peer was not blocked:\n"
                                       << listing << daemon().out() << client.err();

    // The kernel shows the element as nft finishes, a moment before the blocker records it.
    auto rows = blocked_rows();
    EXPECT_TRUE(poll_until([&] { return (rows = blocked_rows()).size() == 1; }, 10s));
    ASSERT_EQ(rows.size(), 1U) << nlohmann::json(rows).dump();
    EXPECT_EQ(rows[0]["ip"], kBlockedPeer);
    EXPECT_EQ(rows[0]["origin"],
              fmt::format("ProcessBlock {{ pid: {}, name: \"{}\", exe: None }}", pid, kName));
    EXPECT_EQ(rows[0]["reason"], fmt::format("process-block: {}({})", kName, pid));
    EXPECT_EQ(rows[0]["permanent"], true);
    Reply processes;
    const auto recorded = [&] {
        processes = cli({"list-processes"});
        return processes.json.is_object() && processes.json["data"]["pid_blocks"][0]["kernel_ips"] == 1;
    };
    EXPECT_TRUE(poll_until(recorded, 10s)) << processes.text;

    EXPECT_FALSE(connects_from(kBlockedPeer)) << "the blocked program's peer reached the host";
    EXPECT_TRUE(connects_from(kOtherPeer)) << "the host is cut off beyond the peer's address";
    look();
    EXPECT_EQ(host_listed, "") << "the host's own address was blocked";

    const Reply lifted = cli({"unblock-pid", pid});
    ASSERT_EQ(lifted.status, std::optional<int>(0)) << lifted.text;
    ASSERT_TRUE(lifted.json.is_object()) << lifted.text;
    EXPECT_EQ(lifted.json["data"]["kernel_ips_flushed"], 1) << lifted.text;
    EXPECT_TRUE(poll_until([&] { return !look(); }, 10s)) << listing;
    EXPECT_TRUE(connects_from(kBlockedPeer)) << "the peer stayed blocked after unblock_pid";
    EXPECT_TRUE(blocked_rows().empty());
    EXPECT_EQ(host_listed, "") << "the host's own address was blocked";
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
}

}  // namespace
}  // namespace tarvo::test

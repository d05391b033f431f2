/*
 * Exercises the testbed tool as a separate program. run keeps only the tool's exit status,
 * output_of captures its stdout, and works pings across a bed to show it still carries traffic.
 * The tests check three things: up refuses a name in use with exit 3 and a subnet in use with exit
 * 4, leaving the existing bed working. Two Testbed objects with one prefix get distinct names and
 * addresses. reap removes only beds whose owner pid has ended. Every test skips unless run as
 * root.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "e2e/daemon.h"
#include "support/testbed.h"

namespace tarvo::test {
namespace {

int run(const std::string& cmd) {
    const int status = std::system((cmd + " >/dev/null 2>&1").c_str());
    // std::system returns a wait status: a normal exit gives the tool's code, and anything else
    // maps to -1, which never matches the 0, 3 or 4 expected below.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string output_of(const std::string& cmd) {
    std::string out;
    // If popen fails, the result is empty, which the caller reads as no matching name found.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    return out;
}

// The bed still carries traffic between its two ends.
bool works(const Testbed& bed) {
    // One echo request with at most a 2 s wait; exit 0 means a reply came back.
    return bed.exec("ping -n -c 1 -W 2 " + bed.host4() + " >/dev/null") == 0;
}

bool interface_exists(const std::string& name) {
    return std::filesystem::exists("/sys/class/net/" + name);
}

// A bed that exists already, another test's or an operator's, is never torn down or
// doubled: `up` refuses its name and its subnet, and leaves it running.
TEST(TestbedTool, UpRefusesATakenNameOrSubnetAndLeavesThatBedAlone) {
    if (!is_root()) GTEST_SKIP() << "needs root for network namespaces";
    Testbed bed("tvown");
    ASSERT_TRUE(bed.ok()) << bed.error();
    ASSERT_TRUE(works(bed));

    // 3 is the tool's refusal of a name already up, and the bed must keep working afterwards.
    EXPECT_EQ(run(bed.tool() + " up"), 3);
    EXPECT_TRUE(works(bed));

    // Another name whose derived subnet is this bed's.
    const std::string twin = output_of(
        "for k in $(seq 1 20000); do n=tvtw$k; " + std::string(TARVO_TESTBED) +
        " -n $n info | grep -qx 'TESTBED_HOST4=" + bed.host4() + "' && { echo $n; break; }; done");
    ASSERT_FALSE(twin.empty()) << "no name shares the subnet of " << bed.name();
    // The shell loop asks `info` for up to 20000 candidate names and echoes the first whose
    // TESTBED_HOST4 equals this bed's; its output ends in a newline, which is cut here.
    const std::string name = twin.substr(0, twin.find('\n'));
    // A twin that was itself up would be refused for its name (3) instead of its subnet (4).
    ASSERT_FALSE(interface_exists(name + "0")) << name << " is in use";
    EXPECT_EQ(run(std::string(TARVO_TESTBED) + " -n " + name + " up"), 4);
    EXPECT_FALSE(interface_exists(name + "0"));
    // The refusal left neither an interface nor a namespace behind.
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name));
    EXPECT_TRUE(works(bed));
}

TEST(TestbedTool, BedsOfOneRunGetTheirOwnNamesAndSubnets) {
    if (!is_root()) GTEST_SKIP() << "needs root for network namespaces";
    Testbed first("tvtwo");
    ASSERT_TRUE(first.ok()) << first.error();
    {
        Testbed second("tvtwo");
        ASSERT_TRUE(second.ok()) << second.error();
        EXPECT_NE(second.name(), first.name());
        EXPECT_NE(second.host4(), first.host4());
        EXPECT_NE(second.host6(), first.host6());
        EXPECT_TRUE(works(second));
        // 15 characters is the longest Linux interface name, since IFNAMSIZ is 16 including the
        // terminator.
        EXPECT_LE(second.host_if().size(), 15U);  // an interface name's limit
    }
    EXPECT_TRUE(works(first));  // taking the second down left the first alone
}

// Brings up a bed through the tool alone, owned by `owner` when given; its name, or "".
std::string bring_up(const std::string& prefix, std::optional<pid_t> owner) {
    // Tries up to 40 serials: exits 3 and 4 mean that name or subnet is taken, so the next serial
    // is tried; any other failure gives up with "".
    for (unsigned serial = 0; serial < 40; ++serial) {
        const std::string name = Testbed::name_for(prefix, serial);
        const std::string owned = owner ? " --owner " + std::to_string(*owner) : "";
        const int status = run(std::string(TARVO_TESTBED) + " -n " + name + " up" + owned);
        if (status == 0) return name;
        if (status != 3 && status != 4) return "";
    }
    return "";
}

TEST(TestbedTool, ReapRemovesOnlyBedsWhoseOwnerHasEnded) {
    if (!is_root()) GTEST_SKIP() << "needs root for network namespaces";
    // The child exits at once and is reaped, leaving `ended` as a pid whose process has ended.
    const pid_t ended = ::fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

    const std::string orphan = bring_up("tvrpa", ended);
    const std::string owned = bring_up("tvrpb", ::getpid());
    const std::string operators = bring_up("tvrpc", std::nullopt);
    ASSERT_FALSE(orphan.empty());
    ASSERT_FALSE(owned.empty());
    ASSERT_FALSE(operators.empty());

    // Only the orphan's interface and namespace go; the bed owned by this test's own pid and the
    // unowned one stay.
    EXPECT_EQ(run(std::string(TARVO_TESTBED) + " reap"), 0);
    EXPECT_FALSE(interface_exists(orphan + "0"));
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + orphan));
    EXPECT_TRUE(interface_exists(owned + "0"));
    EXPECT_TRUE(interface_exists(operators + "0"));
    // Takes every bed down, including the already reaped orphan, ignoring the exit status.
    for (const auto& name : {orphan, owned, operators}) {
        run(std::string(TARVO_TESTBED) + " -n " + name + " down");
    }
}

}  // namespace
}  // namespace tarvo::test

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "e2e/enforcement_fixture.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Long enough to outlive a stop and a start on a loaded machine, short enough to wait out.
constexpr int kTimedSecs = 30;

// Seconds left in a listing's "…s remaining" text, or nullopt.
std::optional<int> seconds_left(const nlohmann::json& row) {
    if (!row.is_object() || !row["remaining"].is_string()) return std::nullopt;
    const std::string text = row["remaining"];
    int m = 0;
    int s = 0;
    if (std::sscanf(text.c_str(), "%dm %ds remaining", &m, &s) == 2) return m * 60 + s;
    if (std::sscanf(text.c_str(), "%ds remaining", &s) == 1) return s;
    return std::nullopt;
}

// The daemon's state file, as the test sees its private /var/lib/tarvo.
class PersistE2E : public EnforcementE2E {
protected:
    std::filesystem::path store_file() const {
        return layout().root() / "var/lib/tarvo/blocks.json";
    }
};

// Blocks an operator made come back after a restart, enforced on real traffic: the permanent
// one as it was, the timed one with the time it had left, which then runs out as it would
// have. An unblock is kept too.
TEST_F(PersistE2E, OperatorBlocksSurviveARestart) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const Reply permanent = cli({"block-ip", kBlockedPeer});
    ASSERT_EQ(permanent.status, std::optional<int>(0)) << permanent.text;
    const Reply timed = cli({"block-ip", kOtherPeer, "--duration", std::to_string(kTimedSecs)});
    ASSERT_EQ(timed.status, std::optional<int>(0)) << timed.text;
    const auto blocked_at = std::chrono::steady_clock::now();
    EXPECT_FALSE(connects_from(kBlockedPeer));

    struct stat st {};
    ASSERT_EQ(::stat(store_file().c_str(), &st), 0) << "no store file";
    EXPECT_EQ(st.st_mode & 07777, 0600U);

    // Shutdown removes the table, as it must: nothing is enforced while no daemon runs.
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    EXPECT_NE(table().second, 0) << table().first;
    EXPECT_TRUE(connects_from(kBlockedPeer));

    ASSERT_NO_FATAL_FAILURE(restart_daemon());
    EXPECT_THAT(daemon().out(), HasSubstr("Operator blocks restored"));
    EXPECT_THAT(daemon().out(), HasSubstr("2 IPs pre-blocked at kernel level"));
    const nlohmann::json kept = blocked_row(kBlockedPeer);
    ASSERT_TRUE(kept.is_object()) << "the permanent block was not restored";
    EXPECT_EQ(kept["permanent"], true);
    const nlohmann::json resumed = blocked_row(kOtherPeer);
    ASSERT_TRUE(resumed.is_object()) << "the timed block was not restored";
    EXPECT_EQ(resumed["permanent"], false);
    // No more than what was left of it: the restart did not start the clock again.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - blocked_at)
                             .count();
    const auto left = seconds_left(resumed);
    ASSERT_TRUE(left.has_value()) << resumed.dump();
    EXPECT_LE(*left, kTimedSecs - elapsed + 1) << resumed.dump();
    EXPECT_GT(*left, 0) << resumed.dump();
    EXPECT_THAT(table().first, Not(HasSubstr(fmt::format("timeout {}s ", kTimedSecs))));

    EXPECT_FALSE(connects_from(kBlockedPeer)) << "the restored permanent block is not enforced";
    EXPECT_FALSE(connects_from(kOtherPeer)) << "the restored timed block is not enforced";
    EXPECT_TRUE(poll_until([&] { return connects_from(kOtherPeer); }, 60s))
        << "the restored timed block did not run out: " << table().first;
    const auto ran = std::chrono::steady_clock::now() - blocked_at;
    EXPECT_LT(ran, std::chrono::seconds(kTimedSecs + 10)) << "it ran for a whole term again";
    EXPECT_TRUE(poll_until([&] { return blocked_row(kOtherPeer).is_null(); }, 10s));
    EXPECT_FALSE(connects_from(kBlockedPeer));

    // Lifted by the operator: gone after the next restart as well.
    const Reply lifted = cli({"unblock-ip", kBlockedPeer});
    ASSERT_EQ(lifted.status, std::optional<int>(0)) << lifted.text;
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    ASSERT_NO_FATAL_FAILURE(restart_daemon());
    EXPECT_TRUE(blocked_rows().empty());
    EXPECT_TRUE(connects_from(kBlockedPeer));
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
}

// A store file that is no block list is kept aside with a warning; the daemon starts
// without those blocks and keeps the next ones in a fresh file.
TEST_F(PersistE2E, CorruptStoreIsKeptAsideAndStartupGoesOn) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    write_file(store_file(), "{\"version\":1,\"blocks\":[{\"ip\":\"192.0.2.2\"");
    ASSERT_NO_FATAL_FAILURE(restart_daemon());
    EXPECT_THAT(daemon().out(), HasSubstr("WARN"));
    EXPECT_THAT(daemon().out(), HasSubstr("Stored blocks unreadable"));
    EXPECT_TRUE(blocked_rows().empty());
    std::size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(store_file().parent_path())) {
        if (e.path().filename().string().starts_with("blocks.json.bad-")) ++aside;
    }
    EXPECT_EQ(aside, 1U);
    EXPECT_TRUE(connects_from(kBlockedPeer));

    const Reply blocked = cli({"block-ip", kBlockedPeer});
    ASSERT_EQ(blocked.status, std::optional<int>(0)) << blocked.text;
    EXPECT_THAT(read_file(store_file()), HasSubstr(kBlockedPeer));
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
}

// With keeping turned off, a restart comes back without the operator's blocks.
TEST_F(PersistE2E, NothingIsKeptWhenTurnedOff) {
    ASSERT_NO_FATAL_FAILURE(
        start_daemon("[]\n", config_for("tvfw0") + "blocking: {persist_blocks: false}\n"));
    const Reply blocked = cli({"block-ip", kBlockedPeer});
    ASSERT_EQ(blocked.status, std::optional<int>(0)) << blocked.text;
    EXPECT_FALSE(std::filesystem::exists(store_file()));
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    ASSERT_NO_FATAL_FAILURE(restart_daemon());
    EXPECT_TRUE(blocked_rows().empty());
    EXPECT_TRUE(connects_from(kBlockedPeer));
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
}

}  // namespace
}  // namespace tarvo::test

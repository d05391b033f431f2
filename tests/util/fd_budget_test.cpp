/*
 * Checks the descriptor budget helpers against the process's real RLIMIT_NOFILE. open_fd_count
 * must track descriptors opened with dup, fd_room must turn false exactly when held descriptors
 * plus the reserve exceed the soft limit, and raise_fd_limit must lift the soft limit to the hard
 * one. SoftLimit saves the limits on construction and restores them on destruction, so a lowered
 * limit never outlives its test.
 */
#include "util/fd_budget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "util/unique_fd.h"

namespace tarvo {
namespace {

// Sets the soft descriptor limit for the test's duration.
class SoftLimit {
public:
    SoftLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    SoftLimit(const SoftLimit&) = delete;
    SoftLimit& operator=(const SoftLimit&) = delete;
    bool set(rlim_t soft) {
        rlimit l = saved_;
        l.rlim_cur = soft;
        return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
    }
    const rlimit& saved() const { return saved_; }

private:
    rlimit saved_{};
};

TEST(FdBudget, CountsTheDescriptorsHeld) {
    const auto before = open_fd_count();
    ASSERT_TRUE(before);
    std::vector<UniqueFd> fds;
    for (int i = 0; i < 5; ++i) fds.emplace_back(::dup(0));
    EXPECT_EQ(open_fd_count(), *before + 5);
}

// Room holds while the reserve still fits under the limit, and not one descriptor longer.
TEST(FdBudget, RoomEndsWhereTheReserveBegins) {
    SoftLimit limit;
    const auto open = open_fd_count();
    ASSERT_TRUE(open);
    constexpr std::size_t kReserve = 8;
    // With open at 10, the limit is 20: room holds at 10 and at 12 descriptors (12 + 8 = 20),
    // fails at 13 (21), and returns once one is closed.
    ASSERT_TRUE(limit.set(*open + kReserve + 2));
    std::vector<UniqueFd> fds;
    EXPECT_TRUE(fd_room(kReserve));
    fds.emplace_back(::dup(0));
    fds.emplace_back(::dup(0));
    EXPECT_TRUE(fd_room(kReserve));
    fds.emplace_back(::dup(0));
    EXPECT_FALSE(fd_room(kReserve));
    fds.pop_back();
    EXPECT_TRUE(fd_room(kReserve));
}

TEST(FdBudget, RaisesTheSoftLimitToTheHardOne) {
    SoftLimit limit;
    ASSERT_TRUE(limit.set(limit.saved().rlim_cur / 2 + 16));
    EXPECT_EQ(raise_fd_limit(), limit.saved().rlim_max);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, limit.saved().rlim_max);
}

}  // namespace
}  // namespace tarvo

/*
 * Runs PolicyWatcher against real files in a temporary directory and checks, through the log, that
 * changes to rules.yaml reload the shared PolicyEngine. The fixture runs an io_context on its own
 * thread, kept alive by a work guard, and hands its executor to PolicyWatcher::start. Tests write,
 * rename or delete files, then poll the captured log until an expected message appears. Quick
 * bursts of writes must give one reload, other files must be ignored, and a missing file keeps the
 * current rules until it appears.
 */
#include "policy/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "policy/rules_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarvo::policy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using test::count_of;

std::string rules_with(const std::string& id) {
    return "- {id: " + id + ", name: n, action: Alert, conditions: {}}\n";
}

class Watcher : public ::testing::Test {
protected:
    // The io_context thread starts before any watcher exists; work_ keeps run() from returning
    // while nothing is queued.
    void SetUp() override {
        engine_ = std::make_shared<PolicyEngine>();
        runner_ = std::thread([this] { io_.run(); });
    }
    // The watcher goes first, before the context it was given is stopped; dropping the guard and
    // calling stop() lets run() return, so join does not block.
    void TearDown() override {
        watcher_.reset();
        work_.reset();
        io_.stop();
        runner_.join();
    }
    void start() {
        auto w = PolicyWatcher::start(path_, engine_, io_.get_executor());
        ASSERT_TRUE(w.has_value()) << w.error();
        watcher_ = std::move(*w);
    }
    // Waits until the log holds `part` `times` times.
    bool wait_for(const std::string& part, std::size_t times = 1, std::chrono::milliseconds limit = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count_of(log_.text(), part) >= times) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string first_rule() {
        const auto rules = engine_->rules();
        return rules->empty() ? "" : rules->front().id;
    }

    test::LogCapture log_;
    test::TempDir dir_;
    std::filesystem::path path_ = dir_ / "rules.yaml";
    // Written before the watcher starts and renamed onto path_: one event for rules.yaml,
    // which can neither merge with another nor reset another's debounce.
    std::filesystem::path staged_ = dir_ / "staged";
    PolicyEnginePtr engine_;
    net::io_context io_;
    // work_ is initialised from io_, which must be declared above it since members are initialised
    // in declaration order.
    net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
    std::thread runner_;
    std::unique_ptr<PolicyWatcher> watcher_;
};

TEST_F(Watcher, BurstOfWritesGivesOneReload) {
    test::write_file(path_, rules_with("v0"));
    test::write_file(staged_, rules_with("v6"));
    start();
    EXPECT_THAT(log_.text(), HasSubstr("Policy hot-reload watcher active"));
    for (int i = 1; i <= 5; ++i) {
        test::write_file(path_, rules_with("v" + std::to_string(i)));
        std::this_thread::sleep_for(100ms);  // a fifth of the debounce: still one burst
    }
    ASSERT_TRUE(wait_for("Policy rules reloaded successfully"));
    const std::string burst = log_.text();
    // One detection and one reload for five writes, while at least one debounce reset shows the
    // writes arrived as separate events.
    EXPECT_EQ(count_of(burst, "Detected change in rules.yaml — reloading policy rules"), 1U);
    EXPECT_EQ(count_of(burst, "Reloading policies from " + path_.string()), 1U);
    EXPECT_GE(count_of(burst, "Debounce reset — another write event received"), 1U);
    EXPECT_EQ(first_rule(), "v5");

    // No second reload follows: the next one reported is the next change's, and that
    // change's single event finds no debounce of the burst still running.
    std::filesystem::rename(staged_, path_);
    ASSERT_TRUE(wait_for("Policy rules reloaded successfully", 2));
    EXPECT_EQ(first_rule(), "v6");
    const std::string text = log_.text();
    EXPECT_EQ(count_of(text, "Detected change in rules.yaml — reloading policy rules"), 2U) << text;
    EXPECT_EQ(count_of(text, "Reloading policies from " + path_.string()), 2U) << text;
    // The reset count is unchanged: the rename's single event restarted no pending debounce.
    EXPECT_EQ(count_of(text, "Debounce reset — another write event received"),
              count_of(burst, "Debounce reset — another write event received"))
        << text;
}

TEST_F(Watcher, OtherFilesInTheDirectoryAreIgnored) {
    test::write_file(path_, rules_with("v0"));
    test::write_file(staged_, rules_with("v1"));
    start();
    test::write_file(dir_ / "rules.yaml.bak", rules_with("x"));
    test::write_file(dir_ / "notes.txt", "hello");
    // Events are read in order: once the rename behind these writes has been reported,
    // the writes have been seen too.
    std::filesystem::rename(staged_, path_);
    ASSERT_TRUE(wait_for("Policy rules reloaded successfully"));
    EXPECT_EQ(first_rule(), "v1");
    const std::string text = log_.text();
    // Only the rename passed the name filter, though two other files were written first.
    EXPECT_EQ(count_of(text, "File-system event — signalling reload"), 1U) << text;
    EXPECT_EQ(count_of(text, "Detected change"), 1U) << text;
    EXPECT_THAT(text, Not(HasSubstr("Debounce reset")));
}

TEST_F(Watcher, DeleteKeepsTheRulesAndRecreateReloads) {
    test::write_file(path_, rules_with("v0"));
    ASSERT_TRUE(load_rules(path_, *engine_).has_value());
    start();
    std::filesystem::remove(path_);
    // Deleting the file triggers a reload that fails, and v0 stays active.
    ASSERT_TRUE(wait_for("Policy reload failed — previous rule set remains active"));
    EXPECT_EQ(first_rule(), "v0");
    // An editor's save: write a temporary file and rename it into place.
    test::write_file(dir_ / ".rules.yaml.swp", rules_with("v1"));
    std::filesystem::rename(dir_ / ".rules.yaml.swp", path_);
    ASSERT_TRUE(wait_for("Policy rules reloaded successfully"));
    EXPECT_EQ(first_rule(), "v1");
}

// A missing file is no error: the later write still reaches the watcher and loads the rules.
TEST_F(Watcher, MissingFileAtStartWarnsAndALaterCreateReloads) {
    start();
    EXPECT_THAT(log_.text(), HasSubstr("rules.yaml does not exist yet — watcher registered but no "
                                       "events will fire until the file is created"));
    test::write_file(path_, rules_with("late"));
    ASSERT_TRUE(wait_for("Policy rules reloaded successfully"));
    EXPECT_EQ(first_rule(), "late");
}

// start returns an error instead of a watcher when the path has no parent directory, which covers
// both the empty and the root path, or when the directory cannot be watched.
TEST_F(Watcher, SetupErrors) {
    const std::pair<std::filesystem::path, const char*> cases[] = {
        {"", "rules.yaml path has no parent directory"},
        {"/", "rules.yaml path has no parent directory"},
        {dir_ / "missing-dir/rules.yaml",
         "Failed to register filesystem watch on "},
    };
    for (const auto& [path, text] : cases) {
        SCOPED_TRACE(path.string());
        auto w = PolicyWatcher::start(path, engine_, io_.get_executor());
        ASSERT_FALSE(w.has_value());
        EXPECT_THAT(w.error(), HasSubstr(text));
    }
}

}  // namespace
}  // namespace tarvo::policy

#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/rotated_copies.h"
#include "support/temp_dir.h"

namespace tarvo::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Event sample_event() {
    Event e;
    e.level = Level::Warn;
    e.target = "tarvo::config::loader";
    e.message = "Config \"x\" odd";
    e.fields = {{"path", "/etc/a b"}, {"count", 42}, {"ratio", 0.5}, {"on", true},
                {"neg", -3}};
    e.file = "src/config/loader.cpp";
    e.line = 17;
    // 2025-03-01T13:03:07.123456Z
    e.time = Clock::time_point(std::chrono::microseconds(1740834187123456LL));
    e.thread_number = 7;
    return e;
}

TEST(FormatJsonLine, KeysInOrderAndTyped) {
    const std::string line = format_json_line(sample_event());
    EXPECT_EQ(line,
              R"x({"timestamp":"2025-03-01T13:03:07.123456Z","level":"WARN","fields":{"message":)x"
              R"x("Config \"x\" odd","path":"/etc/a b","count":42,"ratio":0.5,"on":true,"neg":-3},)x"
              R"x("target":"tarvo::config::loader","filename":"src/config/loader.cpp",)x"
              R"x("line_number":17,"threadId":"ThreadId(7)"})x");
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(FormatJsonLine, InvalidUtf8DoesNotLoseTheLine) {
    Event e = sample_event();
    e.message = "bad \xff byte";
    const auto parsed = nlohmann::json::parse(format_json_line(e), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_THAT(parsed["fields"]["message"].get<std::string>(), HasSubstr("bad"));
}

TEST(FormatTerminal, ThreeLinesPlainAndColoured) {
    const Event e = sample_event();
    EXPECT_EQ(format_terminal(e, false),
              "  2025-03-01T13:03:07.123456Z  WARN  Config \"x\" odd, path: \"/etc/a b\", "
              "count: 42, ratio: 0.5, on: true, neg: -3\n"
              "    at src/config/loader.cpp:17\n\n");
    const std::string coloured = format_terminal(e, true);
    EXPECT_THAT(coloured, HasSubstr("\x1b["));
    EXPECT_THAT(coloured, HasSubstr(" WARN"));
    EXPECT_THAT(coloured, HasSubstr("    at src/config/loader.cpp:17\n\n"));

    Event info = e;
    info.level = Level::Info;
    info.fields.clear();
    EXPECT_EQ(format_terminal(info, false),
              "  2025-03-01T13:03:07.123456Z  INFO  Config \"x\" odd\n"
              "    at src/config/loader.cpp:17\n\n");
}

TEST(Filter, DirectivesDecidePerTarget) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        Level level;
        const char* target;
        bool enabled;
    };
    const Case cases[] = {
        {"unset: info passes", std::nullopt, Level::Info, "tarvo", true},
        {"unset: debug blocked", std::nullopt, Level::Debug, "tarvo::logger", false},
        {"debug everywhere", "debug", Level::Debug, "tarvo::logger", true},
        {"upper case level", "DEBUG", Level::Debug, "tarvo", true},
        {"trace blocked at debug", "debug", Level::Trace, "tarvo", false},
        {"target directive", "info,tarvo::policy=debug", Level::Debug, "tarvo::policy::engine", true},
        {"target directive keeps others", "info,tarvo::policy=debug", Level::Debug, "tarvo::capture", false},
        {"prefix needs module boundary", "info,tarvo::pol=debug", Level::Debug, "tarvo::policy", false},
        {"most specific wins", "tarvo=debug,tarvo::logger=warn", Level::Info, "tarvo::logger", false},
        {"less specific applies below", "tarvo=debug,tarvo::logger=warn", Level::Debug, "tarvo::capture", true},
        {"off silences", "off", Level::Error, "tarvo", false},
        {"unparsable means info", "info,=debug", Level::Info, "tarvo", true},
        {"unparsable hides debug", "tarvo=loud", Level::Debug, "tarvo", false},
        {"empty means info", "", Level::Info, "tarvo", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Filter::from_env_value(c.env).enabled(c.level, c.target), c.enabled);
    }
}

TEST(FileWriter, WritesDailyFilesAndDropsWhenFull) {
    test::TempDir dir;
    {
        FileWriter w(dir.path(), 1'000);
        EXPECT_TRUE(w.push("2025-03-01", "a"));
        EXPECT_TRUE(w.push("2025-03-02", "b"));
        EXPECT_TRUE(w.push("2025-03-02", "c"));
    }  // destruction writes out everything queued
    EXPECT_EQ(test::read_file(dir / "tarvo.log.2025-03-01"), "a\n");
    EXPECT_EQ(test::read_file(dir / "tarvo.log.2025-03-02"), "b\nc\n");

    // A queue of 0 lines accepts nothing and never blocks the caller.
    FileWriter full(dir.path(), 0);
    EXPECT_FALSE(full.push("2025-03-03", "x"));
    EXPECT_EQ(full.dropped(), 1U);
}

// A flood of events moves the day's file aside at its cap, as the security logs rotate:
// no line is lost or torn, and no file grows past the cap by more than one line.
TEST(FileWriter, DailyFileRotatesAtItsCap) {
    test::TempDir dir;
    constexpr std::size_t kCap = 1'000;
    const std::string day = "tarvo.log.2025-03-01";
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) lines.push_back(fmt::format("{:03}", i) + std::string(96, 'x'));
    {
        FileWriter w(dir.path(), 1'000, kCap);
        for (const auto& l : lines) ASSERT_TRUE(w.push("2025-03-01", l));
    }
    const auto copies = copies_of(dir.path(), day);
    ASSERT_EQ(copies.size(), 3U);  // 100-byte lines: ten to a file
    std::string all;
    for (const auto& name : copies) {
        const std::string text = test::read_file(dir / name);
        EXPECT_GE(text.size(), kCap) << name;
        EXPECT_LT(text.size(), kCap + 100) << name;
        all += text;
    }
    const std::string live = test::read_file(dir / day);
    EXPECT_LT(live.size(), kCap + 100);
    all += live;
    std::string expected;
    for (const auto& l : lines) expected += l + "\n";
    EXPECT_EQ(all, expected);
    // The shipped cap matches the security logs' default rotation size.
    EXPECT_EQ(Options{}.file_max_bytes, 100'000'000U);
}

TEST(Setup, ReportsDirectoryProblems) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    Options o;
    o.log_dir = dir / "file" / "logs";  // a parent that is a regular file
    auto g = setup(o);
    ASSERT_FALSE(g.has_value());
    EXPECT_THAT(g.error(), HasSubstr((dir / "file" / "logs").string()));

    // /proc/self exists but nobody, root included, can create a file in it.
    o.log_dir = "/proc/self";
    g = setup(o);
    ASSERT_FALSE(g.has_value());
    EXPECT_THAT(g.error(), HasSubstr("Cannot write to log directory /proc/self: "));
    EXPECT_THAT(g.error(), HasSubstr(". Check directory permissions."));
}

TEST(Setup, EventsReachBothSinksUntilTheGuardIsReleased) {
    test::TempDir dir;
    const auto term_path = dir / "terminal.txt";
    std::FILE* term = std::fopen(term_path.c_str(), "w");
    ASSERT_NE(term, nullptr);
    Options o;
    o.log_dir = dir / "logs";
    o.colour = false;
    o.terminal = term;
    o.filter_env = "info";
    {
        auto g = setup(o);
        ASSERT_TRUE(g.has_value()) << g.error();
        info("tarvo", "hello", {{"n", 1}});
        debug("tarvo", "hidden");
        warn("tarvo::x", "careful");
    }
    info("tarvo", "after release");
    std::fclose(term);

    const std::string terminal = test::read_file(term_path);
    EXPECT_THAT(terminal, HasSubstr("Logger initialised (dual: file + console), log_dir: \""));
    EXPECT_THAT(terminal, HasSubstr("retention_days: 30"));
    EXPECT_THAT(terminal, HasSubstr(" INFO  hello, n: 1\n    at tests/logger/logger_test.cpp:"));
    EXPECT_THAT(terminal, HasSubstr(" WARN  careful"));
    EXPECT_THAT(terminal, Not(HasSubstr("hidden")));
    EXPECT_THAT(terminal, Not(HasSubstr("after release")));
    EXPECT_FALSE(std::filesystem::exists(o.log_dir / ".tarvo_write_test"));

    std::string file_text;
    for (const auto& entry : std::filesystem::directory_iterator(o.log_dir)) {
        EXPECT_THAT(entry.path().filename().string(), HasSubstr("tarvo.log."));
        file_text += test::read_file(entry.path());
    }
    EXPECT_THAT(file_text, HasSubstr(R"("fields":{"message":"hello","n":1})"));
    EXPECT_THAT(file_text, HasSubstr(R"("target":"tarvo::x")"));
    EXPECT_THAT(file_text, Not(HasSubstr("hidden")));
    EXPECT_THAT(file_text, Not(HasSubstr("\x1b")));
}

// A terminal that is a pipe: nothing reads it until drain() is called, so the writer
// blocks once the pipe's buffer is full, as on a paused terminal.
class PipeTerminal {
public:
    PipeTerminal() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_fd_ = fds[0];
        write_ = ::fdopen(fds[1], "w");
    }
    ~PipeTerminal() {
        if (reader_.joinable()) reader_.join();
        if (write_ != nullptr) std::fclose(write_);
        ::close(read_fd_);
    }
    PipeTerminal(const PipeTerminal&) = delete;
    PipeTerminal& operator=(const PipeTerminal&) = delete;

    std::FILE* file() const { return write_; }

    // Starts reading everything until every writer has closed the pipe.
    void drain() {
        reader_ = std::thread([this] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::read(read_fd_, buf, sizeof buf);
                if (n <= 0) break;
                text_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    // Closes our end and returns what was read once the writer thread has closed its own.
    std::string text() {
        std::fclose(write_);
        write_ = nullptr;
        reader_.join();
        return text_;
    }

private:
    int read_fd_ = -1;
    std::FILE* write_ = nullptr;
    std::thread reader_;
    std::string text_;
};

Options pipe_options(const test::TempDir& dir, const PipeTerminal& terminal) {
    Options o;
    o.log_dir = dir / "logs";
    o.colour = false;
    o.terminal = terminal.file();
    o.filter_env = "info";
    o.terminal_queue_events = 16;
    return o;
}

constexpr int kFloodEvents = 5'000;  // about 500 KB of terminal text: far beyond a pipe's buffer

// Regression: the terminal was written on the emitter's thread, so a paused terminal or
// a full pipe stopped whoever logged, the packet loop included.
TEST(Setup, TerminalThatBlocksStopsNoEmitterAndLosesNoCount) {
    test::TempDir dir;
    PipeTerminal terminal;
    auto guard = std::make_optional(setup(pipe_options(dir, terminal)).value());

    auto flood = std::async(std::launch::async, [] {
        for (int i = 0; i < kFloodEvents; ++i) warn("tarvo::x", "flood", {{"i", i}});
        write_stdout("final report\n");
    });
    const bool returned = flood.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "emit waited for the terminal";
    const std::uint64_t dropped = dropped_lines().terminal;
    EXPECT_GT(dropped, 0U);
    EXPECT_EQ(dropped_lines().file, 0U);

    terminal.drain();
    flood.wait();
    guard.reset();
    const std::string text = terminal.text();

    // Every event the queue took reached the terminal, the rest were counted, and the
    // drop report says how many; write_stdout's text is never dropped and comes last.
    const std::size_t shown = test::count_of(text, " WARN  flood, i: ");
    EXPECT_EQ(shown + dropped, static_cast<std::size_t>(kFloodEvents));
    std::uint64_t reported = 0;
    const std::regex report(R"(WARN  Log lines dropped, sink: "terminal", dropped: (\d+), total: (\d+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), report); it != std::sregex_iterator(); ++it) {
        reported += std::stoull((*it)[1]);
        EXPECT_EQ(std::stoull((*it)[2]), reported);
    }
    EXPECT_EQ(reported, dropped);
    const auto last_event = text.rfind(" WARN  flood, i: ");
    const auto final_report = text.find("final report\n");
    ASSERT_NE(final_report, std::string::npos);
    EXPECT_LT(last_event, final_report);
}

// A terminal that never takes another byte must not hold the process at shutdown.
TEST(Setup, ReleaseGivesUpOnATerminalThatNeverDrains) {
    test::TempDir dir;
    PipeTerminal terminal;
    Options o = pipe_options(dir, terminal);
    o.terminal_stall_limit = std::chrono::milliseconds(200);
    auto guard = std::make_optional(setup(o).value());
    for (int i = 0; i < kFloodEvents; ++i) warn("tarvo::x", "flood", {{"i", i}});
    info("tarvo", "last event");
    write_stdout("closing text\n");

    auto release = std::async(std::launch::async, [&guard] { guard.reset(); });
    const bool released = release.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(released) << "releasing the guard waited for the terminal";
    // The file does not depend on the terminal: it has everything.
    if (released) {
        std::string file_text;
        for (const auto& entry : std::filesystem::directory_iterator(o.log_dir)) {
            file_text += test::read_file(entry.path());
        }
        EXPECT_EQ(test::count_of(file_text, R"("message":"flood")"), static_cast<std::size_t>(kFloodEvents));
        EXPECT_THAT(file_text, HasSubstr(R"("message":"last event")"));
    }
    // The abandoned writer finishes once the pipe is read, and closes its descriptor.
    terminal.drain();
    release.wait();
    EXPECT_THAT(terminal.text(), HasSubstr("closing text\n"));
}

}  // namespace
}  // namespace tarvo::logger

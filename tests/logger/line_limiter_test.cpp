#include "logger/line_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/log_capture.h"

namespace tarvo::logger {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(CutField, KeepsShortTextAndCutsLongOnACharacterBoundary) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const struct {
        const char* name;
        std::string text;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {"short", "abc", 3, "abc"},
        {"empty", "", 0, ""},
        {"long", "abcdef", 3, "abc… (6 bytes)"},
        // The cut would split the euro sign: it falls before it.
        {"mid_character", "ab" + euro + "cd", 3, "ab… (7 bytes)"},
        {"after_character", "ab" + euro + "cd", 5, "ab" + euro + "… (7 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_field(c.text, c.max), c.expected);
    }
    // The shipped bound: a megabyte becomes a kilobyte and the note of its length.
    EXPECT_EQ(cut_field(std::string(1 << 20, 'x')).size(),
              kOutsideFieldBytes + std::string("… (1048576 bytes)").size());
}

// Each kind and peer has its own gate: once a second, the next one let through says how
// many were held back.
TEST(LineLimiter, OncePerIntervalPerKindAndPeerWithTheCountHeldBack) {
    LineLimiter limiter;
    const TimePoint t0{std::chrono::hours(1)};
    const struct {
        const char* kind;
        const char* peer;
        std::chrono::milliseconds at;
        std::optional<std::uint64_t> expected;
    } steps[] = {
        {"refused", "10.0.0.1", 0ms, 0},
        {"refused", "10.0.0.1", 1ms, std::nullopt},
        {"refused", "10.0.0.1", 999ms, std::nullopt},
        {"refused", "10.0.0.2", 999ms, 0},  // another peer
        {"accept", "10.0.0.1", 999ms, 0},   // another kind
        {"refused", "10.0.0.1", 1000ms, 2},
        {"refused", "10.0.0.1", 1500ms, std::nullopt},
        {"refused", "10.0.0.1", 5000ms, 1},
        {"refused", "10.0.0.1", 6000ms, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << s.kind << " " << s.peer << " at " << s.at.count());
        EXPECT_EQ(limiter.admit(s.kind, s.peer, t0 + s.at), s.expected);
    }
}

// Past its bound of peers the limiter forgets idle gates, and peers it cannot place share
// one gate per kind: a flood from many addresses is still one line a second.
TEST(LineLimiter, ManyPeersShareAGateOnceTheBoundIsReached) {
    LineLimiter limiter(1s, 4);
    const TimePoint t0{std::chrono::hours(1)};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(limiter.admit("refused", std::to_string(i), t0), 0U);
    }
    std::size_t let_through = 0;
    for (int i = 4; i < 1000; ++i) {
        if (limiter.admit("refused", std::to_string(i), t0 + 1ms)) ++let_through;
    }
    EXPECT_EQ(let_through, 1U);
    // A second on, the known gates are idle again and give way to new peers.
    EXPECT_EQ(limiter.admit("refused", "new", t0 + 2s), 0U);
}

TEST(LineLimiter, EmitsTheSuppressedCountOnTheNextLine) {
    test::LogCapture log;
    LineLimiter limiter(200ms);
    for (int i = 0; i < 5; ++i) limiter.warn("peer", "tarvo::test", "Repeated", {{"n", i}});
    std::string text = log.take();
    EXPECT_EQ(test::count_of(text, "Repeated"), 1U) << text;
    EXPECT_EQ(text.find("suppressed"), std::string::npos) << text;
    std::this_thread::sleep_for(250ms);
    limiter.warn("peer", "tarvo::test", "Repeated", {{"n", 5}});
    text = log.take();
    EXPECT_NE(text.find("Repeated, n: 5, suppressed: 4\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarvo::logger

/*
 * Tests the JSON line an ExportEvent is serialised to and the timestamp text inside it. wire_line
 * must write the keys in one fixed order and end with a newline. rfc3339_utc must print only as
 * many fraction digits as the time needs. String fields must be escaped byte for byte as
 * nlohmann's compact dump escapes them. Every event here is built through ExportEvent::make, and
 * the last two tests check that make repairs invalid UTF-8 and cuts over-long text without
 * splitting a character.
 */
#include "export/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "util/strings.h"

namespace tarvo::exports {
namespace {

using Clock = ExportEvent::Clock;
using namespace std::chrono;

// 2025-03-01T13:03:07 UTC
constexpr sys_seconds kBase{seconds{1740834187}};

// Builds one Block event with fixed addresses, ports and texts, so the time is the only thing a
// caller varies; the last argument becomes the detail field, as the expected line shows.
ExportEvent sample(Clock::time_point t) {
    return ExportEvent::make(ExportKind::Block, ExportSeverity::High, t, "203.0.113.9", "10.0.0.5",
                             51514, 22, "TCP", "sshd", "proc=sshd(812)");
}

// The expected text spells out the whole line. A nanosecond time gets nine fraction digits and a
// whole second gets none. Ports are bare numbers, the kind is lower case and the severity is upper
// case.
TEST(ExportEvent, WireLineHasTheKeysInOrder) {
    EXPECT_EQ(wire_line(sample(kBase + nanoseconds{123456789})),
              R"j({"timestamp":"2025-03-01T13:03:07.123456789+00:00","kind":"block",)j"
              R"j("src_ip":"203.0.113.9","dst_ip":"10.0.0.5","src_port":51514,"dst_port":22,)j"
              R"j("protocol":"TCP","process":"sshd","detail":"proc=sshd(812)","severity":"HIGH"})j"
              "\n");
    // Ports 0 and 65535 check both ends of the port range. Non-address destination and protocol
    // texts such as "local" and "PROTO(132)" must pass through unchanged.
    const auto threat =
        ExportEvent::make(ExportKind::Threat, ExportSeverity::Critical, kBase, "198.51.100.7",
                          "local", 0, 65535, "PROTO(132)", "unknown", "SYN_SCAN:SYN scan");
    EXPECT_EQ(wire_line(threat),
              R"j({"timestamp":"2025-03-01T13:03:07+00:00","kind":"threat",)j"
              R"j("src_ip":"198.51.100.7","dst_ip":"local","src_port":0,"dst_port":65535,)j"
              R"j("protocol":"PROTO(132)","process":"unknown","detail":"SYN_SCAN:SYN scan",)j"
              R"j("severity":"CRITICAL"})j"
              "\n");
}

TEST(ExportEvent, KindAndSeverityWords) {
    const struct {
        ExportKind kind;
        ExportSeverity severity;
        const char* kind_word;
        const char* severity_word;
    } cases[] = {
        {ExportKind::Threat, ExportSeverity::Low, "threat", "LOW"},
        {ExportKind::Block, ExportSeverity::Medium, "block", "MEDIUM"},
        {ExportKind::Alert, ExportSeverity::High, "alert", "HIGH"},
        {ExportKind::Alert, ExportSeverity::Critical, "alert", "CRITICAL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind_word);
        const auto e =
            ExportEvent::make(c.kind, c.severity, kBase, "a", "b", 1, 2, "UDP", "p", "d");
        // Parsing the line rather than comparing its text keeps this test about the two words
        // alone, whatever the other fields hold.
        const auto j = nlohmann::json::parse(wire_line(e));
        EXPECT_EQ(j["kind"], c.kind_word);
        EXPECT_EQ(j["severity"], c.severity_word);
    }
}

// The fraction takes the shortest of three, six or nine digits that holds the time exactly, with
// no trailing zeros trimmed inside that group. For example, 120 ms prints .120, 123450 µs prints
// .123450, and 1 ns needs all nine. The epoch, a leap day, a century year with no leap day and 24
// hours added to a year's last day check the calendar part.
TEST(ExportEvent, TimestampDigitsAsNeeded) {
    const struct {
        const char* name;
        Clock::time_point t;
        const char* text;
    } cases[] = {
        {"whole_second", kBase, "2025-03-01T13:03:07+00:00"},
        {"millis", kBase + milliseconds{120}, "2025-03-01T13:03:07.120+00:00"},
        {"one_milli", kBase + milliseconds{1}, "2025-03-01T13:03:07.001+00:00"},
        {"micros", kBase + microseconds{123450}, "2025-03-01T13:03:07.123450+00:00"},
        {"one_micro", kBase + microseconds{1}, "2025-03-01T13:03:07.000001+00:00"},
        {"nanos", kBase + nanoseconds{123456780}, "2025-03-01T13:03:07.123456780+00:00"},
        {"one_nano", kBase + nanoseconds{1}, "2025-03-01T13:03:07.000000001+00:00"},
        {"last_nano", kBase + nanoseconds{999999999}, "2025-03-01T13:03:07.999999999+00:00"},
        {"epoch", Clock::time_point{}, "1970-01-01T00:00:00+00:00"},
        {"leap_day", sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59},
         "2024-02-29T23:59:59+00:00"},
        {"no_leap_2100", sys_days{year{2100} / 3 / 1}, "2100-03-01T00:00:00+00:00"},
        {"new_year", sys_days{year{2026} / 12 / 31} + hours{24}, "2027-01-01T00:00:00+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rfc3339_utc(c.t), c.text);
    }
}

// Our serialiser against nlohmann's compact dump of the same object, byte for byte.
TEST(ExportEvent, StringsEscapedAsJsonWritesThem) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"quote_backslash", R"(a"b\c)"},
        {"short_escapes", "\b\f\n\r\t"},
        {"other_controls", std::string("\x00\x01\x1f", 3)},
        {"delete_kept", "x\x7fy"},
        {"slash_kept", "a/b"},
        {"utf8_kept", "Größe — ✓ 😀"},
        {"markup", "<script>alert('x')</script>"},
        {"empty", ""},
    };
    // Source address, process and detail all get the same text, so an escaping difference in any
    // of the three fields fails the comparison.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = ExportEvent::make(ExportKind::Alert, ExportSeverity::Medium, kBase, c.text,
                                         "10.0.0.1", 1, 2, "TCP", c.text, c.text);
        // ordered_json keeps insertion order, so its compact dump has the same key order as
        // wire_line. The expected bytes for each case, control characters included, are whatever
        // dump writes for them.
        nlohmann::ordered_json j;
        j["timestamp"] = "2025-03-01T13:03:07+00:00";
        j["kind"] = "alert";
        j["src_ip"] = c.text;
        j["dst_ip"] = "10.0.0.1";
        j["src_port"] = 1;
        j["dst_port"] = 2;
        j["protocol"] = "TCP";
        j["process"] = c.text;
        j["detail"] = c.text;
        j["severity"] = "MEDIUM";
        EXPECT_EQ(wire_line(e), j.dump() + "\n");
    }
}

TEST(ExportEvent, InvalidUtf8BecomesReplacementCharacter) {
    // The bytes in this string are not valid UTF-8; they go into the process field only.
    const std::string bad = "ab\xff\xc3(cd";
    const auto e = ExportEvent::make(ExportKind::Alert, ExportSeverity::Medium, kBase, "1.2.3.4",
                                     "5.6.7.8", 1, 2, "TCP", bad, "ok");
    const std::string line = wire_line(e);
    ASSERT_TRUE(is_valid_utf8(line));
    // With exceptions turned off, parse returns a discarded value on bad input instead of
    // throwing, so the assertion below reports the failure.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    // The expected value is to_valid_utf8 applied to the same input, so this checks that the
    // repaired text passes into the line as it is.
    EXPECT_EQ(j["process"], to_valid_utf8(bad));
}

// Texts longer than an event holds are cut whole characters at a time.
TEST(ExportEvent, LongTextCutOnCharacterBoundary) {
    // pad shifts where the three-byte characters start, so the cut point falls at each offset
    // inside a character. The kept text must be a valid UTF-8 prefix of the input between 205 and
    // 207 bytes long, which allows up to two bytes lost to a partial character.
    for (std::size_t pad = 0; pad < 4; ++pad) {
        SCOPED_TRACE(pad);
        std::string detail(pad, 'x');
        while (detail.size() < 400) detail += "€";  // three bytes each
        const auto e = ExportEvent::make(ExportKind::Alert, ExportSeverity::Medium, kBase, "a", "b",
                                         1, 2, "TCP", "p", detail);
        const auto cut = e.detail.view();
        EXPECT_GE(cut.size(), 205U);
        EXPECT_LE(cut.size(), 207U);
        EXPECT_TRUE(is_valid_utf8(cut));
        EXPECT_EQ(detail.substr(0, cut.size()), cut);
    }
}

}  // namespace
}  // namespace tarvo::exports

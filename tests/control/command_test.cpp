/*
 * Tests decode_command against literal request texts, and changes_state's split of commands into
 * read-only and state-changing. It also tests encode on responses built directly or through
 * malformed and failure. Accepted inputs are checked by command_name. Rejected inputs are checked
 * by a piece of the error text, which must never show the JSON library's exception name. The
 * encoder tests compare the whole pretty-printed output, using kWhen as a fixed timestamp.
 */
#include "control/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvo::control {
namespace {

using testing::HasSubstr;

// A fixed time with a 250-microsecond part, so the encoded timestamp shows that six fractional
// digits are kept (".000250").
const auto kWhen = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'765'000'000) +
                   std::chrono::microseconds(250);

// The decoder accepts surrounding whitespace, members in any order, unknown members (even nested
// ones), and null for optional fields. It also accepts the top of each integer range: u64 max for
// duration_secs and u32 max for pid. It does not look at what a sha256 string contains.
TEST(DecodeCommand, AcceptsCommandsWithOptionalAndUnknownMembers) {
    const struct {
        std::string text;
        const char* name;
    } cases[] = {
        {R"({"cmd":"status"})", "status"},
        {" \n\t{\"cmd\": \"status\"}\r\n ", "status"},
        {R"({"cmd":"stats","ignored":[1,{"x":null}]})", "stats"},
        {R"({"ip":"2001:db8::1","cmd":"block_ip","duration_secs":null,"reason":null})", "block_ip"},
        {R"({"cmd":"block_ip","ip":"192.0.2.1","duration_secs":18446744073709551615})", "block_ip"},
        {R"({"cmd":"block_pid","pid":4294967295,"reason":"x"})", "block_pid"},
        {R"({"cmd":"unblock_hash","sha256":"not checked here"})", "unblock_hash"},
        {R"({"cmd":"get_rules"})", "get_rules"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto command = decode_command(c.text);
        ASSERT_TRUE(command.has_value()) << command.error();
        EXPECT_EQ(command_name(*command), c.name);
    }
    // duration_secs 0 decodes as a present zero, not as absent. A missing reason stays nullopt.
    const auto block = decode_command(R"({"cmd":"block_pid","pid":7,"duration_secs":0})");
    const auto& pid = std::get<cmd::BlockPid>(block.value());
    EXPECT_EQ(pid.pid, 7U);
    EXPECT_EQ(pid.duration_secs, std::optional<std::uint64_t>(0));
    EXPECT_EQ(pid.reason, std::nullopt);
    // An IPv4-mapped IPv6 address keeps its mapped form when printed again; it is not turned into
    // dotted IPv4.
    const auto ip = decode_command(R"({"cmd":"unblock_ip","ip":"::ffff:192.0.2.1"})");
    EXPECT_EQ(std::get<cmd::UnblockIp>(ip.value()).ip.to_string(), "::ffff:192.0.2.1");
}

// Each case names only part of the message, so the wording around it may vary. The rejected inputs
// are: empty or trailing input; duplicate keys, both cmd and fields; address text that is not a
// single address (out of range, CIDR, empty); wrong types; integers one past the u64 and u32
// ranges; command names with the wrong case; a top level that is not an object; and nesting deeper
// than the limit.
TEST(DecodeCommand, RejectsWhatIsNoCommand) {
    const struct {
        std::string text;
        const char* error;  // part of the description
    } cases[] = {
        {"", "unexpected end of input"},
        {"   \n", "unexpected end of input"},
        {R"({"cmd":"status"}{"cmd":"status"})", "expected end of input"},
        {R"({"cmd":"status"} x)", "expected end of input"},
        {R"({"cmd":"status")", "unexpected end of input"},
        {R"({"cmd":"status","cmd":"shutdown"})", "duplicate field `cmd`"},
        {R"({"cmd":"block_ip","ip":"192.0.2.1","ip":"192.0.2.2"})", "duplicate field `ip`"},
        {R"({"cmd":"block_ip","ip":"256.1.1.1"})", "invalid IP address syntax"},
        {R"({"cmd":"block_ip","ip":"10.0.0.0/8"})", "invalid IP address syntax"},
        {R"({"cmd":"block_ip","ip":""})", "invalid IP address syntax"},
        {R"({"cmd":"block_ip","ip":7})", "invalid type: integer `7`, expected a string"},
        {R"({"cmd":"block_ip"})", "missing field `ip`"},
        {R"({"cmd":"block_ip","ip":null})", "invalid type: null, expected a string"},
        {R"({"cmd":"block_ip","ip":"192.0.2.1","duration_secs":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"cmd":"block_ip","ip":"192.0.2.1","duration_secs":18446744073709551616})",
         "expected u64"},
        {R"({"cmd":"block_ip","ip":"192.0.2.1","reason":5})", "expected a string"},
        {R"({"cmd":"block_pid","pid":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"cmd":"block_pid","pid":"7"})", "invalid type: string \"7\", expected u32"},
        {R"({"cmd":"block_pid","pid":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"cmd":"block_pid"})", "missing field `pid`"},
        {R"({"cmd":"unblock_executable","path":["/bin/sh"]})",
         "invalid type: sequence, expected a string"},
        {R"({"cmd":"unblock_hash"})", "missing field `sha256`"},
        {R"({})", "missing field `cmd`"},
        {R"({"cmd":"Status"})", "unknown variant `Status`, expected one of `status`, `stats`"},
        {R"({"cmd":5})", "invalid type: integer `5`, expected a command name"},
        {R"(["status"])", "invalid type: sequence, expected a command object"},
        {R"("status")", "invalid type: string \"status\", expected a command object"},
        {R"({"cmd":"status","x":)" + std::string(100, '[') + std::string(100, ']') + "}",
         "nesting deeper than 64 levels"},
    };
    // The last case wraps 100 levels of arrays inside the object, well past the 64 levels the
    // decoder allows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto command = decode_command(c.text);
        ASSERT_FALSE(command.has_value());
        EXPECT_THAT(command.error(), HasSubstr(c.error));
        // Errors reach the client as plain descriptions. None may carry the "json.exception" name
        // that nlohmann's exception messages start with.
        EXPECT_THAT(command.error(), testing::Not(HasSubstr("json.exception")));
    }
}

// The seventeen cases cover every wire name once. Seven return false: status, stats, logs,
// list_blocked, list_blocked_processes, get_rules and fleet. Every block, every unblock,
// reload_config and shutdown return true.
TEST(DecodeCommand, OnlyListingsAndStatusAreReadOnly) {
    const struct {
        const char* text;
        bool changes;
    } cases[] = {
        {R"({"cmd":"status"})", false},
        {R"({"cmd":"stats"})", false},
        {R"({"cmd":"logs"})", false},
        {R"({"cmd":"list_blocked"})", false},
        {R"({"cmd":"list_blocked_processes"})", false},
        {R"({"cmd":"get_rules"})", false},
        {R"({"cmd":"fleet"})", false},
        {R"({"cmd":"block_ip","ip":"192.0.2.1"})", true},
        {R"({"cmd":"unblock_ip","ip":"192.0.2.1"})", true},
        {R"({"cmd":"block_pid","pid":1})", true},
        {R"({"cmd":"block_executable","path":"/x"})", true},
        {R"({"cmd":"block_hash","sha256":"x"})", true},
        {R"({"cmd":"unblock_pid","pid":1})", true},
        {R"({"cmd":"unblock_executable","path":"/x"})", true},
        {R"({"cmd":"unblock_hash","sha256":"x"})", true},
        {R"({"cmd":"reload_config"})", true},
        {R"({"cmd":"shutdown"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // value() throws if decoding failed, so a mistyped case text ends the test with an
        // exception rather than a false comparison.
        EXPECT_EQ(changes_state(decode_command(c.text).value()), c.changes);
    }
}

// Response members come out in a fixed order: success, message, data or live_stats, then
// timestamp. The output uses two-space indents, escapes quotes, writes empty containers as {} and
// [], and ends without a line break.
TEST(EncodeResponse, PrettyPrintsMembersInOrderWithoutTrailingLineBreak) {
    Response with_data;
    with_data.success = true;
    with_data.message = "m \"q\"";
    // data is nlohmann::json, which keeps object keys sorted. So "Beta" comes first, because
    // uppercase sorts before lowercase by byte value, and inside "mid", "a" comes before "b".
    with_data.data = nlohmann::json{{"zeta", 1},
                                    {"alpha", nlohmann::json::array()},
                                    {"Beta", nlohmann::json::object()},
                                    {"mid", {{"b", 2}, {"a", -1}}}};
    with_data.timestamp = kWhen;
    EXPECT_EQ(encode(with_data).value(),
              "{\n"
              "  \"success\": true,\n"
              "  \"message\": \"m \\\"q\\\"\",\n"
              "  \"data\": {\n"
              "    \"Beta\": {},\n"
              "    \"alpha\": [],\n"
              "    \"mid\": {\n"
              "      \"a\": -1,\n"
              "      \"b\": 2\n"
              "    },\n"
              "    \"zeta\": 1\n"
              "  },\n"
              "  \"timestamp\": \"2025-12-06T05:46:40.000250Z\"\n"
              "}");

    // With live_stats set and data absent, no data member is written. Every LiveStats member
    // appears in a fixed order even at its default, and doubles keep their ".0" (0.0).
    Response with_stats;
    with_stats.success = true;
    with_stats.message = "Live stats";
    with_stats.live_stats = stats::LiveStats{};
    with_stats.live_stats->pps = 2.5;
    with_stats.live_stats->recent_threats = {"t1"};
    with_stats.timestamp = kWhen;
    EXPECT_EQ(encode(with_stats).value(),
              "{\n"
              "  \"success\": true,\n"
              "  \"message\": \"Live stats\",\n"
              "  \"live_stats\": {\n"
              "    \"packet_count\": 0,\n"
              "    \"block_count\": 0,\n"
              "    \"alert_count\": 0,\n"
              "    \"pps\": 2.5,\n"
              "    \"avg_pps\": 0.0,\n"
              "    \"runtime_secs\": 0.0,\n"
              "    \"heartbeat\": \"\",\n"
              "    \"top_procs\": [],\n"
              "    \"recent_threats\": [\n"
              "      \"t1\"\n"
              "    ],\n"
              "    \"recent_logs\": [],\n"
              "    \"normal_logs\": [],\n"
              "    \"normal_logging_enabled\": false,\n"
              "    \"normal_sample_divisor\": 0\n"
              "  },\n"
              "  \"timestamp\": \"2025-12-06T05:46:40.000250Z\"\n"
              "}");
}

// malformed puts "Invalid command JSON: " before the decoder's text and adds a newline and a usage
// hint. It sets success to false and writes no data member.
TEST(EncodeResponse, MalformedReplyCarriesTheDecoderErrorAndTheHint) {
    const Response r = malformed("missing field `cmd`", kWhen);
    EXPECT_EQ(
        encode(r).value(),
        "{\n"
        "  \"success\": false,\n"
        "  \"message\": \"Invalid command JSON: missing field `cmd`\\nExpected: {\\\"cmd\\\": "
        "\\\"status\\\"} | {\\\"cmd\\\": \\\"block_ip\\\", \\\"ip\\\": \\\"1.2.3.4\\\"} | ...\",\n"
        "  \"timestamp\": \"2025-12-06T05:46:40.000250Z\"\n"
        "}");
}

// A lone 0xff in the message and a cut-short 0xc3 in a data string are each replaced by the UTF-8
// bytes of U+FFFD, rather than making encode fail.
TEST(EncodeResponse, ReplacesBytesThatAreNotUtf8) {
    Response r = failure(
        "a\xff"
        "b",
        kWhen);
    r.data = nlohmann::json{{"path", "/tmp/\xc3"}};
    const std::string text = encode(r).value();
    EXPECT_THAT(text, HasSubstr("\"message\": \"a\xEF\xBF\xBD"
                                "b\""));
    EXPECT_THAT(text, HasSubstr("\"path\": \"/tmp/\xEF\xBF\xBD\""));
}

}  // namespace
}  // namespace tarvo::control

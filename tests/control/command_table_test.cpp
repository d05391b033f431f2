/*
 * Checks that the command table, the decoder and the request encoder agree with one another and
 * with a list of wire names written out by hand. sample and full_request build, from each table
 * entry, a request with every field filled in. That request goes through decode_command and back
 * out through request_json, and must come back unchanged. Row ties each name to its variant
 * alternative and to its required and optional fields, in table order. Two further tests change
 * one field at a time (removed, null, mistyped or too large) and fix the exact request text for
 * chosen commands, including optional members that are left out.
 */
#include "control/command_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvo::control {
namespace {

using testing::HasSubstr;

// A value of the field's type, the largest one for numbers.
nlohmann::ordered_json sample(const FieldSpec& field) {
    // The switch covers all four FieldType values. For U32 and U64 it returns field.max, so each
    // round trip also shows that the largest allowed value survives decoding and encoding. The
    // nullptr after the switch is reached only if the type holds no listed enumerator.
    switch (field.type) {
        case FieldType::Ip:
            return "2001:db8::7";
        case FieldType::Text:
            return "text of " + std::string(field.name);
        case FieldType::U32:
        case FieldType::U64:
            return field.max;
    }
    return nullptr;
}

// The request the table describes for `entry`, every field given.
nlohmann::ordered_json full_request(const CommandSpec& entry) {
    // ordered_json keeps insertion order, so "cmd" comes first and the fields follow in table
    // order. The round trip compares dump() text, so this order must match the order request_json
    // writes.
    nlohmann::ordered_json request;
    request["cmd"] = std::string(entry.name);
    for (const auto& field : entry.fields) request[std::string(field.name)] = sample(field);
    return request;
}

// Which alternative each wire name must build, written out apart from the table so that a
// name given to the wrong entry is caught.
struct Row {
    // The wire name, the variant index it must decode to (taken from command_index), and the names
    // of the required and optional fields in the order the table lists them.
    const char* name;
    std::size_t alternative;
    std::vector<const char*> required;
    std::vector<const char*> optional;
};

// A function-local static, built on first call. Its size is compared with the table's, so a
// missing or extra entry on either side fails the first test.
const std::vector<Row>& expected_commands() {
    static const std::vector<Row> rows = {
        {"status", command_index<cmd::Status>(), {}, {}},
        {"stats", command_index<cmd::Stats>(), {}, {}},
        {"logs", command_index<cmd::Logs>(), {}, {}},
        {"block_ip", command_index<cmd::BlockIp>(), {"ip"}, {"duration_secs", "reason"}},
        {"unblock_ip", command_index<cmd::UnblockIp>(), {"ip"}, {}},
        {"list_blocked", command_index<cmd::ListBlocked>(), {}, {}},
        {"block_pid", command_index<cmd::BlockPid>(), {"pid"}, {"reason", "duration_secs"}},
        {"block_executable", command_index<cmd::BlockExecutable>(), {"path"}, {"reason"}},
        {"block_hash", command_index<cmd::BlockHash>(), {"sha256"}, {"reason"}},
        {"unblock_pid", command_index<cmd::UnblockPid>(), {"pid"}, {}},
        {"unblock_executable", command_index<cmd::UnblockExecutable>(), {"path"}, {}},
        {"unblock_hash", command_index<cmd::UnblockHash>(), {"sha256"}, {}},
        {"list_blocked_processes", command_index<cmd::ListBlockedProcesses>(), {}, {}},
        {"reload_config", command_index<cmd::ReloadConfig>(), {}, {}},
        {"shutdown", command_index<cmd::Shutdown>(), {}, {}},
        {"get_rules", command_index<cmd::GetRules>(), {}, {}},
        {"fleet", command_index<cmd::Fleet>(), {}, {}},
    };
    return rows;
}

// For each row, the test looks the entry up by name and checks that it is the very element at
// table[alternative], which ties table order to variant order. It then splits the entry's fields
// into required and optional, and runs the full request through the decoder and back.
TEST(CommandTable, EveryNameBuildsItsOwnCommandAndRoundTrips) {
    const auto table = command_table();
    // This is an ASSERT because the loop indexes the table by each row's alternative; it only
    // makes sense when both lists have the same length.
    ASSERT_EQ(expected_commands().size(), table.size());
    std::set<std::string_view> seen;
    for (const auto& row : expected_commands()) {
        SCOPED_TRACE(row.name);
        const CommandSpec* entry = find_command(row.name);
        ASSERT_NE(entry, nullptr);
        // seen gathers the name of each entry found. Its final size equals the table size only if
        // no two rows resolved to entries with the same name.
        seen.insert(entry->name);
        // This is a pointer comparison: find_command must hand back the element stored in the
        // table, not a copy of it.
        EXPECT_EQ(entry, &table[row.alternative]);

        std::vector<std::string> required;
        std::vector<std::string> optional;
        for (const auto& field : entry->fields) {
            (field.required ? required : optional).emplace_back(field.name);
        }
        EXPECT_EQ(required, std::vector<std::string>(row.required.begin(), row.required.end()));
        EXPECT_EQ(optional, std::vector<std::string>(row.optional.begin(), row.optional.end()));

        // Table -> request text -> socket decoder -> the request again, field for field.
        const auto request = full_request(*entry);
        const auto command = decode_command(request.dump());
        ASSERT_TRUE(command.has_value()) << request.dump() << ": " << command.error();
        EXPECT_EQ(command->index(), row.alternative);
        EXPECT_EQ(command_name(*command), row.name);
        EXPECT_EQ(&entry_of(*command), entry);
        // Comparing dump() text checks member order as well as values, which comparing JSON
        // objects would not.
        EXPECT_EQ(request_json(*command).dump(), request.dump());
    }
    EXPECT_EQ(seen.size(), table.size());
}

// Each case starts from a fresh full request and spoils a single field, so the error can only come
// from that field.
TEST(CommandTable, RefusesEachFieldMissingMistypedOrTooLarge) {
    for (const auto& entry : command_table()) {
        for (const auto& field : entry.fields) {
            const std::string name(field.name);
            SCOPED_TRACE(std::string(entry.name) + "." + name);
            auto request = full_request(entry);

            // Without a required field the decode fails with a fixed message. Without an optional
            // field the request still decodes.
            request.erase(name);
            const auto without = decode_command(request.dump());
            EXPECT_EQ(without.has_value(), !field.required);
            if (field.required) {
                EXPECT_EQ(without.error(), "missing field `" + name + "`");
            }

            // For an optional field, null is accepted the same way absence is. For a required
            // field it fails (command_test checks the exact text for ip).
            request[name] = nullptr;
            const auto null = decode_command(request.dump());
            EXPECT_EQ(null.has_value(), !field.required);

            // No field type accepts a boolean, so this case fails for every field in the table.
            request[name] = true;
            const auto mistyped = decode_command(request.dump());
            ASSERT_FALSE(mistyped.has_value());
            EXPECT_THAT(mistyped.error(), HasSubstr("invalid type: boolean `true`"));

            if (field.type == FieldType::U32) {
                // The expected text in the assertion below names 4294967296, which fixes every U32
                // field's max at 4294967295, one below that value.
                request[name] = field.max + 1;
                const auto over = decode_command(request.dump());
                ASSERT_FALSE(over.has_value());
                EXPECT_THAT(over.error(), HasSubstr("invalid value: integer `4294967296`"));
            }
            if (field.type == FieldType::Ip) {
                // A final octet of 300 is above 255, so the address text does not parse.
                request[name] = "192.0.2.300";
                const auto bad = decode_command(request.dump());
                ASSERT_FALSE(bad.has_value());
                EXPECT_EQ(bad.error(), "invalid IP address syntax");
            }
        }
    }
}

// request_json writes the present members only, in the table's field order. That order differs
// between commands: block_ip puts duration_secs before reason, while block_pid puts reason before
// duration_secs.
TEST(CommandTable, RequestsCarryTheValuesGivenAndLeaveOutAbsentOnes) {
    const struct {
        const char* name;
        Command command;
        const char* request;
    } cases[] = {
        {"address only",
         cmd::BlockIp{IpAddr::parse("198.51.100.7").value(), std::nullopt, std::nullopt},
         R"({"cmd":"block_ip","ip":"198.51.100.7"})"},
        {"address, expiry and reason",
         cmd::BlockIp{IpAddr::parse("2001:db8::1").value(), 250, "scan"},
         R"({"cmd":"block_ip","ip":"2001:db8::1","duration_secs":250,"reason":"scan"})"},
        {"pid with zero expiry", cmd::BlockPid{42, std::nullopt, 0},
         R"({"cmd":"block_pid","pid":42,"duration_secs":0})"},
        {"pid with reason", cmd::BlockPid{42, "beacon", 60},
         R"({"cmd":"block_pid","pid":42,"reason":"beacon","duration_secs":60})"},
        {"executable", cmd::BlockExecutable{"/usr/bin/nc", std::nullopt},
         R"({"cmd":"block_executable","path":"/usr/bin/nc"})"},
        {"hash", cmd::UnblockHash{"ab"}, R"({"cmd":"unblock_hash","sha256":"ab"})"},
        {"pid unblock", cmd::UnblockPid{4294967295U}, R"({"cmd":"unblock_pid","pid":4294967295})"},
        {"no fields", cmd::ReloadConfig{}, R"({"cmd":"reload_config"})"},
    };
    // Each case encodes the command, then decodes the expected text and encodes it again. This
    // shows the text is both what the encoder writes and something the decoder accepts unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request_json(c.command).dump(), c.request);
        const auto decoded = decode_command(c.request);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(decoded->index(), c.command.index());
        EXPECT_EQ(request_json(*decoded).dump(), c.request);
    }
    // cases[3] is "pid with reason". Here the decoded struct's members are checked directly, not
    // only through the re-encoded text.
    const auto pid = std::get<cmd::BlockPid>(decode_command(cases[3].request).value());
    EXPECT_EQ(pid.pid, 42U);
    EXPECT_EQ(pid.reason, std::optional<std::string>("beacon"));
    EXPECT_EQ(pid.duration_secs, std::optional<std::uint64_t>(60));
}

}  // namespace
}  // namespace tarvo::control

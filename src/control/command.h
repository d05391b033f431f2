#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "stats/live_stats.h"
#include "util/expected.h"
#include "util/ip.h"

namespace tarvo::control {

namespace cmd {
struct Status {};
struct Stats {};
struct Logs {};
struct BlockIp {
    IpAddr ip;
    std::optional<std::uint64_t> duration_secs;
    std::optional<std::string> reason;
};
struct UnblockIp {
    IpAddr ip;
};
struct ListBlocked {};
struct BlockPid {
    std::uint32_t pid = 0;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> duration_secs;
};
struct BlockExecutable {
    std::string path;
    std::optional<std::string> reason;
};
struct BlockHash {
    std::string sha256;
    std::optional<std::string> reason;
};
struct UnblockPid {
    std::uint32_t pid = 0;
};
struct UnblockExecutable {
    std::string path;
};
struct UnblockHash {
    std::string sha256;
};
struct ListBlockedProcesses {};
struct ReloadConfig {};
struct Shutdown {};
struct GetRules {};
struct Fleet {};
}  // namespace cmd

// One operator command, as the control socket decodes it or the dashboard builds it. Each
// one's wire name and fields are in command_table.h.
using Command =
    std::variant<cmd::Status, cmd::Stats, cmd::Logs, cmd::BlockIp, cmd::UnblockIp, cmd::ListBlocked,
                 cmd::BlockPid, cmd::BlockExecutable, cmd::BlockHash, cmd::UnblockPid,
                 cmd::UnblockExecutable, cmd::UnblockHash, cmd::ListBlockedProcesses,
                 cmd::ReloadConfig, cmd::Shutdown, cmd::GetRules, cmd::Fleet>;

// The "cmd" value naming the command.
std::string_view command_name(const Command& command);

// False for the commands that only read (status, stats, logs and the three listings):
// those anyone may send.
bool changes_state(const Command& command);

// Nesting deeper than this is refused before it is built.
inline constexpr std::size_t kMaxJsonDepth = 64;

// One JSON text, with white space allowed around it, read strictly: a key given twice in one
// object or nesting deeper than kMaxJsonDepth is refused. The error is a one-line
// description of the problem.
Expected<nlohmann::json, std::string> parse_json(std::string_view text);

// Decodes one JSON object, with white space allowed around it. The error is a one-line
// description of the problem: a syntax error, trailing characters, a missing, unknown or
// repeated field, a value of the wrong type or range, or an `ip` that is no address.
Expected<Command, std::string> decode_command(std::string_view text);

// A command's outcome. `data` is a sorted-key object, so its members are written in
// ascending byte order of their names.
struct Response {
    bool success = false;
    std::string message;
    std::optional<nlohmann::json> data;
    std::optional<stats::LiveStats> live_stats;
    std::chrono::system_clock::time_point timestamp;
};

Response failure(std::string message, std::chrono::system_clock::time_point timestamp);

// The reply to a request that is not a command; `error` is decode_command's description.
Response malformed(std::string_view error, std::chrono::system_clock::time_point timestamp);

// The reply text: two-space indentation, members success, message, data, live_stats,
// timestamp (the optional ones left out when absent), no trailing line break. Text that is
// not UTF-8 is written with U+FFFD in its place. An error only when nlohmann refuses.
Expected<std::string, std::string> encode(const Response& response);

}  // namespace tarvo::control

#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::cli {

// A duration for people: "45s", "4m 10s", "2h 5m 0s", "3d 4h 10m".
std::string duration_text(std::uint64_t seconds);

// The daemon's remaining-time texts ("permanent", "expired", "4m 10s remaining",
// "250s remaining") as "never", "expired" or "expires in 4m 10s".
std::string expiry_text(std::string_view remaining);

// Width on a terminal: UTF-8 code points, one column each.
std::size_t display_width(std::string_view text);

// Columns padded to their widest cell, two spaces apart, no trailing blanks.
class Table {
public:
    explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    bool empty() const { return rows_.empty(); }
    std::string render() const;

private:
    std::vector<std::string> header_;
    std::vector<std::vector<std::string>> rows_;
};

// What the operator asked for, which decides how a reply reads.
enum class View {
    Status,
    Stats,
    Logs,
    NormalLogs,
    BlockIp,
    ListBlocked,
    BlockPid,
    BlockExecutable,
    BlockHash,
    ListProcesses,
    Rules,
    Fleet,
    Message,  // only the reply's message
};

// The human form of a successful reply, ending in a line break.
std::string render(View view, const nlohmann::json& reply);

// One security event as a line of fixed-width columns (for following the ring), and the
// header above such lines.
std::string log_line(const nlohmann::json& entry);
std::string log_header();

// The entries of `current` not yet in `previous`: the ring only drops its oldest entries
// and appends new ones, so the longest tail of `previous` that starts `current` is old.
std::vector<nlohmann::json> new_entries(const std::vector<nlohmann::json>& previous,
                                        const std::vector<nlohmann::json>& current);

// The monitor's full screen for one statistics snapshot, cut to `width` x `height`.
std::vector<std::string> monitor_screen(const nlohmann::json& live_stats, std::string_view title,
                                        std::size_t width, std::size_t height);
// The monitor's one line per second when its output is not a terminal.
std::string monitor_line(const nlohmann::json& live_stats, std::string_view time);

}  // namespace tarvo::cli

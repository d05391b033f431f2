/*
 * Turns the daemon's JSON replies into plain text for the command line: labelled blocks, aligned
 * tables and the monitor screen. Lookups go through member, items and count, which turn absent
 * keys, wrong types and negative numbers into null, an empty list or zero, so a reply that lacks
 * fields still renders, with "-" in the affected cells. Table measures every cell in display
 * columns before padding. render picks one formatter per View and otherwise falls back to the
 * reply's message line.
 */
#include "cli/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace tarvo::cli {
namespace {

using nlohmann::json;

// A missing key or a non-object gives a reference to one static null, so calls can be chained
// without checks and the reference never dangles.
const json& member(const json& object, std::string_view key) {
    static const json kNull;
    if (!object.is_object()) return kNull;
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

// Any scalar as a table cell.
std::string cell(const json& value) {
    // Booleans and floats are tested before the general number case: true shows as "yes", 3.14159
    // as "3.1", 42 as "42" and null as "-"; objects and arrays fall through to their JSON text.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
    if (value.is_number_float()) return fmt::format("{:.1f}", value.get<double>());
    if (value.is_number()) return value.dump();
    if (value.is_null()) return "-";
    return value.dump();
}

std::string text(const json& object, std::string_view key) {
    return cell(member(object, key));
}

std::uint64_t count(const json& value) {
    // Negative integers and floats clamp to 0, and floats lose their fraction; anything that is
    // not a number counts as 0. For example, -5 gives 0 and 7.9 gives 7.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(0, value.get<std::int64_t>()));
    }
    if (value.is_number_float()) {
        return static_cast<std::uint64_t>(std::max(0.0, value.get<double>()));
    }
    return 0;
}

const std::vector<json>& items(const json& value) {
    static const std::vector<json> kNone;
    // Any non-array gives a shared empty vector, so a loop over a missing list simply runs no
    // times.
    if (!value.is_array()) return kNone;
    return value.get_ref<const json::array_t&>();
}

std::string endpoint(const json& entry, std::string_view ip, std::string_view port) {
    std::string address = text(entry, ip);
    const auto p = count(member(entry, port));
    if (p == 0) return address;
    // Brackets keep an IPv6 address apart from its port.
    if (address.find(':') != std::string::npos) return fmt::format("[{}]:{}", address, p);
    return fmt::format("{}:{}", address, p);
}

std::string pad(std::string_view s, std::size_t width) {
    std::string out(s);
    // Width is measured in display columns, not bytes, so multi-byte UTF-8 pads correctly; a
    // longer string is returned whole, not cut.
    const std::size_t w = display_width(s);
    if (w < width) out.append(width - w, ' ');
    return out;
}

// The first `width` columns of `s`.
std::string cut(std::string_view s, std::size_t width) {
    // A column is counted at each byte that starts a UTF-8 sequence, and the cut falls at the
    // start of the column after the last one kept, so a character is never split: cut("héllo", 2)
    // returns "hé", three bytes.
    std::size_t columns = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0U) != 0x80U) {
            if (columns == width) return std::string(s.substr(0, i));
            ++columns;
        }
    }
    return std::string(s);
}

std::string rstrip(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Only a string made wholly of decimal digits that fits in 64 bits is accepted; "", "12x" and
    // "-1" all give nullopt.
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

Table log_table(const json& entries) {
    Table table({"TIME", "LEVEL", "PROTO", "SOURCE", "DESTINATION", "PROCESS", "DETAIL"});
    for (const auto& e : items(entries)) {
        table.add({text(e, "time"), text(e, "level"), text(e, "proto"),
                   endpoint(e, "src_ip", "src_port"), endpoint(e, "dst_ip", "dst_port"),
                   text(e, "process"), text(e, "detail")});
    }
    return table;
}

Table process_table(const json& procs) {
    Table table({"PID", "PROCESS", "PACKETS", "BYTES", "BLOCKED", "ALERTED", "DESTINATIONS"});
    for (const auto& p : items(procs)) {
        table.add({text(p, "pid"), text(p, "name"), text(p, "packets"), text(p, "bytes"),
                   text(p, "blocked"), text(p, "alerted"), text(p, "unique_dsts")});
    }
    return table;
}

std::string stats_text(const json& s) {
    std::string out;
    auto line = [&out](std::string_view label, const std::string& value) {
        // Labels are padded to 11 columns; rstrip removes the padding left behind when a value is
        // empty.
        out += rstrip(fmt::format("{:<11}{}", label, value)) + "\n";
    };
    line("packets", text(s, "packet_count"));
    line("packets/s", fmt::format("{} (average {})", text(s, "pps"), text(s, "avg_pps")));
    line("blocked", text(s, "block_count"));
    line("alerts", text(s, "alert_count"));
    line("running", duration_text(count(member(s, "runtime_secs"))));
    line("heartbeat", text(s, "heartbeat"));
    const auto procs = process_table(member(s, "top_procs"));
    out += "\nTop processes\n";
    // The table is rendered only when it has rows; otherwise a placeholder line stands in.
    out += procs.empty() ? "  none yet\n" : procs.render();
    out += "\nRecent threats\n";
    const auto& threats = items(member(s, "recent_threats"));
    if (threats.empty()) out += "  none\n";
    // Threats are printed in reply order, each through cell, so a non-string entry prints as its
    // JSON text.
    for (const auto& t : threats) out += fmt::format("  {}\n", cell(t));
    return out;
}

std::string message_line(const json& reply) {
    return text(reply, "message") + "\n";
}

std::string status_text(const json& reply) {
    const json& d = member(reply, "data");
    std::string out = message_line(reply);
    auto line = [&out](std::string_view label, const std::string& value) {
        out += fmt::format("  {:<19}{}\n", label, value);
    };
    line("uptime", duration_text(count(member(d, "uptime_secs"))));
    line("IP blocks", text(d, "active_ip_blocks"));
    line("PID blocks", text(d, "active_pid_blocks"));
    line("executable blocks", text(d, "active_exe_blocks"));
    line("hash blocks", text(d, "active_hash_blocks"));
    line("policy rules", text(d, "policy_rules"));
    return out;
}

std::string list_blocked_text(const json& reply) {
    Table table({"IP", "EXPIRES", "REASON", "ORIGIN", "RULE"});
    for (const auto& r : items(member(member(reply, "data"), "rules"))) {
        const auto& host = member(r, "origin_host");
        // The origin host is added in parentheses only when it is a string; otherwise the origin
        // stands alone.
        table.add({text(r, "ip"), expiry_text(text(r, "remaining")), text(r, "reason"),
                   host.is_string() ? fmt::format("{} ({})", text(r, "origin"), cell(host))
                                    : text(r, "origin"),
                   text(r, "id")});
    }
    // An empty table prints nothing at all, leaving only the message line.
    return (table.empty() ? std::string() : table.render() + "\n") + message_line(reply);
}

std::string fleet_text(const json& reply) {
    const json& d = member(reply, "data");
    std::string out;
    const auto line = [&out](std::string_view label, const std::string& value) {
        out += fmt::format("  {:<21}{}\n", label, value);
    };
    std::string servers;
    for (const auto& s : items(member(d, "servers"))) {
        servers += (servers.empty() ? "" : ", ") + cell(s);
    }
    line("host", text(d, "host"));
    line("servers", servers);
    const std::string server = text(d, "server");
    // text gives "-" for a missing server, so both that and an empty string leave the state
    // without a " to ..." suffix.
    line("state", text(d, "state") + (server.empty() || server == "-" ? "" : " to " + server));
    line("consumer lag", text(d, "lag"));
    line("decisions published", text(d, "decisions_published"));
    line("decisions applied", text(d, "decisions_applied"));
    line("decisions skipped", text(d, "decisions_skipped"));
    const json& refused = member(d, "decisions_refused");
    // Each of the four refusal counts shows "-" when the reply lacks it.
    line("decisions refused",
         fmt::format("{} exempt, {} invalid, {} failed, {} over max_blocks", text(refused, "exempt"),
                     text(refused, "invalid"), text(refused, "block_failed"), text(refused, "max_blocks")));
    line("events", fmt::format("{} published, {} spooled, {} waiting, {} lost",
                               text(d, "events_published"), text(d, "events_spooled"),
                               text(d, "events_waiting"), text(d, "events_lost")));
    return message_line(reply) + out;
}

std::string list_processes_text(const json& reply) {
    const json& d = member(reply, "data");
    std::string out;
    Table pids({"PID", "PROCESS", "EXPIRES", "KERNEL IPS", "REASON"});
    for (const auto& b : items(member(d, "pid_blocks"))) {
        pids.add({text(b, "pid"), text(b, "name"), expiry_text(text(b, "expires")),
                  text(b, "kernel_ips"), text(b, "reason")});
    }
    Table exes({"EXECUTABLE", "REASON"});
    for (const auto& b : items(member(d, "exe_blocks"))) {
        exes.add({text(b, "path"), text(b, "reason")});
    }
    Table hashes({"SHA-256", "REASON"});
    for (const auto& b : items(member(d, "hash_blocks"))) {
        hashes.add({text(b, "sha256"), text(b, "reason")});
    }
    // Only tables with rows are printed, in the order PIDs, executables, hashes, each followed by
    // a blank line.
    for (const auto* t : {&pids, &exes, &hashes}) {
        if (!t->empty()) out += t->render() + "\n";
    }
    return out + message_line(reply);
}

std::string rules_text(const json& reply) {
    Table table({"ID", "NAME", "ACTION", "ENABLED"});
    for (const auto& r : items(member(member(reply, "data"), "rules"))) {
        table.add({text(r, "id"), text(r, "name"), text(r, "action"), text(r, "enabled")});
    }
    return (table.empty() ? std::string() : table.render() + "\n") + message_line(reply);
}

std::string logs_text(const json& reply, bool normal) {
    const json& s = member(reply, "live_stats");
    const auto table = log_table(member(s, normal ? "normal_logs" : "recent_logs"));
    if (!table.empty()) return table.render();
    // get<bool> below would throw on a value that is not a boolean, so a missing or non-boolean
    // flag is answered first with the plain message.
    if (normal && !member(s, "normal_logging_enabled").is_boolean()) return "no entries\n";
    if (normal && !member(s, "normal_logging_enabled").get<bool>()) {
        return "no entries (normal-traffic logging is off)\n";
    }
    return normal ? "no entries\n" : "no security events yet\n";
}

std::string block_pid_text(const json& reply) {
    const json& d = member(reply, "data");
    // A duration of 0, or a missing one, means the block is permanent.
    const auto ttl = count(member(d, "duration_secs"));
    return message_line(reply) +
           fmt::format("  reason: {}, {}\n", text(d, "reason"),
                       ttl == 0 ? std::string("permanent") : "expires in " + duration_text(ttl));
}

}  // namespace

// The units shown grow with the value, and from one day up the seconds are dropped: 45 gives
// "45s", 3725 gives "1h 2m 5s" and 90061 gives "1d 1h 1m".
std::string duration_text(std::uint64_t seconds) {
    const auto d = seconds / 86400;
    const auto h = seconds % 86400 / 3600;
    const auto m = seconds % 3600 / 60;
    const auto s = seconds % 60;
    if (seconds < 60) return fmt::format("{}s", s);
    if (seconds < 3600) return fmt::format("{}m {}s", m, s);
    if (seconds < 86400) return fmt::format("{}h {}m {}s", h, m, s);
    return fmt::format("{}d {}h {}m", d, h, m);
}

// Expects "permanent" or "<left> remaining", and any other text passes through unchanged: "300s
// remaining" becomes "expires in 5m 0s", "0s remaining" becomes "expired", and "2h remaining"
// becomes "expires in 2h".
std::string expiry_text(std::string_view remaining) {
    if (remaining == "permanent") return "never";
    constexpr std::string_view kSuffix = " remaining";
    if (!remaining.ends_with(kSuffix)) return std::string(remaining);
    const auto left = remaining.substr(0, remaining.size() - kSuffix.size());
    // A bare count of seconds reads better split into minutes and hours.
    if (left.ends_with('s') && left.find(' ') == std::string_view::npos) {
        // A left part such as "xs" that is not a number falls through to the generic form below.
        if (const auto secs = parse_u64(left.substr(0, left.size() - 1))) {
            if (*secs == 0) return "expired";
            return "expires in " + duration_text(*secs);
        }
    }
    return fmt::format("expires in {}", left);
}

std::size_t display_width(std::string_view text) {
    // Every byte that is not a UTF-8 continuation byte (10xxxxxx) counts as one column; wide
    // characters and combining marks get no special treatment.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
    }));
}

std::string Table::render() const {
    // The header fixes the number of columns: extra cells in a row are ignored and missing ones
    // are padded as empty.
    std::vector<std::size_t> widths(header_.size(), 0);
    const auto measure = [&widths](const std::vector<std::string>& row) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], display_width(row[i]));
        }
    };
    measure(header_);
    for (const auto& r : rows_) measure(r);
    std::string out;
    const auto emit = [&](const std::vector<std::string>& row) {
        std::string line;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            // Columns are separated by two spaces, and rstrip drops the padding of the last
            // column.
            if (i > 0) line += "  ";
            line += pad(i < row.size() ? row[i] : std::string(), widths[i]);
        }
        out += rstrip(std::move(line)) + "\n";
    };
    emit(header_);
    for (const auto& r : rows_) emit(r);
    return out;
}

std::string render(View view, const json& reply) {
    switch (view) {
        case View::Status:
            return status_text(reply);
        case View::Stats:
            return stats_text(member(reply, "live_stats"));
        case View::Logs:
            return logs_text(reply, false);
        case View::NormalLogs:
            return logs_text(reply, true);
        case View::ListBlocked:
            return list_blocked_text(reply);
        case View::BlockPid:
            return block_pid_text(reply);
        case View::BlockExecutable:
        case View::BlockHash: {
            const auto& note = member(member(reply, "data"), "note");
            // Executable and hash blocks add an indented note line only when data.note is a
            // string.
            return message_line(reply) + (note.is_string() ? "  " + cell(note) + "\n" : "");
        }
        case View::ListProcesses:
            return list_processes_text(reply);
        case View::Rules:
            return rules_text(reply);
        case View::Fleet:
            return fleet_text(reply);
        // BlockIp and Message have no formatter of their own and fall through to the message line
        // alone.
        case View::BlockIp:
        case View::Message:
            break;
    }
    return message_line(reply);
}

std::string log_header() {
    return rstrip(fmt::format("{:<12}  {:<6}  {:<5}  {:<21}  {:<21}  {:<16}  {}", "TIME", "LEVEL",
                              "PROTO", "SOURCE", "DESTINATION", "PROCESS", "DETAIL")) +
           "\n";
}

std::string log_line(const json& e) {
    // Fields are padded but never cut, so a longer value pushes the rest of the line to the right.
    return rstrip(pad(text(e, "time"), 12) + "  " + pad(text(e, "level"), 6) + "  " +
                  pad(text(e, "proto"), 5) + "  " + pad(endpoint(e, "src_ip", "src_port"), 21) +
                  "  " + pad(endpoint(e, "dst_ip", "dst_port"), 21) + "  " +
                  pad(text(e, "process"), 16) + "  " + text(e, "detail")) +
           "\n";
}

std::vector<json> new_entries(const std::vector<json>& previous, const std::vector<json>& current) {
    // Finds the longest tail of previous that equals the head of current and returns what follows
    // it: previous [a,b,c] and current [b,c,d] match at k=2 and give [d]. An identical list gives
    // nothing, and no overlap at all gives the whole of current.
    for (std::size_t k = std::min(previous.size(), current.size()); k > 0; --k) {
        if (std::equal(previous.end() - static_cast<std::ptrdiff_t>(k), previous.end(),
                       current.begin())) {
            return {current.begin() + static_cast<std::ptrdiff_t>(k), current.end()};
        }
    }
    return current;
}

// Builds at most `height` lines, each cut to `width` display columns.
std::vector<std::string> monitor_screen(const json& s, std::string_view title, std::size_t width,
                                        std::size_t height) {
    std::vector<std::string> lines;
    lines.emplace_back(title);
    lines.emplace_back();
    const auto row = [&lines](std::string_view l1, const std::string& v1, std::string_view l2,
                              const std::string& v2) {
        lines.push_back(rstrip(fmt::format("{:<11}{:<18}{:<11}{}", l1, v1, l2, v2)));
    };
    row("Packets", text(s, "packet_count"), "Rate",
        fmt::format("{} pkt/s (average {})", text(s, "pps"), text(s, "avg_pps")));
    row("Blocked", text(s, "block_count"), "Alerts", text(s, "alert_count"));
    row("Running", duration_text(count(member(s, "runtime_secs"))), "Heartbeat",
        fmt::format("[{}]", pad(text(s, "heartbeat"), 30)));
    lines.emplace_back();

    const auto& threats = items(member(s, "recent_threats"));
    // Threats get the bottom of the screen, up to five of the newest; processes the middle.
    const std::size_t threat_rows = std::min<std::size_t>(threats.size(), 5);
    // Rows kept outside the process table: the six lines so far, the two titles and the blank line
    // between the sections, and at least one threat row. With five threats, reserved is 14, so a
    // height of 24 leaves 10 process rows.
    const std::size_t reserved = lines.size() + 3 + std::max<std::size_t>(threat_rows, 1);
    const std::size_t proc_rows = height > reserved ? height - reserved : 0;

    lines.emplace_back("Top processes");
    const auto& procs = items(member(s, "top_procs"));
    Table table({"PID", "PROCESS", "PACKETS", "BYTES", "BLOCKED", "ALERTED", "DESTINATIONS"});
    // i + 1 < proc_rows keeps one row for the table header, so 10 process rows show 9 processes.
    for (std::size_t i = 0; i < procs.size() && i + 1 < proc_rows; ++i) {
        const auto& p = procs[i];
        table.add({text(p, "pid"), text(p, "name"), text(p, "packets"), text(p, "bytes"),
                   text(p, "blocked"), text(p, "alerted"), text(p, "unique_dsts")});
    }
    if (procs.empty()) {
        lines.emplace_back("  none yet");
    } else {
        const std::string rendered = table.render();
        std::size_t from = 0;
        // Splits the rendered table at each newline and indents every line by two; the final
        // newline ends the loop with nothing left over.
        for (auto nl = rendered.find('\n'); nl != std::string::npos;
             nl = rendered.find('\n', from)) {
            lines.push_back("  " + rendered.substr(from, nl - from));
            from = nl + 1;
        }
    }
    lines.emplace_back();
    lines.emplace_back("Recent threats");
    if (threats.empty()) lines.emplace_back("  none");
    // Starts threat_rows entries before the end, so only the last ones in the list are shown.
    for (std::size_t i = threats.size() - threat_rows; i < threats.size(); ++i) {
        lines.push_back("  " + cell(threats[i]));
    }
    // Truncating after everything is added drops threat rows first when the screen is short, then
    // each line is cut to the width.
    if (lines.size() > height) lines.resize(height);
    for (auto& l : lines) l = cut(l, width);
    return lines;
}

// One line per sample, with every figure from the stats object and the time supplied by the
// caller.
std::string monitor_line(const json& s, std::string_view time) {
    return fmt::format("{} packets={} pps={} avg_pps={} blocked={} alerts={} heartbeat={}\n", time,
                       text(s, "packet_count"), text(s, "pps"), text(s, "avg_pps"),
                       text(s, "block_count"), text(s, "alert_count"), text(s, "heartbeat"));
}

}  // namespace tarvo::cli

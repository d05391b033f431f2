// The built tarvo-cli against a fake control socket: what it sends, what it prints, how it
// exits, and its two long-running views.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli/fake_daemon.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// A 64-character hex digest passed verbatim to block-hash and unblock-hash; the wire cases expect
// it back unchanged in the "sha256" field, and the CLI sends it without changing its case or
// length.
constexpr const char* kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A reply laid out as the daemon writes it.
std::string reply(bool success, const std::string& message,
                  std::optional<ordered_json> data = std::nullopt,
                  std::optional<ordered_json> live_stats = std::nullopt) {
    // ordered_json keeps keys in insertion order, so the dump always lists success, message, the
    // optional data and live_stats, then timestamp; the --json cases compare the CLI's output byte
    // for byte against this string, so both the order and the two-space indent of dump(2) matter.
    ordered_json r;
    r["success"] = success;
    r["message"] = message;
    // Absent data and live_stats are left out of the object rather than written as null, which is
    // how ok_reply and the refusal replies come out.
    if (data) r["data"] = *data;
    if (live_stats) r["live_stats"] = *live_stats;
    // A fixed timestamp makes every reply built from the same arguments identical, so the human
    // and --json runs of a case can share one expected string.
    r["timestamp"] = "2026-12-12T20:40:00.123456789Z";
    return r.dump(2);
}

// One row of a log ring. The logs_table case shows how the CLI renders it: a port of 0 drops the
// ":port" from the address, and an empty process leaves that column blank.
ordered_json entry(const char* time, const char* level, const char* src, int sport, const char* dst,
                   int dport, const char* proto, const char* process, const char* detail) {
    return {{"time", time},   {"level", level},     {"src_ip", src},
            {"dst_ip", dst},  {"src_port", sport},  {"dst_port", dport},
            {"proto", proto}, {"process", process}, {"detail", detail}};
}

// Every figure except the packet count is fixed, so rendered views can be checked exactly:
// runtime_secs 3725.4 shows as "1h 2m 5s" (3600 + 2×60 + 5 = 3725), pps 120.5 as "120.5" and
// avg_pps 98.25 as "98.2".
ordered_json live_stats(std::uint64_t packets, ordered_json recent_logs = ordered_json::array()) {
    ordered_json s;
    s["packet_count"] = packets;
    s["block_count"] = 3;
    s["alert_count"] = 2;
    s["pps"] = 120.5;
    s["avg_pps"] = 98.25;
    s["runtime_secs"] = 3725.4;
    s["heartbeat"] = "__.-^|";
    // One process row; the stats table shows packets, bytes, blocked, alerted and unique_dsts
    // (under DESTINATIONS), while protocol_cnt appears nowhere in the expected output.
    s["top_procs"] = ordered_json::array({{{"pid", 4242},
                                           {"name", "curl"},
                                           {"packets", 900},
                                           {"bytes", 81000},
                                           {"blocked", 0},
                                           {"alerted", 1},
                                           {"unique_dsts", 3},
                                           {"protocol_cnt", 1}}});
    // Printed indented under "Recent threats" by stats, and found by its "SYN_SCAN" part on the
    // monitor screen.
    s["recent_threats"] = ordered_json::array({"[HIGH] SYN_SCAN | src=203.0.113.9 | 40 ports"});
    // recent_logs is the ring `logs` prints; normal_logs stays empty and normal_logging_enabled
    // false, which is why `logs normal` answers with the "normal-traffic logging is off" line
    // instead of a table.
    s["recent_logs"] = std::move(recent_logs);
    s["normal_logs"] = ordered_json::array();
    s["normal_logging_enabled"] = false;
    s["normal_sample_divisor"] = 1;
    return s;
}

// The smallest successful reply, for tests that check only the request sent or the exit status.
std::string ok_reply() {
    return reply(true, "done");
}

// tarvo-cli as a child, its output in the directory's stdout.txt and stderr.txt.
struct CliRun {
    // Arguments after the --socket option that start adds.
    std::vector<std::string> args;
    // Extra "NAME=value" entries appended after the two defaults start_raw sets.
    std::vector<std::string> env = {};
    // The child's working directory; block-exe and unblock-exe resolve relative paths against it.
    std::filesystem::path working_dir = {};
    // When set, the child runs as this user id, which needs the test itself to run as root.
    std::optional<uid_t> uid = std::nullopt;
};

// Launches tarvo-cli against the socket path inside a TempDir. It keeps only a reference to the
// TempDir, so a Cli must not outlive the directory it was built on.
class Cli {
public:
    explicit Cli(const TempDir& dir) : dir_(dir) {}

    // The one path both the FakeDaemon binds and the CLI is pointed at, so a test's daemon and
    // client always meet.
    std::filesystem::path socket() const { return dir_ / "tarvo.sock"; }

    // Runs tarvo-cli with --socket pointing into the directory.
    std::unique_ptr<Process> start(CliRun run) const {
        // The binary and --socket come first, so every run through start targets the test's own
        // socket whatever the environment says.
        std::vector<std::string> argv = {TARVO_CLI_BINARY, "--socket", socket().string()};
        argv.insert(argv.end(), run.args.begin(), run.args.end());
        return start_raw(std::move(argv), std::move(run));
    }
    // Takes argv exactly as given; TakesTheSocketFromTheEnvironment uses it to leave out --socket.
    std::unique_ptr<Process> start_raw(std::vector<std::string> argv, CliRun run) const {
        // Each run gets its own numbered output directory (run0, run1, …), so successive runs in
        // one test never share stdout.txt or stderr.txt; runs_ is mutable so a const Cli can
        // count.
        const auto out = dir_ / ("run" + std::to_string(runs_++));
        std::filesystem::create_directories(out);
        // Opening the run directory to all users lets a child started as uid 65534 in
        // SocketFileModeDecidesForOtherUsers write its output files there.
        std::filesystem::permissions(out, std::filesystem::perms::all);
        // run.env entries follow these two defaults; TakesTheSocketFromTheEnvironment passes
        // "TARVO_SOCKET=<path>" this way.
        std::vector<std::string> env = {"TARVO_SOCKET", "TERM=dumb"};
        env.insert(env.end(), run.env.begin(), run.env.end());
        return std::make_unique<Process>(Process::Options{
            std::move(argv), environment_with(env), out, run.working_dir, run.uid, {}});
    }

    // The exit status wait_exit reported within 20 s, plus everything the child wrote to its two
    // streams.
    struct Result {
        std::optional<int> status;
        std::string out;
        std::string err;
    };
    // Starts the child, waits up to 20 s for it to exit, then reads both output files.
    Result run(CliRun run) const {
        auto p = start(std::move(run));
        const auto status = p->wait_exit(20s);
        return {status, p->out(), p->err()};
    }

private:
    const TempDir& dir_;
    mutable int runs_ = 0;
};

// Each case runs the CLI once, and the daemon must record exactly one new request equal to the
// expected bytes. Comparing whole strings pins key order and left-out fields: "--duration 0" sends
// no duration_secs at all, and block-pid puts reason before duration_secs even though --ttl came
// first.
TEST(CliWire, SendsEachSubcommandAsOneCommand) {
    struct Case {
        std::vector<std::string> args;
        std::string request;  // exact bytes on the wire; {cwd} is the working directory
    };
    // 4294967295 (2^32 − 1) is the largest pid accepted; CliExit shows 4294967296 refused. --json
    // is accepted before or after the subcommand and never reaches the wire.
    const Case cases[] = {
        {{"status"}, R"({"cmd":"status"})"},
        {{"stats"}, R"({"cmd":"stats"})"},
        {{"logs"}, R"({"cmd":"logs"})"},
        {{"logs", "normal"}, R"({"cmd":"logs"})"},
        {{"block-ip", "198.51.100.7"}, R"({"cmd":"block_ip","ip":"198.51.100.7"})"},
        {{"block-ip", "2001:db8::1", "--duration", "250", "--reason", "port scan"},
         R"({"cmd":"block_ip","ip":"2001:db8::1","duration_secs":250,"reason":"port scan"})"},
        {{"block-ip", "198.51.100.7", "--duration", "0"},
         R"({"cmd":"block_ip","ip":"198.51.100.7"})"},
        {{"unblock-ip", "198.51.100.7"}, R"({"cmd":"unblock_ip","ip":"198.51.100.7"})"},
        {{"list-blocked"}, R"({"cmd":"list_blocked"})"},
        {{"block-pid", "4242", "--ttl", "60", "--reason", "beacon"},
         R"({"cmd":"block_pid","pid":4242,"reason":"beacon","duration_secs":60})"},
        {{"block-pid", "4294967295"}, R"({"cmd":"block_pid","pid":4294967295})"},
        {{"unblock-pid", "4242"}, R"({"cmd":"unblock_pid","pid":4242})"},
        {{"block-exe", "/usr/bin/nc", "--reason", "tool"},
         R"({"cmd":"block_executable","path":"/usr/bin/nc","reason":"tool"})"},
        // The daemon resolves paths from its own directory, so a relative path is made
        // absolute where the operator typed it.
        {{"block-exe", "bin/../bin/nc"}, R"({"cmd":"block_executable","path":"{cwd}/bin/nc"})"},
        {{"unblock-exe", "nc"}, R"({"cmd":"unblock_executable","path":"{cwd}/nc"})"},
        {{"block-hash", kHash, "--reason", "sample"},
         std::string(R"({"cmd":"block_hash","sha256":")") + kHash + R"(","reason":"sample"})"},
        {{"unblock-hash", kHash},
         std::string(R"({"cmd":"unblock_hash","sha256":")") + kHash + "\"}"},
        {{"list-processes"}, R"({"cmd":"list_blocked_processes"})"},
        {{"reload"}, R"({"cmd":"reload_config"})"},
        {{"rules"}, R"({"cmd":"get_rules"})"},
        {{"fleet"}, R"({"cmd":"fleet"})"},
        {{"shutdown"}, R"({"cmd":"shutdown"})"},
        {{"--json", "status"}, R"({"cmd":"status"})"},
        {{"status", "--json"}, R"({"cmd":"status"})"},
    };
    TempDir dir;
    Cli cli(dir);
    // The daemon answers every request with the same short success reply; only the recorded
    // requests are checked.
    FakeDaemon daemon(cli.socket(), [](const std::string&) { return FakeReply::of(ok_reply()); });
    // The daemon's request list grows across runs, so the expected count rises by one per case.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        std::string args;
        for (const auto& a : c.args) args += a + " ";
        SCOPED_TRACE(args);
        // Running in dir makes {cwd} equal dir.path(): "bin/../bin/nc" must arrive as
        // "<dir>/bin/nc", resolved lexically where the operator typed it.
        const auto r = cli.run({c.args, {}, dir.path()});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string expected = c.request;
        // Only the first "{cwd}" is replaced; no case holds more than one.
        if (const auto at = expected.find("{cwd}"); at != std::string::npos) {
            expected.replace(at, 5, dir.path().string());
        }
        const auto requests = daemon.requests();
        // ASSERT stops the loop if a run sent no request or more than one, so back() is never
        // compared against another case's request.
        ASSERT_EQ(requests.size(), ++sent);
        EXPECT_EQ(requests.back(), expected);
    }
}

TEST(CliWire, TakesTheSocketFromTheEnvironment) {
    TempDir dir;
    Cli cli(dir);
    FakeDaemon daemon(cli.socket(), [](const std::string&) { return FakeReply::of(ok_reply()); });
    // No --socket in argv: the child can reach the fake daemon only through the TARVO_SOCKET value
    // passed as an extra environment entry.
    auto p = cli.start_raw({TARVO_CLI_BINARY, "status"},
                           {{}, {"TARVO_SOCKET=" + cli.socket().string()}});
    EXPECT_EQ(p->wait_exit(20s), 0) << p->err();
    // Exactly one request, so the environment path was used once and nothing was retried.
    EXPECT_EQ(daemon.requests(), std::vector<std::string>{R"({"cmd":"status"})"});
}

// Each case is rendered twice from the same reply: once for people, checked against exact text,
// and once with --json, checked against the reply itself.
TEST(CliOutput, RendersRepliesForPeople) {
    // Three rules cover a permanent block, a timed fleet block and an expired one; the table turns
    // "permanent" into "never", "4m 10s remaining" into "expires in 4m 10s", and origin "Fleet"
    // with origin_host "web2" into "Fleet (web2)".
    const ordered_json blocked = {{"count", 3},
                                  {"rules",
                                   {{{"id", "tarvo-198.51.100.7"},
                                     {"ip", "198.51.100.7"},
                                     {"origin", "Manual"},
                                     {"permanent", true},
                                     {"reason", "manual"},
                                     {"remaining", "permanent"}},
                                    {{"id", "tarvo-2001:db8::5-1765571000"},
                                     {"ip", "2001:db8::5"},
                                     {"origin", "Fleet"},
                                     {"origin_host", "web2"},
                                     {"permanent", false},
                                     {"reason", "SYN scan"},
                                     {"remaining", "4m 10s remaining"}},
                                    {{"id", "tarvo-203.0.113.9-1765570000"},
                                     {"ip", "203.0.113.9"},
                                     {"origin", "Manual"},
                                     {"permanent", false},
                                     {"reason", "manual"},
                                     {"remaining", "expired"}}}}};
    // With hash_blocks empty, only the PID and EXECUTABLE tables print; "250s remaining" becomes
    // "expires in 4m 10s" (250 = 4×60 + 10) and "permanent" becomes "never".
    const ordered_json processes = {{"exe_blocks", {{{"path", "/usr/bin/nc"}, {"reason", "tool"}}}},
                                    {"hash_blocks", ordered_json::array()},
                                    {"pid_blocks",
                                     {{{"expires", "250s remaining"},
                                       {"kernel_ips", 2},
                                       {"name", "curl"},
                                       {"pid", 4242},
                                       {"reason", "beacon"}},
                                      {{"expires", "permanent"},
                                       {"kernel_ips", 0},
                                       {"name", "pid:77"},
                                       {"pid", 77},
                                       {"reason", "manual"}}}}};
    // Enabled true and false print as "yes" and "no" in the ENABLED column.
    const ordered_json rules = {
        {"count", 2},
        {"rules",
         {{{"action", "Block"}, {"enabled", true}, {"id", "r1"}, {"name", "No telnet"}},
          {{"action", "Alert"}, {"enabled", false}, {"id", "rule-22"}, {"name", "SSH out"}}}}};
    // uptime_secs 3725 prints as "1h 2m 5s" on its own line, while the message's "01h 02m 05s" is
    // printed unchanged as the heading.
    const ordered_json status = {{"active_exe_blocks", 1}, {"active_hash_blocks", 0},
                                 {"active_ip_blocks", 3},  {"active_pid_blocks", 2},
                                 {"policy_rules", 12},     {"status", "running"},
                                 {"uptime_secs", 3725}};
    // The second entry has both ports 0 and an empty process, to check how the table renders
    // those.
    const ordered_json logs = ordered_json::array(
        {entry("20:39:58.120", "block", "192.0.2.10", 51000, "198.51.100.7", 23, "TCP", "telnet",
               "rule r1"),
         entry("20:39:59.004", "alert", "2001:db8::1", 0, "2001:db8::2", 0, "ICMPv6", "", "ping")});

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string reply;
        std::string out;
    };
    // The four refusal counters print in the order exempt, invalid, block_failed (as "failed"),
    // max_blocks; the state line joins state with the current server, and servers are joined with
    // ", ".
    const ordered_json fleet = {
        {"connected", true}, {"decisions_applied", 7}, {"decisions_lost", 0},
        {"decisions_published", 3}, {"decisions_refused", {{"block_failed", 0}, {"exempt", 1}, {"invalid", 2}, {"max_blocks", 9}}},
        {"decisions_skipped", 4}, {"events_lost", 0}, {"events_published", 120}, {"events_spooled", 5},
        {"events_waiting", 6}, {"host", "web1"}, {"lag", 0}, {"reconnects", 1},
        {"server", "nats://10.0.0.6:4222"}, {"servers", {"nats://10.0.0.5:4222", "nats://10.0.0.6:4222"}},
        {"state", "connected"}};
    const Case cases[] = {
        {"fleet",
         {"fleet"},
         reply(true, "Fleet connected as web1", fleet),
         "Fleet connected as web1\n"
         "  host                 web1\n"
         "  servers              nats://10.0.0.5:4222, nats://10.0.0.6:4222\n"
         "  state                connected to nats://10.0.0.6:4222\n"
         "  consumer lag         0\n"
         "  decisions published  3\n"
         "  decisions applied    7\n"
         "  decisions skipped    4\n"
         "  decisions refused    1 exempt, 2 invalid, 0 failed, 9 over max_blocks\n"
         "  events               120 published, 5 spooled, 6 waiting, 0 lost\n"},
        {"list_blocked_table",
         {"list-blocked"},
         reply(true, "3 active IP block(s)", blocked),
         "IP            EXPIRES            REASON    ORIGIN        RULE\n"
         "198.51.100.7  never              manual    Manual        tarvo-198.51.100.7\n"
         "2001:db8::5   expires in 4m 10s  SYN scan  Fleet (web2)  tarvo-2001:db8::5-1765571000\n"
         "203.0.113.9   expired            manual    Manual        tarvo-203.0.113.9-1765570000\n"
         "\n3 active IP block(s)\n"},
        {"list_blocked_empty",
         {"list-blocked"},
         reply(true, "0 active IP block(s)",
               ordered_json{{"count", 0}, {"rules", ordered_json::array()}}),
         "0 active IP block(s)\n"},
        {"list_processes_tables",
         {"list-processes"},
         reply(true, "2 PID block(s), 1 exe block(s), 0 hash block(s)", processes),
         "PID   PROCESS  EXPIRES            KERNEL IPS  REASON\n"
         "4242  curl     expires in 4m 10s  2           beacon\n"
         "77    pid:77   never              0           manual\n"
         "\n"
         "EXECUTABLE   REASON\n"
         "/usr/bin/nc  tool\n"
         "\n2 PID block(s), 1 exe block(s), 0 hash block(s)\n"},
        {"rules_table",
         {"rules"},
         reply(true, "2 policy rules", rules),
         "ID       NAME       ACTION  ENABLED\n"
         "r1       No telnet  Block   yes\n"
         "rule-22  SSH out    Alert   no\n"
         "\n2 policy rules\n"},
        {"status_summary",
         {"status"},
         reply(true, "TARVO running — up 01h 02m 05s", status),
         "TARVO running — up 01h 02m 05s\n"
         "  uptime             1h 2m 5s\n"
         "  IP blocks          3\n"
         "  PID blocks         2\n"
         "  executable blocks  1\n"
         "  hash blocks        0\n"
         "  policy rules       12\n"},
        {"logs_table",
         {"logs"},
         reply(true, "Live logs", std::nullopt, live_stats(5, logs)),
         "TIME          LEVEL  PROTO   SOURCE            DESTINATION      PROCESS  DETAIL\n"
         "20:39:58.120  block  TCP     192.0.2.10:51000  198.51.100.7:23  telnet   rule r1\n"
         "20:39:59.004  alert  ICMPv6  2001:db8::1       2001:db8::2               ping\n"},
        {"normal_logs_off",
         {"logs", "normal"},
         reply(true, "Live logs", std::nullopt, live_stats(5, logs)),
         "no entries (normal-traffic logging is off)\n"},
        {"block_ip_expiry",
         {"block-ip", "198.51.100.7", "--duration", "250"},
         reply(true, "198.51.100.7 blocked (rule: tarvo-198.51.100.7-1765571000)",
               ordered_json{{"ip", "198.51.100.7"}, {"rule_id", "tarvo-198.51.100.7-1765571000"}}),
         "198.51.100.7 blocked (rule: tarvo-198.51.100.7-1765571000)\n  expires in 4m 10s\n"},
        {"block_pid_ttl",
         {"block-pid", "4242", "--ttl", "7200"},
         reply(true, "PID 4242 blocked",
               ordered_json{{"duration_secs", 7200},
                            {"newly_blocked", true},
                            {"pid", 4242},
                            {"reason", "manual"}}),
         "PID 4242 blocked\n  reason: manual, expires in 2h 0m 0s\n"},
        {"stats_block",
         {"stats"},
         reply(true, "Live stats", std::nullopt, live_stats(123456)),
         "packets    123456\n"
         "packets/s  120.5 (average 98.2)\n"
         "blocked    3\n"
         "alerts     2\n"
         "running    1h 2m 5s\n"
         "heartbeat  __.-^|\n"
         "\nTop processes\n"
         "PID   PROCESS  PACKETS  BYTES  BLOCKED  ALERTED  DESTINATIONS\n"
         "4242  curl     900      81000  0        1        3\n"
         "\nRecent threats\n"
         "  [HIGH] SYN_SCAN | src=203.0.113.9 | 40 ports\n"},
    };
    TempDir dir;
    Cli cli(dir);
    std::string current;
    // The handler reads current by reference, so one daemon serves every case and each case only
    // swaps the reply it hands out.
    FakeDaemon daemon(cli.socket(),
                      [&current](const std::string&) { return FakeReply::of(current); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = c.reply;
        const auto human = cli.run({c.args});
        EXPECT_EQ(human.status, 0) << human.err;
        EXPECT_EQ(human.out, c.out);
        // --json hands scripts the reply byte for byte.
        auto args = c.args;
        args.insert(args.begin(), "--json");
        const auto machine = cli.run({args});
        EXPECT_EQ(machine.status, 0);
        EXPECT_EQ(machine.out, c.reply + "\n");
    }
}

// The cases show the exit codes: 0 on success, 1 when the daemon answers with success false, 2 for
// usage errors found before any request is sent, and 3 when the daemon cannot be reached or its
// reply cannot be used.
TEST(CliExit, StatusAndOneLineOnStandardError) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<FakeReply> daemon;  // none: no socket file at all
        int status;
        std::string err;  // exact; "*" for any usage text
        std::size_t requests;
    };
    // Stands for the socket path, which differs per case because each case gets its own TempDir.
    const std::string socket_tag = "{socket}";
    const Case cases[] = {
        {"success", {"status"}, FakeReply::of(ok_reply()), 0, "", 1},
        {"refused",
         {"unblock-ip", "198.51.100.7"},
         FakeReply::of(reply(false, "198.51.100.7 not in block list")),
         1,
         "198.51.100.7 not in block list\n",
         1},
        {"peer_refused",
         {"shutdown"},
         FakeReply::of(reply(false, "Permission denied: this command needs root")),
         1,
         "Permission denied: this command needs root\n",
         1},
        {"no_subcommand", {}, FakeReply::of(ok_reply()), 2, "*", 0},
        {"unknown_subcommand", {"frobnicate"}, FakeReply::of(ok_reply()), 2, "*", 0},
        {"ip_octet_above_255",
         {"block-ip", "198.51.100.256"},
         FakeReply::of(ok_reply()),
         2,
         "*",
         0},
        {"ip_missing", {"unblock-ip"}, FakeReply::of(ok_reply()), 2, "*", 0},
        {"pid_not_a_number", {"block-pid", "curl"}, FakeReply::of(ok_reply()), 2, "*", 0},
        {"pid_above_32_bits", {"unblock-pid", "4294967296"}, FakeReply::of(ok_reply()), 2, "*", 0},
        {"logs_unknown_ring", {"logs", "all"}, FakeReply::of(ok_reply()), 2, "*", 0},
        {"timeout_zero", {"--timeout", "0", "status"}, FakeReply::of(ok_reply()), 2, "*", 0},
        {"no_socket_file", {"status"}, std::nullopt, 3, "tarvo is not running (no {socket})\n", 0},
        {"closed_without_reply",
         {"status"},
         FakeReply::close(),
         3,
         "tarvo closed the connection on {socket} without a reply\n",
         1},
        {"no_reply_in_time",
         {"--timeout", "1", "status"},
         FakeReply::hold(),
         3,
         "no reply from tarvo on {socket} within 1 s\n",
         1},
        {"unreadable_reply",
         {"status"},
         FakeReply::of("Internal error"),
         3,
         "unreadable reply from tarvo on {socket}\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case means no_socket_file really has no file, and each daemon's
        // request count starts at zero.
        TempDir dir;
        Cli cli(dir);
        std::optional<FakeDaemon> daemon;
        // The daemon lives in the loop body, so it is destroyed before the case it captures by
        // reference goes out of scope.
        if (c.daemon) daemon.emplace(cli.socket(), [&c](const std::string&) { return *c.daemon; });
        const auto r = cli.run({c.args});
        EXPECT_EQ(r.status, c.status);
        // Usage text is not pinned, only required to be non-empty.
        if (c.err == "*") {
            EXPECT_NE(r.err, "");
        } else {
            std::string expected = c.err;
            // The one "{socket}" placeholder becomes this case's real socket path.
            if (const auto at = expected.find(socket_tag); at != std::string::npos) {
                expected.replace(at, socket_tag.size(), cli.socket().string());
            }
            EXPECT_EQ(r.err, expected);
        }
        if (daemon) {
            EXPECT_EQ(daemon->requests().size(), c.requests);
        }
    }
}

// A socket file with no listener must count as "not running" (exit 3), with a message apart from
// the one for a missing file.
TEST(CliExit, StaleSocketFileIsNotADaemon) {
    TempDir dir;
    Cli cli(dir);
    {
        // Bound and closed: the file stays, nobody listens.
        FakeDaemon gone(cli.socket(), [](const std::string&) { return FakeReply::close(); });
    }
    // The rest of the test depends on the fake daemon leaving its socket file behind when
    // destroyed.
    ASSERT_TRUE(std::filesystem::exists(cli.socket()));
    const auto r = cli.run({{"status"}});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "tarvo is not running (nobody answers on " + cli.socket().string() + ")\n");
}

// Only root can start the client as another user, so the test is skipped otherwise.
TEST(CliExit, SocketFileModeDecidesForOtherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
    struct Case {
        const char* name;
        std::filesystem::perms mode;
        int status;
        bool denied;
    };
    // "world_writable" is all bits minus the three exec bits, 0666; connecting to a Unix socket
    // needs write permission on it, so 0666 lets uid 65534 in while 0000 yields "permission
    // denied" and exit 3.
    const Case cases[] = {
        {"world_writable",
         std::filesystem::perms::all & ~std::filesystem::perms::owner_exec &
             ~std::filesystem::perms::group_exec & ~std::filesystem::perms::others_exec,
         0, false},
        {"mode_0000", std::filesystem::perms::none, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Mode 0755 on the directory lets the other user reach the socket file, so only the
        // socket's own mode decides each case.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec);
        Cli cli(dir);
        FakeDaemon daemon(cli.socket(),
                          [](const std::string&) { return FakeReply::of(ok_reply()); });
        // The mode is set after the daemon has bound the socket, since binding creates the file.
        std::filesystem::permissions(cli.socket(), c.mode);
        // Runs as uid 65534 with no extra environment and the default working directory.
        const auto r = cli.run({{"status"}, {}, {}, 65534});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.denied ? "permission denied on " + cli.socket().string() + "\n" : "");
    }
}

// dashboard-token reads the daemon's token file, never through a planted link, and
// answers like the other subcommands: 3 when there is no file, 1 when it cannot be read.
TEST(CliDashboardToken, ReadsTheTokenFile) {
    TempDir dir;
    Cli cli(dir);
    // A 64-character token written with a trailing newline; the CLI must print it back with
    // exactly one newline.
    const std::string token(64, 'c');
    write_file(dir / "dashboard.token", token + "\n");
    write_file(dir / "elsewhere", "not the daemon's\n");
    // The link's target is readable, so exit 1 in the "link" case comes from refusing to follow
    // the link, not from a read failure.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "link.token");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string out;
        const char* err;
    } cases[] = {
        {"environment", {"dashboard-token"}, {"TARVO_TOKEN_FILE=" + (dir / "dashboard.token").string()}, 0,
         token + "\n", ""},
        {"option", {"dashboard-token", "--file", (dir / "dashboard.token").string()}, {}, 0, token + "\n", ""},
        {"no file", {"dashboard-token", "--file", (dir / "none").string()}, {}, 3, "",
         "(is the daemon running with its dashboard?)"},
        {"link", {"dashboard-token", "--file", (dir / "link.token").string()}, {}, 1, "",
         "is a symbolic link: not followed"},
    };
    // err is checked as a substring, so the cases with an empty err accept any standard error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = cli.run({c.args, c.env});
        // Compared as optional<int>, so a child that had not exited in time fails the check.
        EXPECT_EQ(r.status, std::optional<int>(c.status)) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// The subcommand list is read from the top-level --help, so a new subcommand is checked here
// without editing the test.
TEST(CliHelp, ToolAndEverySubcommandHaveHelp) {
    TempDir dir;
    Cli cli(dir);
    const auto top = cli.run({{"--help"}});
    ASSERT_EQ(top.status, 0);
    const auto from = top.out.find("Subcommands:");
    ASSERT_NE(from, std::string::npos) << top.out;
    // The subcommands as the tool itself lists them; the man page and the completion
    // must name each one.
    std::vector<std::string> names;
    // After "Subcommands:", each "\n  " starts an entry; at + 3 skips the newline and two spaces,
    // so "\n  status  Show…" yields "status". Every later line indented by two spaces is taken as
    // a subcommand.
    for (auto at = top.out.find("\n  ", from); at != std::string::npos;
         at = top.out.find("\n  ", at + 1)) {
        const auto end = top.out.find(' ', at + 3);
        names.push_back(top.out.substr(at + 3, end - at - 3));
    }
    // The tool currently lists 19 subcommands; the count changes with each one added or removed.
    EXPECT_EQ(names.size(), 19U) << top.out;
    const std::string man = read_file(std::filesystem::path(TARVO_REPO_DIR) / "man/tarvo-cli.1");
    const std::string completion =
        read_file(std::filesystem::path(TARVO_REPO_DIR) / "completions/tarvo-cli.bash");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto sub = cli.run({{name, "--help"}});
        EXPECT_EQ(sub.status, 0);
        EXPECT_NE(sub.out.find("Usage: tarvo-cli " + name), std::string::npos) << sub.out;
        // The man page must name the subcommand at a line start after a .B, .BI or .BR macro,
        // followed by a space or the line's end.
        EXPECT_TRUE(std::regex_search(man, std::regex("\n\\.B[IR]? " + name + "( |\n)")));
        // The spaces on both sides keep a name from matching inside a longer word of the
        // completion script.
        EXPECT_NE(completion.find(" " + name + " "), std::string::npos);
    }
}

// A fake daemon whose ring grows by one entry on every `logs` request and drops its oldest
// once it holds three, as the daemon's ring does.
class GrowingRing {
public:
    // Call n returns events max(1, n − 2) through n: call 1 gives event-1, call 4 gives event-2 to
    // event-4, so the ring holds at most three entries and each entry shows up in up to three
    // successive replies.
    FakeReply operator()(const std::string&) {
        const int n = ++calls_;
        ordered_json ring = ordered_json::array();
        for (int i = std::max(1, n - 2); i <= n; ++i) {
            const std::string detail = "event-" + std::to_string(i);
            ring.push_back(entry("20:40:00.000", "alert", "192.0.2.1", 1000, "198.51.100.7", 80,
                                 "TCP", "curl", detail.c_str()));
        }
        return FakeReply::of(reply(true, "Live logs", std::nullopt, live_stats(1, ring)));
    }

private:
    int calls_ = 0;
};

// Follow mode sees overlapping rings but must print each entry exactly once and the header once;
// waiting for event-5 means at least five requests were answered before SIGINT, which must end the
// process with status 0.
TEST(CliFollow, PrintsEachNewEntryOnceUntilInterrupted) {
    TempDir dir;
    Cli cli(dir);
    FakeDaemon daemon(cli.socket(), GrowingRing());
    auto p = cli.start({{"logs", "-f"}});
    ASSERT_TRUE(p->wait_for_output("event-5", 20s)) << p->out() << p->err();
    p->send(SIGINT);
    EXPECT_EQ(p->wait_exit(10s), 0);
    const std::string out = p->out();
    EXPECT_EQ(count_of(out, "TIME"), 1U) << out;
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(count_of(out, "event-" + std::to_string(i) + "\n"), 1U) << out;
    }
    // Only a floor is checked, since the number of polls depends on how quickly SIGINT lands.
    EXPECT_GE(daemon.requests().size(), 3U);
}

// Output goes to a file, not a terminal, so monitor must fall back to plain lines; two lines with
// the count show it repeats.
TEST(CliMonitor, PlainLinesWhenNotATerminal) {
    TempDir dir;
    Cli cli(dir);
    FakeDaemon daemon(cli.socket(), [](const std::string&) {
        return FakeReply::of(reply(true, "Live stats", std::nullopt, live_stats(123456)));
    });
    auto p = cli.start({{"monitor"}});
    ASSERT_TRUE(poll_until([&] { return count_of(p->out(), "packets=123456 ") >= 2; }, 20s))
        << p->out() << p->err();
    // ESC starts every terminal control sequence, so its absence means no cursor movement or
    // colour reached the file.
    EXPECT_EQ(p->out().find('\x1b'), std::string::npos);
    // Monitor asks for the same stats command the stats subcommand sends.
    EXPECT_EQ(daemon.requests().front(), R"({"cmd":"stats"})");
    p->send(SIGINT);
    EXPECT_EQ(p->wait_exit(10s), 0);
}

// Runs a shell command line, returns its standard output.
std::string shell(const std::string& command) {
    // popen runs the line through the shell; a failed popen returns an empty string, and the
    // command's exit status is dropped by pclose.
    std::string out;
    FILE* f = ::popen(command.c_str(), "r");
    if (f == nullptr) return out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof(buffer), f)) out.append(buffer, n);
    ::pclose(f);
    return out;
}

// tarvo-cli monitor in a 100x30 tmux pane of a tmux server of the test's own. The pane
// stays after the client exits, and its exit status lands in a file.
class TmuxMonitor {
public:
    // -S gives the test its own tmux server on a socket in the temp directory, so it never touches
    // the user's sessions; the destructor kills that server.
    TmuxMonitor(const TempDir& dir, const Cli& cli)
        : tmux_("tmux -S " + (dir / "tmux.sock").string()), status_(dir / "status") {
        // echo $? writes monitor's exit status to the status file, and sleep 60 keeps the pane
        // open so the screen after exit can still be captured.
        const std::string inner = std::string(TARVO_CLI_BINARY) + " --socket " +
                                  cli.socket().string() + " monitor; echo $? > " +
                                  status_.string() + "; sleep 60";
        // "TARVO_SOCKET= " clears the variable for tmux, and TERM=xterm inside the pane lets the
        // monitor draw full-screen in a detached 100×30 session named cli.
        shell("TARVO_SOCKET= " + tmux_ + " new-session -d -x 100 -y 30 -s cli 'TERM=xterm " +
              inner + "'");
    }
    ~TmuxMonitor() { shell(tmux_ + " kill-server 2>/dev/null"); }
    TmuxMonitor(const TmuxMonitor&) = delete;
    TmuxMonitor& operator=(const TmuxMonitor&) = delete;

    // capture-pane -p prints the pane's visible text to standard output.
    std::string screen() const { return shell(tmux_ + " capture-pane -p -t cli"); }
    // Polls the pane for up to 20 s, because the monitor redraws on its own schedule.
    bool shows(const std::string& text) const {
        return poll_until([&] { return screen().find(text) != std::string::npos; }, 20s);
    }
    // keys takes tmux key names, e.g. "C-c" for Ctrl-C.
    void keys(const std::string& keys) const { shell(tmux_ + " send-keys -t cli " + keys); }
    // Waits up to 10 s for the status file to fill, then returns whatever it holds, empty if the
    // monitor never exited.
    std::string exit_status() const {
        poll_until([&] { return !read_file(status_).empty(); }, 10s);
        return read_file(status_);
    }

private:
    std::string tmux_;
    std::filesystem::path status_;
};

TEST(CliMonitor, RedrawsFullScreenInTmuxUntilCtrlC) {
    if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    Cli cli(dir);
    // The handler reads this on each request, so changing it makes the monitor's next snapshot
    // differ without a new daemon.
    std::atomic<std::uint64_t> packets{123456};
    FakeDaemon daemon(cli.socket(), [&packets](const std::string&) {
        return FakeReply::of(reply(true, "Live stats", std::nullopt, live_stats(packets.load())));
    });
    TmuxMonitor monitor(dir, cli);
    // The trailing space keeps a longer number such as 1234567 from matching.
    EXPECT_TRUE(monitor.shows("Packets    123456 ")) << monitor.screen();
    const std::string first = monitor.screen();
    EXPECT_NE(first.find("tarvo monitor"), std::string::npos) << first;
    EXPECT_NE(first.find("120.5 pkt/s"), std::string::npos) << first;
    EXPECT_NE(first.find("[__.-^|"), std::string::npos) << first;
    EXPECT_NE(first.find("4242  curl"), std::string::npos) << first;
    EXPECT_NE(first.find("SYN_SCAN"), std::string::npos) << first;
    // The next second's snapshot replaces the screen.
    packets = 654321;
    EXPECT_TRUE(monitor.shows("Packets    654321 ")) << monitor.screen();
    // The old count must be gone, so the frame was redrawn, not appended.
    EXPECT_EQ(monitor.screen().find("Packets    123456 "), std::string::npos);
    monitor.keys("C-c");
    // Ctrl-C must end the monitor with status 0.
    EXPECT_EQ(monitor.exit_status(), "0\n");
    // Back on the normal screen: the monitor's frame is gone with the alternate screen.
    EXPECT_EQ(monitor.screen().find("Packets"), std::string::npos) << monitor.screen();
}

TEST(CliMonitor, ReportsALostDaemonOnTheNormalScreen) {
    if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    Cli cli(dir);
    std::optional<FakeDaemon> daemon;
    daemon.emplace(cli.socket(), [](const std::string&) {
        return FakeReply::of(reply(true, "Live stats", std::nullopt, live_stats(77)));
    });
    TmuxMonitor monitor(dir, cli);
    EXPECT_TRUE(monitor.shows("Packets    77 ")) << monitor.screen();
    // Destroying the daemon and removing its file makes the next poll find no socket, which must
    // end the monitor with status 3 and its message printed after it leaves the alternate screen.
    daemon.reset();
    std::filesystem::remove(cli.socket());
    EXPECT_EQ(monitor.exit_status(), "3\n");
    EXPECT_TRUE(monitor.shows("tarvo is not running (no " + cli.socket().string() + ")"))
        << monitor.screen();
}

}  // namespace
}  // namespace tarvo::test

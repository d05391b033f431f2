// tarvo-cli: the operator's client of the daemon's control socket. One command per run,
// except `monitor` and `logs -f`, which ask again every second until interrupted.
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/client.h"
#include "cli/format.h"
#include "control/command_table.h"
#include "dashboard/token.h"
#include "util/ip.h"

namespace tarvo::cli {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace cmd = control::cmd;

// Exit statuses the footer in run() promises, so scripts can tell a refusal (1) from a usage error
// (2) from an unreachable daemon (3); 0 is success.
constexpr int kExitFailure = 1;  // the daemon answered success: false
constexpr int kExitUsage = 2;
constexpr int kExitNoDaemon = 3;  // no socket, no answer, or no readable reply

// Once sends one request and prints one reply; Monitor and Follow repeat once a second;
// DashboardToken reads a file and never touches the socket.
enum class Mode { Once, Monitor, Follow, DashboardToken };

// Filled by the callback of whichever subcommand was parsed, then read by run() to pick the loop
// and by the printers to shape the reply.
struct Request {
    // Kept as ordered_json so the request is sent with its keys in the order request_json built
    // them.
    ordered_json wire;
    View view = View::Message;
    Mode mode = Mode::Once;
    // Taken from the request rather than the reply, because run_once prints the expiry from what
    // the operator asked for.
    std::uint64_t duration_secs = 0;  // block-ip: echoed as the expiry
};

// Global options; --socket can also come from TARVO_SOCKET, and --timeout is limited to 1 to 3600
// seconds by run().
struct Settings {
    std::string socket = "/var/run/tarvo.sock";
    bool json = false;
    unsigned timeout_secs = 10;
};

// Set only by the signal handler and read by pause_until; sig_atomic_t keeps that shared write
// well defined.
volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int /*signo*/) {
    g_stop = 1;
}

// SIGINT and SIGTERM stay blocked except inside pause_second(), so one that arrives during
// an exchange is seen by the next pause at once and never lost.
sigset_t install_stop_signals() {
    // sa_flags stays zero, so the handler only sets the flag and an interrupted wait returns
    // rather than resuming.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    sigset_t block;
    sigset_t previous;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous);
    // The mask from before blocking, in which both signals are open; pause_until hands it to ppoll
    // so they are delivered only while it waits.
    return previous;
}

// Sleeps until the next whole second after `since`; false once a stop signal came.
bool pause_until(std::chrono::steady_clock::time_point until, const sigset_t& open_mask) {
    // A signal handled inside ppoll ends that ppoll; this test then ends the loop, whatever time
    // is left.
    while (g_stop == 0) {
        const auto left = until - std::chrono::steady_clock::now();
        // A deadline already past returns at once, so an exchange that took longer than a second
        // is followed by the next one without a pause.
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // ppoll takes seconds and nanoseconds apart; 1.25 s left becomes {1, 250000000}. With no
        // descriptors it only waits for the timeout or a signal.
        const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                          static_cast<long>(ns % 1'000'000'000)};
        ::ppoll(nullptr, 0, &ts, &open_mask);
    }
    return false;
}

// strftime returns 0 when the text does not fit in 64 bytes, and then the result is an empty
// string.
std::string local_time(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof(buffer), format, &tm);
    return {buffer, n};
}

// A successful reply, or the exit status with what to print for it.
struct Outcome {
    // Present only on success; when empty, status, out and err say what report prints.
    std::optional<json> reply;
    // The reply's bytes as received, printed unchanged by --json rather than re-serialised from
    // the parsed object.
    std::string raw;
    int status = 0;
    std::string out;  // --json: a refusal's reply, for standard output
    std::string err;  // the one line for standard error
};

// Three ways to fail: no exchange (exit 3), a reply that is not an object with a boolean "success"
// (exit 3), and success: false (exit 1).
Outcome ask(const Settings& settings, const ordered_json& wire) {
    auto raw = exchange(settings.socket, wire.dump(), std::chrono::seconds(settings.timeout_secs));
    if (!raw) return {std::nullopt, {}, kExitNoDaemon, {}, raw.error().message() + "\n"};
    // Parsing without exceptions yields a discarded value on bad JSON, which the next test turns
    // into exit 3 rather than an exception.
    json reply = json::parse(*raw, nullptr, false);
    if (reply.is_discarded() || !reply.is_object() || !reply.contains("success") ||
        !reply["success"].is_boolean()) {
        return {std::nullopt,
                {},
                kExitNoDaemon,
                {},
                fmt::format("unreadable reply from tarvo on {}\n", settings.socket)};
    }
    if (!reply["success"].get<bool>()) {
        // A refusal without a message still prints a line on standard error.
        const auto message = reply.value("message", std::string("the command failed"));
        return {std::nullopt,
                {},
                kExitFailure,
                settings.json ? *raw + "\n" : std::string(),
                message + "\n"};
    }
    return {std::move(reply), std::move(*raw), 0, {}, {}};
}

// Prints a failed outcome and gives its exit status.
int report(const Outcome& outcome) {
    // Flushing before and after writing standard output keeps earlier output and the JSON refusal
    // ahead of the error line when both go to one terminal.
    std::fflush(stdout);
    fmt::print("{}", outcome.out);
    std::fflush(stdout);
    fmt::print(stderr, "{}", outcome.err);
    return outcome.status;
}

// Serves every subcommand whose mode is Once; with --json the raw reply is printed and View is not
// consulted.
int run_once(const Settings& settings, const Request& request) {
    const Outcome outcome = ask(settings, request.wire);
    if (!outcome.reply) return report(outcome);
    if (settings.json) {
        fmt::print("{}\n", outcome.raw);
        return 0;
    }
    std::string out = render(request.view, *outcome.reply);
    if (request.view == View::BlockIp && request.duration_secs > 0) {
        out += "  expires in " + duration_text(request.duration_secs) + "\n";
    }
    fmt::print("{}", out);
    return 0;
}

// Columns first, then rows; a failed ioctl or a zero size (output not a terminal, or an unset
// window size) falls back to 80 x 24.
std::pair<std::size_t, std::size_t> terminal_size() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        return {ws.ws_col, ws.ws_row};
    }
    return {80, 24};
}

// Draws a full screen only when standard output is a terminal and --json is off; otherwise it
// writes one line per second, or one JSON object per second with --json.
int run_monitor(const Settings& settings) {
    const sigset_t open_mask = install_stop_signals();
    const bool screen = ::isatty(STDOUT_FILENO) == 1 && !settings.json;
    // The alternate screen keeps the operator's scrollback as it was.
    if (screen) fmt::print("\x1b[?1049h\x1b[?25l");
    // Restores the cursor and the normal screen; called on both the failure and the stop path so
    // the terminal is never left in the alternate screen.
    const auto leave = [screen] {
        if (screen) fmt::print("\x1b[?25h\x1b[?1049l");
        std::fflush(stdout);
    };
    // Built once because every tick sends the same statistics request; the monitor subcommand's
    // callback sets no wire of its own.
    const ordered_json wire = control::request_json(cmd::Stats{});
    // Deadlines advance by exactly one second from the start, so time spent in each exchange does
    // not make the ticks drift: an exchange of 0.3 s is followed by a 0.7 s wait.
    auto next = std::chrono::steady_clock::now();
    do {
        next += std::chrono::seconds(1);
        const Outcome outcome = ask(settings, wire);
        if (!outcome.reply) {
            // After leaving the alternate screen, or the line would vanish with it.
            leave();
            return report(outcome);
        }
        // Only the "live_stats" member of the reply is shown; with --json it is printed alone, not
        // the whole reply.
        const json& stats = (*outcome.reply)["live_stats"];
        if (settings.json) {
            fmt::print("{}\n", stats.dump());
        } else if (screen) {
            const auto [width, height] = terminal_size();
            const std::string title = fmt::format("tarvo monitor   {}   {}   Ctrl+C to quit",
                                                  settings.socket, local_time("%H:%M:%S"));
            // Each frame moves the cursor home and overwrites in place, clearing to the end of
            // every line and then everything below, so a shorter frame leaves no old text behind.
            std::string frame = "\x1b[H";
            for (const auto& line : monitor_screen(stats, title, width, height)) {
                frame += line + "\x1b[K\r\n";
            }
            frame += "\x1b[J";
            fmt::print("{}", frame);
        } else {
            fmt::print("{}", monitor_line(stats, local_time("%Y-%m-%d %H:%M:%S")));
        }
        std::fflush(stdout);
    } while (pause_until(next, open_mask));
    leave();
    return 0;
}

// Prints the header once and then only entries that new_entries finds beyond the previous
// snapshot; the first snapshot is compared with an empty one, so the whole ring is printed first.
int run_follow(const Settings& settings, const Request& request) {
    const sigset_t open_mask = install_stop_signals();
    // The same Logs request serves both rings; the chosen view only picks which array of
    // live_stats is read.
    const char* ring = request.view == View::NormalLogs ? "normal_logs" : "recent_logs";
    std::vector<json> seen;
    bool first = true;
    auto next = std::chrono::steady_clock::now();
    do {
        next += std::chrono::seconds(1);
        const Outcome outcome = ask(settings, request.wire);
        if (!outcome.reply) return report(outcome);
        const json& entries = (*outcome.reply)["live_stats"][ring];
        std::vector<json> current;
        // A missing or non-array ring counts as empty, so the next snapshot is compared against
        // nothing.
        if (entries.is_array()) current = entries.get<std::vector<json>>();
        if (first && !settings.json) fmt::print("{}", log_header());
        first = false;
        for (const auto& entry : new_entries(seen, current)) {
            fmt::print("{}", settings.json ? entry.dump() + "\n" : log_line(entry));
        }
        std::fflush(stdout);
        // The whole current snapshot becomes the comparison base, not only the printed entries,
        // since new_entries needs the ring as it stood.
        seen = std::move(current);
    } while (pause_until(next, open_mask));
    return 0;
}

// A path as the daemon must see it: it resolves relative paths from its own directory.
std::string absolute(const std::string& path) {
    std::error_code ec;
    const auto abs = std::filesystem::absolute(path, ec);
    // On a filesystem error the text is sent as given; otherwise "." and ".." are folded, so
    // "bin/../x" run from /home/op becomes "/home/op/x".
    return ec ? path : abs.lexically_normal().string();
}

// An address the validator below has accepted.
IpAddr address(const std::string& text) {
    return IpAddr::parse(text).value();
}

// 0 asks for no expiry, so the field is left out.
std::optional<std::uint64_t> ttl(std::uint64_t duration_secs) {
    return duration_secs > 0 ? std::optional<std::uint64_t>(duration_secs) : std::nullopt;
}

// CLI11 treats an empty returned string as accepted and any other string as the error message
// shown to the operator.
const CLI::Validator kIpAddress(
    [](std::string& text) {
        return IpAddr::parse(text) ? std::string() : "not an IP address: " + text;
    },
    "IP");

// The token is read from the daemon's file, not asked of the socket: the socket answers
// anyone, the file only root.
int show_token(const std::string& file) {
    // Read straight from the file, so only a caller allowed to open that file gets the token.
    auto token = dashboard::read_token_file(file);
    if (!token) {
        struct stat st {};
        // Only a missing file means the daemon or its dashboard is absent (exit 3); other
        // failures, such as no permission, exit 1.
        const bool absent = ::lstat(file.c_str(), &st) != 0 && errno == ENOENT;
        std::fprintf(stderr, "%s%s\n", token.error().c_str(),
                     absent ? " (is the daemon running with its dashboard?)" : "");
        return absent ? kExitNoDaemon : kExitFailure;
    }
    std::printf("%s\n", token->c_str());
    return 0;
}

int run(int argc, char** argv) {
    CLI::App app{
        "Operator client of the tarvo daemon: sends one command to its control socket "
        "and prints the reply.",
        "tarvo-cli"};
    // Exactly one subcommand per run, so exactly one callback fills request.
    app.require_subcommand(1);
    // Lets global options such as --json appear after the subcommand's own arguments.
    app.fallthrough();
    app.footer(
        "Exit status: 0 success, 1 the daemon refused or failed the command, 2 usage error, "
        "3 the daemon is not running or its socket cannot be used.\n"
        "See tarvo-cli(1).");

    Settings settings;
    app.add_option("--socket", settings.socket, "Control socket of the daemon")
        ->envname("TARVO_SOCKET")
        ->capture_default_str();
    app.add_flag("--json", settings.json, "Print the daemon's JSON reply unchanged");
    app.add_option("--timeout", settings.timeout_secs, "Seconds to wait for a reply")
        ->check(CLI::Range(1U, 3600U))
        ->capture_default_str();

    Request request;
    // The wire is built once here and captured by value, while request is captured by reference
    // and must outlive parse().
    const auto plain = [&](const char* name, const control::Command& command, View view,
                           const char* help) {
        app.add_subcommand(name, help)
            ->callback([&request, wire = control::request_json(command), view] {
                request.wire = wire;
                request.view = view;
            });
    };
    plain("status", cmd::Status{}, View::Status,
          "Show whether the daemon runs, its uptime and block counts");
    plain("stats", cmd::Stats{}, View::Stats,
          "Show packet counters, rates, top processes and recent threats");
    plain("list-blocked", cmd::ListBlocked{}, View::ListBlocked, "List blocked IP addresses");
    plain("list-processes", cmd::ListBlockedProcesses{}, View::ListProcesses,
          "List blocked processes, executables and hashes");
    plain("reload", cmd::ReloadConfig{}, View::Message, "Reload the policy rules file");
    plain("rules", cmd::GetRules{}, View::Rules, "List the policy rules");
    plain("fleet", cmd::Fleet{}, View::Fleet,
          "Show the fleet's servers, the connection, the consumer's lag and decision counts");
    plain("shutdown", cmd::Shutdown{}, View::Message,
          "Stop the daemon (it removes its kernel rules)");

    // These option variables are shared between subcommands; that works because only the one
    // parsed subcommand's callback reads them.
    std::string ring;
    bool follow = false;
    auto* logs =
        app.add_subcommand("logs", "Show recent security events (or sampled normal traffic)");
    // The positional argument is optional and accepts only "normal"; left out, the security-event
    // ring is shown.
    logs->add_option("ring", ring, "\"normal\" for the sampled normal-traffic entries")
        ->check(CLI::IsMember({"normal"}));
    logs->add_flag("-f,--follow", follow, "Keep printing new entries every second until Ctrl+C");
    logs->callback([&] {
        request.wire = control::request_json(cmd::Logs{});
        request.view = ring == "normal" ? View::NormalLogs : View::Logs;
        request.mode = follow ? Mode::Follow : Mode::Once;
    });

    app.add_subcommand("monitor", "Full-screen live view, redrawn every second until Ctrl+C")
        ->callback([&] { request.mode = Mode::Monitor; });

    std::string ip;
    std::uint64_t duration = 0;
    std::optional<std::string> reason;
    auto* block_ip = app.add_subcommand("block-ip", "Block an IP address in the kernel");
    block_ip->add_option("ip", ip, "IPv4 or IPv6 address")->required()->check(kIpAddress);
    block_ip->add_option("--duration", duration, "Seconds until the block expires (0: never)");
    block_ip->add_option("--reason", reason, "Why (for the operator; not stored)");
    block_ip->callback([&] {
        // A zero duration leaves the expiry out of the request, and reason is passed only if
        // given.
        request.wire = control::request_json(cmd::BlockIp{address(ip), ttl(duration), reason});
        request.view = View::BlockIp;
        // Remembered so run_once can append the expiry line; other block commands do not set it
        // and print none.
        request.duration_secs = duration;
    });

    auto* unblock_ip = app.add_subcommand("unblock-ip", "Remove an IP address block");
    unblock_ip->add_option("ip", ip, "IPv4 or IPv6 address")->required()->check(kIpAddress);
    unblock_ip->callback(
        [&] { request.wire = control::request_json(cmd::UnblockIp{address(ip)}); });

    std::uint32_t pid = 0;
    auto* block_pid = app.add_subcommand("block-pid", "Block the network traffic of a process");
    block_pid->add_option("pid", pid, "Process ID")->required();
    block_pid->add_option("--ttl", duration, "Seconds until the block expires (0: never)");
    block_pid->add_option("--reason", reason, "Why (default \"manual\")");
    block_pid->callback([&] {
        request.wire = control::request_json(cmd::BlockPid{pid, reason, ttl(duration)});
        request.view = View::BlockPid;
    });

    auto* unblock_pid = app.add_subcommand("unblock-pid", "Remove a process block");
    unblock_pid->add_option("pid", pid, "Process ID")->required();
    unblock_pid->callback([&] { request.wire = control::request_json(cmd::UnblockPid{pid}); });

    std::string path;
    auto* block_exe = app.add_subcommand("block-exe", "Block every process running an executable");
    block_exe->add_option("path", path, "Executable file")->required();
    block_exe->add_option("--reason", reason, "Why (default \"manual\")");
    block_exe->callback([&] {
        // Made absolute here because the daemon would resolve a relative path from its own
        // directory, not the operator's.
        request.wire = control::request_json(cmd::BlockExecutable{absolute(path), reason});
        request.view = View::BlockExecutable;
    });

    auto* unblock_exe = app.add_subcommand("unblock-exe", "Remove an executable block");
    unblock_exe->add_option("path", path, "Executable file")->required();
    unblock_exe->callback(
        [&] { request.wire = control::request_json(cmd::UnblockExecutable{absolute(path)}); });

    std::string hash;
    auto* block_hash =
        app.add_subcommand("block-hash", "Block every process whose executable has a SHA-256");
    block_hash->add_option("sha256", hash, "64 hexadecimal characters")->required();
    block_hash->add_option("--reason", reason, "Why (default \"manual\")");
    block_hash->callback([&] {
        request.wire = control::request_json(cmd::BlockHash{hash, reason});
        request.view = View::BlockHash;
    });

    auto* unblock_hash = app.add_subcommand("unblock-hash", "Remove a SHA-256 block");
    unblock_hash->add_option("sha256", hash, "64 hexadecimal characters")->required();
    unblock_hash->callback([&] { request.wire = control::request_json(cmd::UnblockHash{hash}); });

    std::string token_file(dashboard::kTokenFile);
    auto* dashboard_token = app.add_subcommand(
        "dashboard-token", "Show the dashboard's session token (root: it reads the daemon's token file)");
    dashboard_token->add_option("--file", token_file, "Token file of the daemon")
        ->envname("TARVO_TOKEN_FILE")
        ->capture_default_str();
    // Only sets the mode; the token file path comes from --file or TARVO_TOKEN_FILE.
    dashboard_token->callback([&] { request.mode = Mode::DashboardToken; });

    try {
        // Validators and option checks run first, then the chosen subcommand's callback fills
        // request.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help is a "parse error" that exits 0.
        return app.exit(e) == 0 ? 0 : kExitUsage;
    }

    // Every mode either returns here or breaks to the single-request path below.
    switch (request.mode) {
        case Mode::Monitor:
            return run_monitor(settings);
        case Mode::Follow:
            return run_follow(settings, request);
        case Mode::DashboardToken:
            return show_token(token_file);
        case Mode::Once:
            break;
    }
    return run_once(settings, request);
}

}  // namespace
}  // namespace tarvo::cli

// Any exception escaping run(), such as one from JSON handling, is reported on standard error and
// ends with status 1.
int main(int argc, char** argv) {
    try {
        return tarvo::cli::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvo-cli: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "tarvo-cli: unexpected error\n");
    }
    return 1;
}

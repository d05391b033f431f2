/*
 * Builds a ControlContext for the handler tests from real blockers working over a temporary
 * directory. The nft runner records scripts instead of running them, and the clocks read the wall
 * and steady fields. The constructor lays out binaries, /proc entries and a rules file, wires the
 * components together, and then clears whatever setup recorded. Tests move wall or steady, call
 * fail_nft, read recorded or nft_threads, and send request text through run. run decodes the text
 * and executes the command, answering a decode failure with malformed.
 */
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/command.h"
#include "control/context.h"
#include "control/handler.h"
#include "policy/rules_file.h"
#include "support/temp_dir.h"

namespace tarvo::test {

// r3 is disabled. The handler tests expect only r1 and r2 to be reported, both by get_rules and in
// status's policy_rules count.
inline constexpr const char* kRules =
    "- {id: r1, name: Block telnet, action: Block, conditions: {dst_ports: [23]}}\n"
    "- {id: r2, name: Watch DNS, action: Alert, conditions: {dst_ports: [53]}}\n"
    "- {id: r3, name: Unused, action: Allow, enabled: false}\n";

// A context over real components: an address blocker whose nft runner records scripts
// (and fails on request), a process blocker over a /proc tree in a temporary directory,
// a policy engine loaded from a rules file there, and a statistics holder. The clocks
// stand still unless a test moves them.
struct Fixture {
    // The daemon the context belongs to, as its process blocker sees it.
    static constexpr std::uint32_t kDaemonPid = 104;
    TempDir dir;
    std::mutex mutex;                              // the runner runs on the server's threads
    std::vector<std::string> scripts;              // guarded by mutex
    std::vector<std::thread::id> runner_threads;   // guarded by mutex
    std::optional<blocker::BlockError> nft_error;  // guarded by mutex
    std::chrono::system_clock::time_point wall =
        std::chrono::system_clock::time_point{} + std::chrono::seconds(1'765'000'000);
    // steady does not move unless a test moves it. So a timed PID block set to 60 s keeps showing
    // "60s remaining", and uptime stays at whatever start gives.
    std::chrono::steady_clock::time_point steady =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    std::shared_ptr<control::ControlContext> ctx = std::make_shared<control::ControlContext>();

    // Binaries are written before process() is called, because process() takes the canonical path
    // of the exe, and that needs the file to exist. PIDs 100 and 102 both run curl, so an exe
    // block on curl reaches two processes. curl-link lets tests block through a symlink.
    Fixture() {
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::create_directories(dir / "proc");
        write_file(dir / "bin/curl", "tarvo-test-binary\n");
        write_file(dir / "bin/nc", "other-binary\n");
        write_file(dir / "bin/sleep", "sleep-binary\n");
        std::filesystem::create_symlink(dir / "bin/curl", dir / "curl-link");
        process(100, "curl", "bin/curl");
        process(101, "sleep", "bin/sleep");
        process(102, "curl", "bin/curl");
        process(103, "nc", "bin/nc");
        write_file(dir / "bin/tarvo", "daemon-binary\n");
        process(kDaemonPid, "tarvo", "bin/tarvo");
        write_file(dir / "rules.yaml", kRules);

        blocker::LinuxBlockerOptions o;
        // Locks because the runner runs on the server's threads. It records the script and the
        // calling thread, then returns the stored error once fail_nft has set one.
        o.runner = [this](std::string_view script) -> Expected<Ok, blocker::BlockError> {
            const std::lock_guard lock(mutex);
            scripts.emplace_back(script);
            runner_threads.push_back(std::this_thread::get_id());
            if (nft_error) return Unexpected(*nft_error);
            return Ok{};
        };
        o.wall_clock = [this] { return wall; };
        o.steady_clock = [this] { return steady; };
        ctx->ip_blocker = blocker::LinuxBlocker::create(o);
        // The job runner calls each job straight away on the caller's thread. The /proc root is
        // dir/proc, and the clock is steady. kDaemonPid is the PID that block_pid refuses as the
        // daemon itself.
        ctx->process_blocker = blocker::ProcessBlocker::create(
            [](std::function<void()> job) { job(); }, dir / "proc", [this] { return steady; },
            kDaemonPid);
        // Fixed host addresses. The refusal test expects blocks of exactly these addresses, and of
        // the mapped IPv4 form, to be refused.
        ctx->host_addresses = [] {
            return std::vector<IpAddr>{*IpAddr::parse("192.0.2.200"), *IpAddr::parse("2001:db8::200")};
        };
        ctx->policy = std::make_shared<policy::PolicyEngine>();
        ctx->rules_path = dir / "rules.yaml";
        (void)policy::load_rules(ctx->rules_path, *ctx->policy);
        ctx->live_stats = std::make_shared<stats::LiveStatsHolder>();
        stats::StatsMessage m;
        m.packet_count = 42;
        m.heartbeat = "_";
        // packet_count 42 is what the stats and logs replies are checked against in the handler
        // tests.
        ctx->live_stats->apply(m, true, 3);
        // With steady fixed, status reports 3725 s of uptime: 3600 + 120 + 5, shown as 01h 02m
        // 05s.
        ctx->start = steady - std::chrono::seconds(3725);
        ctx->run_flag = std::make_shared<std::atomic<bool>>(true);
        ctx->steady_clock = [this] { return steady; };
        ctx->wall_clock = [this] { return wall; };
        // Drops anything the components ran during setup, so recorded() and nft_threads() show
        // only what the tests' own commands did.
        scripts.clear();
        runner_threads.clear();
    }

    std::vector<std::thread::id> nft_threads() {
        const std::lock_guard lock(mutex);
        return runner_threads;
    }
    std::vector<std::string> recorded() {
        const std::lock_guard lock(mutex);
        return scripts;
    }
    void fail_nft(std::string text) {
        const std::lock_guard lock(mutex);
        nft_error = blocker::BlockError::nftables(std::move(text));
    }

    // Writes a stat line with the name in parentheses after the PID, and an exe link to the
    // binary's canonical path. Blocks by path or hash find processes through these entries.
    void process(std::uint32_t pid, const std::string& name, const std::string& exe) {
        const std::filesystem::path p = dir / "proc" / std::to_string(pid);
        std::filesystem::create_directories(p);
        write_file(p / "stat", fmt::format("{} ({}) S 1 {} {} 0 -1 4194560 0 0 0 0 0 0 0 0 "
                                           "20 0 1 0 5000 10000 200\n",
                                           pid, name, pid, pid));
        std::filesystem::create_symlink(std::filesystem::canonical(dir / exe), p / "exe");
    }

    // Decoding and executing run on the caller's thread, and every reply is stamped with wall.
    control::Response run(const std::string& request) {
        auto command = control::decode_command(request);
        if (!command) return control::malformed(command.error(), wall);
        return control::execute(*command, *ctx);
    }
};

}  // namespace tarvo::test

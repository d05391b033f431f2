#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blocker/process.h"
#include "stages.h"

namespace {

using tarvo::blocker::ProcessBlocker;

// A /proc tree of one process (PID 4242) running a small file, removed at scope end.
class SyntheticProc {
public:
    SyntheticProc() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarvo-pbench-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(root_ / "4242");
        std::ofstream(root_ / "prog") << "program";
        std::ofstream(root_ / "4242" / "stat")
            << "4242 (prog) S 1 4242 4242 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 777 10000 200\n";
        std::filesystem::create_symlink(root_ / "prog", root_ / "4242" / "exe");
    }
    ~SyntheticProc() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    SyntheticProc(const SyntheticProc&) = delete;
    SyntheticProc& operator=(const SyntheticProc&) = delete;
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// Out of line, so that callgrind counts one packet's check as this function's inclusive cost.
__attribute__((noinline)) std::optional<std::string> check_one(ProcessBlocker& blocker,
                                                               std::uint32_t pid,
                                                               std::string_view name,
                                                               ProcessBlocker::TimePoint now,
                                                               ProcessBlocker::CleanCache* cache =
                                                                   nullptr) {
    return blocker.check_packet(pid, name, now, cache);
}

std::shared_ptr<ProcessBlocker> make_blocker(const SyntheticProc& proc,
                                             ProcessBlocker::TimePoint now) {
    return ProcessBlocker::create([](std::function<void()> job) { job(); }, proc.root(),
                                  [now] { return now; });
}

// No block of any kind: every attributed packet of a daemon that blocks no program.
void BM_ProcessCheckNoBlocks(benchmark::State& state) {
    const SyntheticProc proc;
    const auto now = std::chrono::steady_clock::now();
    const auto blocker = make_blocker(proc, now);
    for (auto _ : state) benchmark::DoNotOptimize(check_one(*blocker, 4242, "prog", now));
}

// One executable and one hash block that the process matches neither of, its identity
// (path and digest) cached by its first packet.
void BM_ProcessCheckExeAndHashRules(benchmark::State& state) {
    const SyntheticProc proc;
    const auto now = std::chrono::steady_clock::now();
    const auto blocker = make_blocker(proc, now);
    tarvo::bench::add_unmatched_process_blocks(*blocker);
    for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(check_one(*blocker, 4242, "prog", now));
    for (auto _ : state) benchmark::DoNotOptimize(check_one(*blocker, 4242, "prog", now));
}

// The same with the packet loop's memory of clean identities: no shard lock, no map.
void BM_ProcessCheckExeAndHashRulesCached(benchmark::State& state) {
    const SyntheticProc proc;
    const auto now = std::chrono::steady_clock::now();
    const auto blocker = make_blocker(proc, now);
    tarvo::bench::add_unmatched_process_blocks(*blocker);
    ProcessBlocker::CleanCache cache;
    for (int i = 0; i < 3; ++i) {
        benchmark::DoNotOptimize(check_one(*blocker, 4242, "prog", now, &cache));
    }
    for (auto _ : state) benchmark::DoNotOptimize(check_one(*blocker, 4242, "prog", now, &cache));
}

// A blocked PID between two looks at /proc: one table lookup and a copy of the reason.
void BM_ProcessCheckBlockedPid(benchmark::State& state) {
    const SyntheticProc proc;
    const auto now = std::chrono::steady_clock::now();
    const auto blocker = make_blocker(proc, now);
    (void)blocker->block_pid(4242, "prog", std::nullopt, "bench");
    for (auto _ : state) benchmark::DoNotOptimize(check_one(*blocker, 4242, "prog", now));
}

BENCHMARK(BM_ProcessCheckNoBlocks);
BENCHMARK(BM_ProcessCheckExeAndHashRules);
BENCHMARK(BM_ProcessCheckExeAndHashRulesCached);
BENCHMARK(BM_ProcessCheckBlockedPid);

}  // namespace

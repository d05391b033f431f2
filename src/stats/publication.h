#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logger/log_entry.h"
#include "stats/counters.h"
#include "stats/live_stats.h"
#include "stats/proc_stats.h"
#include "util/ring.h"

namespace tarvo::stats {

// The packet loop's side of the statistics: the rate history and the times of the last
// snapshot and the last window reset. It builds snapshots and offers them to the queue
// without waiting; a full queue loses the snapshot, never delays a packet.
class Publication {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kHistory = 30;
    static constexpr auto kIdleInterval = std::chrono::seconds(2);
    static constexpr auto kHookInterval = std::chrono::milliseconds(500);
    static constexpr auto kWindow = std::chrono::seconds(5);

    // What a snapshot copies besides the counters and the process table.
    struct Rings {
        const Ring<std::string>& threats;
        const Ring<logger::LogEntry>& logs;
        const Ring<logger::LogEntry>& normal;
    };

    // `queue` may be null: nothing is published.
    Publication(GlobalCountersPtr counters, std::shared_ptr<StatsQueue> queue, Clock::time_point start);

    // Under traffic a snapshot is due 500 ms after the last one, without traffic 2 s after.
    bool hook_due(Clock::time_point now) const noexcept { return now - last_stats_ >= kHookInterval; }
    bool idle_due(Clock::time_point now) const noexcept { return now - last_stats_ >= kIdleInterval; }

    // With no traffic: a rate of 0, no window reset, the published count kept.
    void publish_idle(Clock::time_point now, const ProcStats& procs, const Rings& rings);
    // Under traffic: the rate since the last snapshot, and the process window reset once
    // 5 seconds have passed since the last one.
    void publish_hook(Clock::time_point now, ProcStats& procs, const Rings& rings);

    const std::vector<double>& history() const noexcept { return history_; }
    std::uint64_t lost() const noexcept { return lost_; }

private:
    void push_sample(double pps);
    void offer(double pps, Clock::time_point now, const ProcStats& procs, const Rings& rings);

    GlobalCountersPtr counters_;
    std::shared_ptr<StatsQueue> queue_;
    Clock::time_point start_;
    Clock::time_point last_stats_;
    Clock::time_point last_window_reset_;
    std::uint64_t last_count_ = 0;
    std::vector<double> history_;  // oldest first, at most kHistory
    std::uint64_t lost_ = 0;       // snapshots a full queue refused
};

}  // namespace tarvo::stats

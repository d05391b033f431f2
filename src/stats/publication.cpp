/*
 * Builds the packet loop's statistics snapshots. Each publish call adds a packets-per-second
 * sample to a short history used for the heartbeat. offer then fills a StatsMessage from the
 * shared counters, the process table and the rings, and pushes it without waiting.
 */
#include "stats/publication.h"

#include <algorithm>
#include <utility>

namespace tarvo::stats {
namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Publication::Publication(GlobalCountersPtr counters, std::shared_ptr<StatsQueue> queue,
                         Clock::time_point start)
    : counters_(std::move(counters)),
      queue_(std::move(queue)),
      start_(start),
      last_stats_(start),
      last_window_reset_(start) {
    history_.reserve(kHistory);
}

void Publication::push_sample(double pps) {
    // Dropping the front sample keeps at most kHistory samples, oldest first.
    if (history_.size() == kHistory) history_.erase(history_.begin());
    history_.push_back(pps);
}

void Publication::publish_idle(Clock::time_point now, const ProcStats& procs, const Rings& rings) {
    // last_count_ is left unchanged, so packets counted since the last hook still count in the
    // next hook's delta.
    push_sample(0.0);
    offer(0.0, now, procs, rings);
    last_stats_ = now;
}

void Publication::publish_hook(Clock::time_point now, ProcStats& procs, const Rings& rings) {
    const double elapsed = seconds(now - last_stats_);
    const std::uint64_t count = counters_->packet_count.load();
    const std::uint64_t delta = count >= last_count_ ? count - last_count_ : 0;
    // Example: 500 packets over 0.5 s give 1000. An interval under a millisecond is taken as one
    // millisecond, and a counter that went down gives 0.
    const double pps = static_cast<double>(delta) / std::max(elapsed, 0.001);
    push_sample(pps);
    offer(pps, now, procs, rings);
    if (now - last_window_reset_ >= kWindow) {
        procs.reset_window(now);
        last_window_reset_ = now;
    }
    last_stats_ = now;
    last_count_ = count;
}

void Publication::offer(double pps, Clock::time_point now, const ProcStats& procs, const Rings& rings) {
    if (!queue_) return;
    StatsMessage m;
    m.packet_count = counters_->packet_count.load();
    m.block_count = counters_->block_count.load();
    m.alert_count = counters_->alert_count.load();
    m.pps = pps;
    m.runtime_secs = seconds(now - start_);
    m.avg_pps = static_cast<double>(m.packet_count) / std::max(m.runtime_secs, 0.001);
    m.heartbeat = heartbeat(history_);
    m.top_procs = procs.top();
    m.recent_threats = rings.threats.snapshot();
    m.recent_logs = rings.logs.snapshot();
    m.normal_logs = rings.normal.snapshot();
    // A full queue drops the message, and lost_ counts it.
    if (!queue_->try_push(std::move(m))) ++lost_;
}

}  // namespace tarvo::stats

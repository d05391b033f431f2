#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/log_entry.h"
#include "util/bounded_queue.h"
#include "util/net.h"

namespace tarvo::stats {

// One published process.
struct ProcSummary {
    std::uint32_t pid = 0;
    std::string name;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t blocked = 0;
    std::uint64_t alerted = 0;
    std::uint64_t unique_dsts = 0;
    std::uint64_t protocol_cnt = 0;
};

// What the packet loop hands to the publisher: a whole snapshot but the two settings.
struct StatsMessage {
    std::uint64_t packet_count = 0;
    std::uint64_t block_count = 0;
    std::uint64_t alert_count = 0;
    double pps = 0.0;
    double avg_pps = 0.0;
    double runtime_secs = 0.0;
    std::string heartbeat;
    std::vector<ProcSummary> top_procs;
    std::vector<std::string> recent_threats;
    std::vector<logger::LogEntry> recent_logs;
    std::vector<logger::LogEntry> normal_logs;
};

// The published statistics snapshot, self-contained so that readers serialise it
// without touching the packet path.
struct LiveStats : StatsMessage {
    bool normal_logging_enabled = false;
    std::uint64_t normal_sample_divisor = 0;
};

// The snapshot's JSON object, keys in their published order. Doubles print in their
// shortest exact form (a whole value keeps ".0"), non-finite ones as null.
nlohmann::ordered_json to_json(const LiveStats& stats);
// Compact text of to_json; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string to_json_text(const LiveStats& stats);

// The packets-per-second history as 30 characters: underscores for missing samples, then
// one of "_.-^|" per sample, scaled to the largest sample (at least 1.0).
std::string heartbeat(const std::vector<double>& history);

using StatsQueue = BoundedQueue<StatsMessage>;
inline constexpr std::size_t kStatsQueueCapacity = 4;

// The snapshot readers see. Only the publisher writes, twice a second at most; readers
// hold the lock only while they copy or serialise.
class LiveStatsHolder {
public:
    LiveStats copy() const;
    std::string json() const;
    // Swaps in the newest message and the two settings.
    void apply(StatsMessage message, bool normal_logging_enabled, std::uint64_t normal_sample_divisor);

private:
    mutable std::shared_mutex mutex_;
    LiveStats stats_;
};

using LiveStatsHolderPtr = std::shared_ptr<LiveStatsHolder>;

struct PublisherSettings {
    bool normal_logging_enabled = false;
    std::uint64_t normal_sample_divisor = 1;  // 0 is taken as 1
};

inline constexpr auto kPublishInterval = std::chrono::milliseconds(500);

// Moves the newest queued snapshot into the holder every 500 ms, the first pass at once.
// Runs until the io_context stops.
net::awaitable<void> run_stats_publisher(std::shared_ptr<StatsQueue> queue, LiveStatsHolderPtr holder,
                                         PublisherSettings settings);

// One pass of the publisher: true when a message was taken.
bool publish_pending(StatsQueue& queue, LiveStatsHolder& holder, const PublisherSettings& settings);

}  // namespace tarvo::stats

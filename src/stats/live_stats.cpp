/*
 * Turns the published statistics into JSON, draws the packets-per-second heartbeat, and keeps the
 * current snapshot behind a shared mutex. The packet loop queues StatsMessage values.
 * run_stats_publisher wakes every kPublishInterval, publish_pending drains the queue and keeps
 * only the newest, and LiveStatsHolder::apply swaps that message in along with the two settings.
 * Readers call copy or json, which take the lock shared, so they can run together while apply
 * takes it exclusively.
 */
#include "stats/live_stats.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace tarvo::stats {
namespace {

constexpr std::size_t kHeartbeatWidth = 30;
constexpr std::string_view kLevels = "_.-^|";

// Keys are written in a fixed order, and the level is written as its describe text.
nlohmann::ordered_json entry_json(const logger::LogEntry& e) {
    nlohmann::ordered_json j;
    j["time"] = e.time;
    j["level"] = logger::describe(e.level);
    j["src_ip"] = e.src_ip;
    j["dst_ip"] = e.dst_ip;
    j["src_port"] = e.src_port;
    j["dst_port"] = e.dst_port;
    j["proto"] = e.proto;
    j["process"] = e.process;
    j["detail"] = e.detail;
    return j;
}

nlohmann::ordered_json entries_json(const std::vector<logger::LogEntry>& entries) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& e : entries) arr.push_back(entry_json(e));
    return arr;
}

}  // namespace

nlohmann::ordered_json to_json(const LiveStats& s) {
    nlohmann::ordered_json j;
    j["packet_count"] = s.packet_count;
    j["block_count"] = s.block_count;
    j["alert_count"] = s.alert_count;
    // The serialiser writes a non-finite double as null.
    j["pps"] = s.pps;
    j["avg_pps"] = s.avg_pps;
    j["runtime_secs"] = s.runtime_secs;
    j["heartbeat"] = s.heartbeat;
    auto procs = nlohmann::ordered_json::array();
    for (const auto& p : s.top_procs) {
        nlohmann::ordered_json o;
        o["pid"] = p.pid;
        o["name"] = p.name;
        o["packets"] = p.packets;
        o["bytes"] = p.bytes;
        o["blocked"] = p.blocked;
        o["alerted"] = p.alerted;
        o["unique_dsts"] = p.unique_dsts;
        o["protocol_cnt"] = p.protocol_cnt;
        procs.push_back(std::move(o));
    }
    j["top_procs"] = std::move(procs);
    j["recent_threats"] = s.recent_threats;
    j["recent_logs"] = entries_json(s.recent_logs);
    j["normal_logs"] = entries_json(s.normal_logs);
    j["normal_logging_enabled"] = s.normal_logging_enabled;
    j["normal_sample_divisor"] = s.normal_sample_divisor;
    return j;
}

std::string to_json_text(const LiveStats& stats) {
    return to_json(stats).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string heartbeat(const std::vector<double>& history) {
    const std::size_t n = std::min(history.size(), kHeartbeatWidth);
    const auto samples = std::span(history).last(n);
    double top = 1.0;
    // The scale starts at 1.0, so samples below one packet per second are not stretched to full
    // height.
    for (const double v : samples) top = std::max(top, v);
    std::string out(kHeartbeatWidth - n, '_');
    for (const double v : samples) {
        // Example: samples 2 and 4 give top 4 and levels 2 and 4, so the result is 28 underscores,
        // then '-' and '|'. A lone 0.3 gives 0.3 * 4 = 1.2, which rounds to 1, '.'.
        const double scaled = std::clamp(v / top, 0.0, 1.0) * 4.0;
        // std::round takes halves away from zero; NaN (never produced) reads as level 0.
        const auto level = std::isnan(scaled) ? 0 : static_cast<std::size_t>(std::round(scaled));
        out += kLevels[level];
    }
    return out;
}

LiveStats LiveStatsHolder::copy() const {
    std::shared_lock lock(mutex_);
    return stats_;
}

std::string LiveStatsHolder::json() const {
    std::shared_lock lock(mutex_);
    return to_json_text(stats_);
}

void LiveStatsHolder::apply(StatsMessage message, bool normal_logging_enabled,
                            std::uint64_t normal_sample_divisor) {
    // The old contents are destroyed after the lock is released.
    StatsMessage old = std::move(message);
    std::unique_lock lock(mutex_);
    // Swapping through the base reference exchanges only the message fields; the settings stay in
    // place and are set just below.
    std::swap(static_cast<StatsMessage&>(stats_), old);
    stats_.normal_logging_enabled = normal_logging_enabled;
    stats_.normal_sample_divisor = normal_sample_divisor == 0 ? 1 : normal_sample_divisor;
}

bool publish_pending(StatsQueue& queue, LiveStatsHolder& holder, const PublisherSettings& settings) {
    std::optional<StatsMessage> newest;
    while (auto m = queue.try_pop()) newest = std::move(m);
    if (!newest) return false;
    holder.apply(std::move(*newest), settings.normal_logging_enabled, settings.normal_sample_divisor);
    return true;
}

net::awaitable<void> run_stats_publisher(std::shared_ptr<StatsQueue> queue, LiveStatsHolderPtr holder,
                                         PublisherSettings settings) {
    net::steady_timer tick(co_await net::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        publish_pending(*queue, *holder, settings);
        // Each deadline steps from the previous one, so wake-up delays do not add up. After a
        // stall the missed deadlines have already passed, and passes run back to back until the
        // loop catches up.
        next += kPublishInterval;
        tick.expires_at(next);
        boost::system::error_code ec;
        co_await tick.async_wait(net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
    }
}

}  // namespace tarvo::stats

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blocker/process.h"
#include "capture/engine.h"
#include "capture/packet_info.h"
#include "detector/gate.h"
#include "detector/tracker.h"
#include "export/dispatcher.h"
#include "logger/clock_cache.h"
#include "logger/line_limiter.h"
#include "logger/log_entry.h"
#include "logger/security_log.h"
#include "policy/engine.h"
#include "resolver/resolver.h"
#include "response/responder.h"
#include "stats/counters.h"
#include "stats/live_stats.h"
#include "stats/proc_stats.h"
#include "stats/publication.h"
#include "util/ip.h"
#include "util/net.h"
#include "util/ring.h"

namespace tarvo {

struct LoopSettings {
    bool log_normal_traffic = false;
    std::uint64_t normal_sample_divisor = 100;  // 0 is taken as 1
    std::uint64_t normal_ring_capacity = 200;   // clamped to 1..2048
};

// The components the loop reports to.
struct LoopOutputs {
    GlobalCountersPtr counters;
    logger::AlertLoggerPtr alerts;                       // may be null: lines are dropped
    std::shared_ptr<const logger::ClockCache> clock;     // may be null: time formatted per event
    policy::PolicyEnginePtr policy;                      // may be null: everything is allowed
    resolver::ProcessResolverPtr resolver;               // may be null: nothing is attributed
    std::shared_ptr<stats::StatsQueue> stats;            // may be null: no snapshots
    // Both may be null: no process enforcement, or no kernel blocks asked for it.
    blocker::ProcessBlockerPtr process_blocker = nullptr;
    std::shared_ptr<blocker::ProcessBlocker::RequestQueue> kernel_requests = nullptr;
    exports::ExportQueuePtr exports = nullptr;  // may be null: no export
    response::ResponderPtr responder = nullptr;  // may be null: detections block nothing
};


// The text of recently seen addresses, direct-mapped: a flood repeats its addresses (the
// host's own above all), and formatting one costs more than the rest of its line. Owned
// by the loop.
class AddressTextCache {
public:
    static constexpr std::size_t kEntries = 1024;

    AddressTextCache() : entries_(kEntries) {}

    // Both texts, valid until the next call.
    std::pair<std::string_view, std::string_view> pair(const IpAddr& src, const IpAddr& dst) {
        Entry& s = lookup(src);
        Entry& d = slot(dst);
        if (&s == &d && !(s.filled && s.key == dst)) {
            // Both hash to one slot: the second is formatted aside so the first stays valid.
            const std::size_t len = dst.format_to(spare_.data());
            return {s.view(), {spare_.data(), len}};
        }
        return {s.view(), fill(d, dst).view()};
    }

private:
    struct Entry {
        IpAddr key;
        bool filled = false;
        std::uint8_t len = 0;
        std::array<char, 46> text{};
        std::string_view view() const { return {text.data(), len}; }
    };
    Entry& slot(const IpAddr& a) { return entries_[std::hash<IpAddr>{}(a) & (kEntries - 1)]; }
    Entry& lookup(const IpAddr& a) { return fill(slot(a), a); }
    static Entry& fill(Entry& e, const IpAddr& a) {
        if (e.filled && e.key == a) return e;
        e.key = a;
        e.filled = true;
        e.len = static_cast<std::uint8_t>(a.format_to(e.text.data()));
        return e;
    }

    std::vector<Entry> entries_;
    std::array<char, 46> spare_{};
};

// Lets the diagnostic event of one rule's decisions through at most once per second;
// the one let through after others were held back carries how many. Only the events are
// limited: every decision still gets its alerts.log line. Owned by the loop, driven by
// its `now`.
class RuleEventLimiter {
public:
    static constexpr std::chrono::seconds kInterval{1};

    // For a fresh rule set of `rules` rules: each one's next event goes through.
    void reset(std::size_t rules);
    logger::DecisionEvent admit(std::size_t rule, std::chrono::steady_clock::time_point now);

private:
    std::vector<logger::LineGate> gates_;  // by the rule's position in the rule set
};

// The per-packet pipeline: counting, attribution, detection, enforcement, policy and
// statistics, in that order. Owned and driven by the main task (the daemon) or by the
// replay benchmark; its state needs no locks.
class PacketLoop {
public:
    // `start` is the run's start instant: the statistics count their times from it.
    PacketLoop(LoopOutputs outputs, detector::DetectionGate gate, LoopSettings settings,
               std::chrono::steady_clock::time_point start);
    explicit PacketLoop(GlobalCountersPtr counters);  // counting only: no outputs, no gate data

    // Runs one decoded packet through every stage. `now` is the one clock read for it.
    void process(const capture::PacketInfo& packet, std::chrono::steady_clock::time_point now);
    // The periodic work, driven by the clock with traffic or without: the statistics
    // snapshot (every 500 ms after packets, every 2 s without) and the tracker's collection.
    void tick(std::chrono::steady_clock::time_point now);

    std::uint64_t packets() const noexcept { return packet_counter_; }
    const Ring<logger::LogEntry>& recent_logs() const { return recent_logs_; }
    const Ring<std::string>& recent_threats() const { return recent_threats_; }
    const Ring<logger::LogEntry>& normal_logs() const { return normal_logs_; }
    const detector::ScanTracker& tracker() const { return tracker_; }
    const stats::ProcStats& proc_stats() const { return procs_; }
    const stats::Publication& publication() const { return publication_; }

private:
    // Both run for every packet: inlined into process(), their rare paths kept out of line.
    [[gnu::always_inline]] inline std::optional<detector::ThreatDetection> detect(const capture::PacketInfo& packet,
                                                    capture::Protocol::Kind kind,
                                                    const resolver::ProcessEntry* owner,
                                                    std::chrono::steady_clock::time_point now);

    [[gnu::always_inline]] inline const resolver::ProcessEntry* attribute(
        const capture::PacketInfo& packet, capture::Protocol::Kind kind,
        std::chrono::steady_clock::time_point now);
    [[gnu::noinline]] void handle_threat(const capture::PacketInfo& packet,
                                         const detector::ThreatDetection& threat,
                                         const resolver::ProcessEntry* owner,
                                         std::chrono::steady_clock::time_point now);
    // True when the packet's process is blocked; the packet is then recorded as blocked.
    [[gnu::always_inline]] inline bool process_blocked(const capture::PacketInfo& packet,
                                                       const resolver::ProcessEntry* owner,
                                                       std::chrono::steady_clock::time_point now);
    [[gnu::noinline]] void record_process_block(const capture::PacketInfo& packet,
                                                const resolver::ProcessEntry& owner,
                                                std::string_view reason,
                                                std::chrono::steady_clock::time_point now);
    // The far end of the packet, which a process block drops in the kernel: never one of
    // the host's own addresses, nor one no remote peer can have.
    std::optional<IpAddr> block_target(const capture::PacketInfo& packet) const;
    [[gnu::always_inline]] inline void apply_policy(const capture::PacketInfo& packet,
                                                    const resolver::ProcessEntry* owner,
                                                    std::chrono::steady_clock::time_point now);
    [[gnu::noinline]] void refresh_rules(std::uint64_t version);
    // The BLOCK or ALERT of a matched rule: lines, counters, the recent-log ring, and the
    // diagnostic event as the limiter allows.
    [[gnu::noinline]] void record_decision(const capture::PacketInfo& packet,
                                           const resolver::ProcessEntry* owner,
                                           const policy::PolicyRule& rule,
                                           std::chrono::steady_clock::time_point now);
    // Queues a decision's export event, built only while a client would see it.
    void export_event(exports::ExportKind kind, exports::ExportSeverity severity,
                      const capture::PacketInfo& packet, std::string_view src, std::string_view dst,
                      std::string_view process, std::string_view detail,
                      std::chrono::steady_clock::time_point now);
    // Writes the sample that every normal_sample_divisor-th allowed packet makes.
    [[gnu::noinline]] void sample_normal(const capture::PacketInfo& packet, std::string_view process,
                                         std::chrono::steady_clock::time_point now);
    stats::Publication::Rings rings() const { return {recent_threats_, recent_logs_, normal_logs_}; }
    logger::ClockCache::Text time_text() const;

    LoopOutputs out_;
    detector::DetectionGate gate_;
    LoopSettings settings_;
    detector::ScanTracker tracker_;
    Ring<logger::LogEntry> recent_logs_{logger::kRecentLogsCapacity};
    Ring<std::string> recent_threats_{logger::kRecentThreatsCapacity};
    Ring<logger::LogEntry> normal_logs_;
    std::uint64_t packet_counter_ = 0;  // saturating
    std::uint64_t normal_sample_counter_ = 0;
    std::uint64_t packets_at_snapshot_ = 0;  // packet_counter_ at the last snapshot
    // The rules as last seen: refreshed when the engine's version moves, so a packet
    // costs one atomic load instead of a lock.
    std::shared_ptr<const policy::PolicyEngine::RuleSet> rules_;
    std::uint64_t rules_version_ = 0;
    RuleEventLimiter rule_events_;  // sized with rules_
    // One slot shared by every process block: a blocked program's flood is one event a second.
    RuleEventLimiter process_block_events_;
    AddressTextCache address_texts_;
    std::optional<resolver::ProcessResolver::Reader> owners_;  // with out_.resolver
    blocker::ProcessBlocker::CleanCache process_clean_;        // with out_.process_blocker

    stats::ProcStats procs_;
    stats::Publication publication_;
};

// The resolver's tagger for the loop: each name's process-list class, which the loop
// hands to the detectors. A resolver without it tags every process as in neither list.
resolver::ProcessResolver::Tagger process_class_tagger();

// Takes one answer from the engine and processes it when it is a packet.
capture::Poll poll_once(capture::CaptureEngine& engine, PacketLoop& loop);

inline constexpr auto kIdlePause = std::chrono::milliseconds(10);
// How often the loop's periodic work runs.
inline constexpr auto kTickInterval = std::chrono::milliseconds(100);
// Turns in a row with a frame after which the loop lets other tasks run and looks at the
// clock: packets pay nothing for the periodic work.
inline constexpr std::uint32_t kBusyTurns = 1024;

// Runs loop.tick when `next` has come, and sets `next` a tick interval on. Reads the clock.
void tick_when_due(PacketLoop& loop, std::chrono::steady_clock::time_point& next);

// Feeds the engine's packets to `loop` until `run_flag` is cleared, and ticks it on the
// clock: after every empty poll and every kBusyTurns turns with a frame. Only an empty
// queue costs a pause: an undecodable frame is released and the next one taken at once,
// so a flood of non-IP frames cannot hold real traffic back. `turns`, when given, counts
// the loop's turns, with a packet or without: the watchdog's sign of progress.
net::awaitable<void> run_packet_loop(capture::CaptureEngine& engine, PacketLoop& loop,
                                     const std::atomic<bool>& run_flag,
                                     std::atomic<std::uint64_t>* turns = nullptr);

}  // namespace tarvo

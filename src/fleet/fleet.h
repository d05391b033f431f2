#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "blocker/ip_blocker.h"
#include "config/settings.h"
#include "export/dispatcher.h"
#include "export/spool.h"
#include "fleet/decision.h"
#include "logger/line_limiter.h"
#include "util/expected.h"
#include "util/ip.h"

namespace tarvo::fleet {

inline constexpr const char* kDecisionStream = "TARVO_DECISIONS";
inline constexpr const char* kEventStream = "TARVO_EVENTS";
inline constexpr const char* kDefaultSpoolDir = "/var/lib/tarvo/fleet-spool";

// Why a fleet decision was not applied here.
enum class Refusal : std::uint8_t { Exempt, Invalid, BlockFailed, Limit };
inline constexpr std::size_t kRefusals = 4;

struct FleetOptions {
    config::FleetConfig config;
    std::string host;  // this host's fleet name (the hostname when the configuration has none)
    std::filesystem::path spool_dir = kDefaultSpoolDir;
    std::size_t event_queue_limit = 65'536;      // events waiting in memory for the publisher
    std::size_t decision_queue_limit = 100'000;  // decisions waiting while the servers are away
    std::size_t fetch_batch = 4096;              // decisions fetched, and applied, together
    std::size_t max_blocks = 100'000;            // fleet blocks at once
    std::chrono::milliseconds fetch_wait{250};
    std::function<std::chrono::system_clock::time_point()> wall_clock =
        std::chrono::system_clock::now;
};

// What `tarvo-cli fleet` and the metrics show.
struct FleetStatus {
    std::string host;
    std::vector<std::string> servers;  // as configured, without credentials
    std::string state;                 // "connected", "connecting", "reconnecting", "closed"
    std::string server;                // the one connected to
    std::uint64_t lag = 0;             // decisions in the stream this host has not applied yet
    std::uint64_t published = 0;       // decisions of this host acknowledged by the servers
    std::uint64_t applied = 0;         // other hosts' decisions applied here
    std::uint64_t skipped = 0;         // expired before they arrived, or already in force
    std::uint64_t refused_exempt = 0;
    std::uint64_t refused_invalid = 0;
    std::uint64_t refused_failed = 0;
    std::uint64_t refused_limit = 0;  // max_blocks fleet blocks in force
    std::uint64_t decisions_lost = 0;  // never published: the waiting queue was full
    std::uint64_t events_published = 0;
    std::uint64_t events_spooled = 0;
    std::uint64_t events_lost = 0;
    std::uint64_t events_waiting = 0;  // queued, being published, or in the spool
    std::uint64_t reconnects = 0;
    bool connected = false;

    nlohmann::json to_json() const;
};

// This host's membership in the fleet: its block decisions go to the decisions stream and
// the other hosts' come back from it through a durable consumer of its own; its export events
// go to the event stream, through an on-disk spool while the servers are away. A thread
// publishes, another applies; neither ever holds the packet loop.
class Fleet : public exports::EventTap, public std::enable_shared_from_this<Fleet> {
public:
    // Errors: a credentials or password file that cannot be read.
    static Expected<std::shared_ptr<Fleet>, std::string> create(FleetOptions options);
    ~Fleet() override;
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Connects in the background (a daemon whose servers do not answer goes on alone and joins
    // when they do) and starts both threads. `exempt` names why an address must never be
    // blocked here, if it must not; `exports` (may be null) receives an event per fleet block.
    void start(blocker::LinuxBlockerPtr blocker,
               std::function<std::optional<std::string>(const IpAddr&)> exempt,
               exports::ExportQueuePtr exports);
    // Publishes what waits (a second at most), spools the events it could not, and
    // disconnects. Idempotent.
    void stop();

    // The blocker's change observer: queues this host's decision. Never waits.
    void announce(const blocker::BlockChange& change);
    // An export event's wire line. Any thread; never waits.
    void offer(const std::string& line) override;

    FleetStatus status() const;
    const std::string& host() const noexcept { return options_.host; }

    // The subject an event line goes to: tarvo.events.<host>.<kind>.
    static std::string event_subject(std::string_view host, std::string_view line);

private:
    struct Nats;  // the client's handles
    explicit Fleet(FleetOptions options, std::string password);

    // Connects, or keeps trying in the background; false when the options can never work.
    bool connect();
    void publish_loop();
    void apply_loop();
    bool ensure_streams();
    // One batch of messages, published and acknowledged; false when any was not.
    bool publish_batch(const std::vector<std::pair<std::string, std::string>>& subject_data,
                       const std::vector<std::string>& ids);
    bool publish_decisions(std::deque<Decision>& waiting);
    void spool_events(std::vector<std::string> lines);
    bool deliver_spool();
    bool publish_events(const std::vector<std::string>& lines, const std::string& key);
    void apply(const std::vector<std::string>& messages);
    void refuse(Refusal reason, const Decision& d, const std::string& why);
    void update_lag();
    void on_connected(const char* url, bool again);
    void on_disconnected();

    FleetOptions options_;
    std::string password_;
    std::unique_ptr<Nats> nats_;
    blocker::LinuxBlockerPtr blocker_;
    std::function<std::optional<std::string>(const IpAddr&)> exempt_;
    exports::ExportQueuePtr exports_;
    std::unique_ptr<exports::Spool> spool_;  // the publisher thread's
    std::chrono::steady_clock::time_point streams_retry_at_{};  // the publisher thread's
    logger::LineGate stream_line_;                               // the publisher thread's

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Decision> decisions_;        // guarded by mutex_
    std::vector<std::string> events_;       // guarded by mutex_
    bool stopping_ = false;                 // guarded by mutex_
    bool started_ = false;                  // guarded by mutex_

    std::thread publisher_;
    std::thread applier_;

    // The applier's own.
    std::unordered_set<std::string> seen_ids_;
    std::deque<std::string> seen_order_;
    std::array<logger::LineGate, kRefusals> refusal_lines_{};
    std::chrono::steady_clock::time_point lag_read_{};

    std::atomic<bool> js_ready_{false};    // the JetStream context exists
    std::atomic<bool> impossible_{false};  // the options can never connect
    std::atomic<bool> connected_{false};
    std::atomic<bool> ever_connected_{false};
    std::atomic<bool> streams_ready_{false};
    std::atomic<bool> closed_{false};
    std::atomic<std::uint64_t> lag_{0};
    std::atomic<std::uint64_t> published_{0};
    std::atomic<std::uint64_t> applied_{0};
    std::atomic<std::uint64_t> skipped_{0};
    std::array<std::atomic<std::uint64_t>, kRefusals> refused_{};
    std::atomic<std::uint64_t> decisions_lost_{0};
    std::atomic<std::uint64_t> events_published_{0};
    std::atomic<std::uint64_t> events_spooled_{0};
    std::atomic<std::uint64_t> events_lost_{0};
    std::atomic<std::uint64_t> events_queued_{0};   // events_.size(), readable without the lock
    std::atomic<std::uint64_t> events_in_hand_{0};  // taken by the publisher, not yet sent or spooled
    std::atomic<std::uint64_t> reconnects_{0};
    mutable std::mutex server_mutex_;
    std::string server_;  // guarded by server_mutex_
};

using FleetPtr = std::shared_ptr<Fleet>;

// A server URL as logs and status show it: any user and password it carries removed.
std::string redact_url(std::string_view url);

}  // namespace tarvo::fleet

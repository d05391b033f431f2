#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blocker/ip_blocker.h"
#include "blocker/store.h"
#include "config/settings.h"
#include "detector/threat.h"
#include "export/dispatcher.h"
#include "logger/line_limiter.h"
#include "policy/engine.h"
#include "util/bounded_queue.h"
#include "util/expected.h"
#include "util/ip.h"

namespace tarvo::response {

// Why a detection did not become a block.
enum class Refusal : std::uint8_t {
    OwnAddress,      // one of the host's own addresses
    SpecialAddress,  // loopback, unspecified, multicast, broadcast, link-local
    Trusted,         // in trusted_cidrs
    Gateway,         // a default gateway of the host
    NameServer,      // a name server of /etc/resolv.conf
    Peer,            // a server the daemon itself talks to
    AllowRule,       // an enabled Allow rule names the source
    Unblocked,       // an operator lifted its block while the attack went on
    MaxBlocks,       // max_blocks automatic blocks exist
    Rate,            // max_new_per_second reached
    QueueFull,       // the packet loop found the queue full
    BlockFailed,     // the kernel refused it
};
inline constexpr std::size_t kRefusals = 12;
// "own_address", "special_address", "trusted", "gateway", "name_server", "peer",
// "allow_rule", "unblocked", "max_blocks", "rate", "queue_full", "block_failed"
std::string_view describe(Refusal refusal);

// Addresses never blocked automatically, whatever they send: cutting the host off from
// them would do the attacker's work (a scan spoofed "from" the gateway).
struct Exemptions {
    std::vector<IpAddr> own;
    std::vector<IpNetwork> trusted;
    std::vector<IpAddr> gateways;
    std::vector<IpAddr> name_servers;
    std::vector<IpAddr> peers;

    // The reason `ip` (canonical) is exempt, if it is; Allow rules are asked apart.
    std::optional<Refusal> check(const IpAddr& ip) const;
};

// The default gateways of the routing tables under `proc_net` (route and ipv6_route).
std::vector<IpAddr> default_gateways(const std::filesystem::path& proc_net = "/proc/net");
// The `nameserver` addresses of a resolv.conf.
std::vector<IpAddr> name_servers(const std::filesystem::path& resolv_conf = "/etc/resolv.conf");
// The address of a URL's host (resolved when it is a name); none when it has none.
std::vector<IpAddr> url_addresses(std::string_view url);

// A detection handed over by the packet loop: its source, its category, and its export
// event as the loop built it (the auto_block event carries the same fields).
struct Request {
    IpAddr source;
    detector::ThreatCategory category = detector::ThreatCategory::SynScan;
    exports::ExportEvent event;
};

struct ResponderOptions {
    config::ResponseConfig config;
    std::uint64_t default_block_seconds = 3600;  // when config.block_seconds is absent
    bool dry_run = false;                        // Monitor mode: report, never block
    Exemptions exemptions;
    policy::PolicyEnginePtr policy;        // may be null: no Allow rules
    blocker::LinuxBlockerPtr blocker;
    blocker::BlockStorePtr store;          // may be null: automatic blocks are not kept
    exports::ExportQueuePtr exports;       // may be null
    std::size_t queue_capacity = 4096;
    std::function<std::chrono::steady_clock::time_point()> steady_clock =
        std::chrono::steady_clock::now;
    std::function<std::chrono::system_clock::time_point()> wall_clock =
        std::chrono::system_clock::now;
};

// The active response: detections of the configured categories become kernel blocks of
// their sources, for a time that grows for repeat offenders, within a rate and a count.
// The packet loop submits without waiting; one consumer thread (run) decides and blocks
// in batches. Counters are read from any thread.
class Responder {
public:
    static constexpr std::chrono::hours kRepeatWindow{24};
    // How long a lifted block's source stays pardoned after its last detection.
    static constexpr std::chrono::minutes kPardonQuiet{10};
    // How long the consumer waits for more requests to join a batch.
    static constexpr std::chrono::milliseconds kBatchWindow{2};

    // Errors: an unknown category name.
    static Expected<std::shared_ptr<Responder>, std::string> create(ResponderOptions options);

    // Whether detections of `category` are acted on. Packet loop; no lock.
    bool wants(detector::ThreatCategory category) const noexcept {
        return (categories_ >> static_cast<unsigned>(category) & 1U) != 0;
    }
    // Packet loop: never waits. A full queue drops the request and counts it.
    void submit(const Request& request);

    // The consumer: decides on batches until close(), then returns. A thread of its own.
    void run();
    void close() { queue_.close(); }
    // Decides on one batch at once (the consumer's step; tests drive it directly).
    void handle(std::vector<Request> batch);
    // Writes kept blocks that wait for the once-a-second write. Consumer thread, or after it.
    void flush_store();

    std::uint64_t blocks_total() const noexcept { return blocks_.load(std::memory_order_relaxed); }
    std::uint64_t would_block_total() const noexcept {
        return would_block_.load(std::memory_order_relaxed);
    }
    std::uint64_t refusals(Refusal r) const noexcept {
        return refusals_[static_cast<std::size_t>(r)].load(std::memory_order_relaxed);
    }
    bool dry_run() const noexcept { return options_.dry_run; }

    // How long the next block of `ip` lasts at `now` (the escalation); consumer thread.
    std::uint64_t duration_for(const IpAddr& ip, std::chrono::system_clock::time_point now) const;
    // Starts the escalation of a block kept from an earlier run. Before run().
    void remember(const IpAddr& ip, std::uint64_t secs, std::chrono::system_clock::time_point at);

private:
    // A block made within the repeat window, for the next one's length: small, since a
    // flood of sources leaves one per block.
    struct Past {
        std::uint32_t secs = 0;  // the length (the ceiling is far below 2^32 s)
        std::uint32_t at = 0;    // when, in wall-clock seconds since 1970
    };
    static std::uint32_t seconds_of(std::chrono::system_clock::time_point t);

    explicit Responder(ResponderOptions options, std::uint64_t categories);
    bool allowed_by_rule(const IpAddr& ip) const;
    void refuse(Refusal reason, const Request& request, std::chrono::steady_clock::time_point now);
    bool take_token(std::chrono::steady_clock::time_point now);
    void take_pardons(std::chrono::steady_clock::time_point now);
    void report(const Request& request, std::uint64_t secs, bool dry_run);
    // Between batches: pardons taken, kept blocks written when due.
    void settle(std::chrono::steady_clock::time_point now);
    void report_queue_full(std::chrono::steady_clock::time_point now);
    void flush_store_if_due(std::chrono::steady_clock::time_point now);
    void record_past(const IpAddr& ip, std::uint64_t secs, std::chrono::system_clock::time_point now);

    ResponderOptions options_;
    std::uint64_t categories_;  // bit per ThreatCategory value
    BoundedQueue<Request> queue_;

    // Consumer thread only.
    std::unordered_map<IpAddr, Past> past_;
    std::unordered_map<IpAddr, std::chrono::steady_clock::time_point> pardoned_;  // last detection
    // Monitor mode's would-be blocks and their ends, so that one is reported once.
    std::unordered_map<IpAddr, std::chrono::system_clock::time_point> dry_blocked_;
    std::array<logger::LineGate, kRefusals> refusal_lines_{};
    std::uint64_t queue_full_reported_ = 0;  // the count the last queue_full line told
    double tokens_ = 0;
    std::chrono::steady_clock::time_point refilled_{};
    // Automatic blocks not yet kept: the file is written at most once a second, so that a
    // flood of detections does not rewrite a large file for every block.
    std::vector<blocker::BlockStore::Entry> pending_store_;
    std::chrono::steady_clock::time_point store_written_{};
    // The blocker counts lapsed blocks until their records are dropped; at the cap they are,
    // at most once a second, so that expired blocks do not hold the count there.
    std::chrono::steady_clock::time_point lapsed_dropped_{};

    std::atomic<std::uint64_t> blocks_{0};
    std::atomic<std::uint64_t> would_block_{0};
    std::array<std::atomic<std::uint64_t>, kRefusals> refusals_{};
};

using ResponderPtr = std::shared_ptr<Responder>;

}  // namespace tarvo::response

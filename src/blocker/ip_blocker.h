#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "blocker/cache.h"
#include "blocker/nft.h"
#include "blocker/types.h"
#include "util/expected.h"
#include "util/ip.h"

namespace tarvo::blocker {

// One address the daemon has put into the kernel sets.
struct BlockEntry {
    IpAddr ip;
    std::string id;      // "tarvo-<ip>-<unix seconds at install>"
    std::string reason;  // "permanent-block", "timed-block-<N>s", "process-block: <name>(<pid>)"
    BlockOrigin origin;
    std::chrono::system_clock::time_point blocked_at;
    std::optional<std::chrono::system_clock::time_point> expires_at;  // absent: no expiry
    bool permanent = true;                                            // == !expires_at
};

// A block or unblock this host decided, as the fleet shares it. Fleet blocks applied here
// are not announced again; an operator's unblock of one is.
struct BlockChange {
    enum class Action : std::uint8_t { Block, Unblock };
    Action action = Action::Block;
    IpAddr ip;
    std::optional<std::chrono::system_clock::time_point> expires_at;  // absent: until unblock
    std::string reason;  // the listing's reason; an automatic block's category
    std::string origin;  // "Manual", "Auto", "Process", "Fleet" (an unblock: the lifted block's)
    std::chrono::system_clock::time_point at;
};

// How an unblock treats the block it finds.
struct UnblockOptions {
    bool announce = true;      // tell the change observer
    bool shared_only = false;  // lift only fleet and automatic blocks; leave the host's own others
};

struct LinuxBlockerOptions {
    NftRunner runner;  // empty: libnftables in the creating thread's network namespace
    std::function<std::chrono::system_clock::time_point()> wall_clock =
        std::chrono::system_clock::now;
    // Paces the warning about refused process blocks.
    std::function<std::chrono::steady_clock::time_point()> steady_clock =
        std::chrono::steady_clock::now;
    std::size_t cache_entries = BlockCache::kMaxEntries;
    std::size_t max_process_entries = 65'536;
};

// Address blocks enforced by the kernel through the table `inet tarvo`: two address sets
// (`blocked_ips`, `blocked_ips6`) and two base chains that drop traffic to or from them.
// One instance, created at startup and shared by the startup pre-blocks, the process
// blocker's consumer, the control handlers and shutdown. Every call may come from any
// thread; block and unblock hold the caller's thread for one `nft` run.
class LinuxBlocker {
public:
    static constexpr std::string_view kTable = "tarvo";
    static constexpr std::string_view kSet4 = "blocked_ips";
    static constexpr std::string_view kSet6 = "blocked_ips6";

    // Replaces whatever an earlier run left of the table with a fresh one (two nft runs).
    // Logs whether that worked and returns the blocker either way: without the table each
    // later block fails with its own nft error.
    static std::shared_ptr<LinuxBlocker> create(LinuxBlockerOptions options = {});

    // The script that builds the table, byte for byte.
    static std::string setup_script();

    // Block `ip` until unblock or cleanup. `installed` is false when it was already blocked,
    // in which case the id has no seconds part. An IPv4-mapped IPv6 address is blocked as
    // the IPv4 address it carries. Errors: the runner's; nothing is recorded then.
    Expected<BlockOutcome, BlockError> block_permanent(const IpAddr& ip);
    // As block_permanent, on behalf of a blocked program. Also fails (`Nftables`) once
    // 65,536 addresses are blocked for processes; the refusals are logged once a minute.
    Expected<BlockOutcome, BlockError> block_for_process(const IpAddr& ip, ProcessOrigin origin);
    // A block the kernel lifts by itself after `secs` (plus `nanos`); it leaves the listing
    // then too. A duration whose end the wall clock cannot represent (hundreds of years)
    // gives a block without expiry, still with reason "timed-block-<secs>s".
    Expected<BlockOutcome, BlockError> block_with_ttl(const IpAddr& ip, std::uint64_t secs,
                                                      std::uint32_t nanos = 0);

    struct Duration {
        std::uint64_t secs = 0;
        std::uint32_t nanos = 0;
    };
    struct Request {
        IpAddr ip;
        std::optional<Duration> duration;  // absent: until unblock
        BlockOrigin origin;
    };
    using Result = Expected<BlockOutcome, BlockError>;
    // Every request at once, each answered as the single calls above answer it, in order.
    // The new elements go to the kernel in transactions of up to kBatchElements; one the
    // kernel refuses fails alone, its batch's others are installed.
    std::vector<Result> block_many(std::vector<Request> requests);
    static constexpr std::size_t kBatchElements = 1024;
    // Up to this many new blocks of one call get a log line each at info level.
    static constexpr std::size_t kLoggedOneByOne = 16;

    // true: the block was lifted (also when the kernel element was already gone); false: no
    // live block of `ip` was recorded, and no nft runs. On an nft error the block stays
    // recorded and the error is returned.
    Expected<bool, BlockError> unblock(const IpAddr& ip, UnblockOptions how = {});

    // Called, under the blocker's operation lock, after each block this host decided went into
    // the kernel (not fleet blocks) and after each announced unblock of a live block. It must not
    // wait or call back into the blocker. Set once, before other threads block; empty: none.
    void set_change_observer(std::function<void(const BlockChange&)> observer) {
        observer_ = std::move(observer);
    }
    // Live fleet blocks (expired ones may be counted until the next list()).
    std::size_t fleet_blocks() const;

    // Live blocks: no-expiry ones first, then timed ones, each oldest first. Drops the
    // records of blocks that have expired.
    std::vector<BlockEntry> list();

    // Deletes the table and forgets every block. Never fails.
    void cleanup();

    // Whether a live block of `ip` (in its canonical form) exists; logs nothing.
    bool blocked(const IpAddr& ip) const;

    // Live blocks made by the active response (expired ones may still be counted until the
    // next list() or forget_lapsed()).
    std::size_t auto_blocks() const;
    // Drops the records of blocks the kernel's timeout has lifted; auto_blocks() is exact
    // afterwards. A pass over every record.
    void forget_lapsed();
    // The automatic blocks an unblock lifted since the last call, with their categories.
    std::vector<std::pair<IpAddr, std::string>> take_lifted_auto();

    // Blocks put into the kernel since the start, by anyone (already-blocked answers and
    // failures not counted).
    std::uint64_t installed_total() const noexcept {
        return installed_total_.load(std::memory_order_relaxed);
    }

private:
    // A request checked and ready for the kernel.
    struct Pending {
        std::size_t index;  // into the caller's requests
        bool timed;
        std::string element;  // the set element's text: "<ip>" or "<ip> timeout <t>"
    };

    explicit LinuxBlocker(LinuxBlockerOptions options);
    void setup();
    Result block(IpAddr ip, std::optional<Duration> duration, BlockOrigin origin);
    // Caller holds op_mutex_. The already-blocked answer, or nothing when `ip` must go in.
    std::optional<BlockOutcome> already_blocked(const IpAddr& ip,
                                                std::chrono::system_clock::time_point now);
    // Runs the add elements of `pending` in one transaction; when it fails, halves and tries
    // again until each failing element has its own error in `results`. Caller holds op_mutex_.
    void install(std::vector<Request>& requests, std::span<const Pending> pending,
                 std::vector<std::optional<Result>>& results, bool quiet);
    void record(Request& request, bool timed, std::string ip_text, Result& result, bool quiet);
    BlockError refuse_process_block();  // caller holds op_mutex_
    bool live_in_map(const IpAddr& ip, std::chrono::system_clock::time_point now) const;
    // Caller holds map_mutex_ for writing.
    // What the map keeps of a block: a tenth of a BlockEntry, which list() rebuilds. A
    // hundred thousand blocks of a flood stay within a few megabytes.
    struct Record {
        enum class Kind : std::uint8_t { Manual, Process, Auto, Fleet };
        std::chrono::system_clock::time_point blocked_at;
        std::chrono::system_clock::time_point expires_at;  // when `timed`
        std::uint64_t requested_secs = 0;                   // a Manual block's asked-for length
        Kind kind = Kind::Manual;
        bool timed = false;
        bool requested = false;                  // a Manual block asked for a length
        // Auto: the category; Fleet: the reason. Interned, lives as long as the blocker.
        const std::string* category = nullptr;
        const std::string* host = nullptr;       // Fleet: the deciding host, interned
        std::unique_ptr<ProcessOrigin> process;  // Process
        bool expired(std::chrono::system_clock::time_point now) const {
            return timed && expires_at <= now;
        }
    };
    BlockEntry entry_of(const IpAddr& ip, const Record& record) const;
    // Caller holds map_mutex_ for writing.
    const std::string* intern_locked(const std::string& category);
    void erase_locked(std::unordered_map<IpAddr, Record>::iterator it);
    void count_locked(const Record& record, int delta);

    LinuxBlockerOptions options_;

    // Serialises block and unblock end to end, nft run included.
    std::mutex op_mutex_;
    // guarded by op_mutex_
    std::uint64_t refused_ = 0;
    std::optional<std::chrono::steady_clock::time_point> refusal_logged_at_;

    // The map and the cache are never locked together.
    mutable std::shared_mutex map_mutex_;
    std::unordered_map<IpAddr, Record> blocked_;     // guarded by map_mutex_
    std::unordered_set<std::string> categories_;     // guarded by map_mutex_; never shrinks
    std::size_t process_entries_ = 0;                 // guarded by map_mutex_
    std::size_t auto_entries_ = 0;                    // guarded by map_mutex_
    std::size_t fleet_entries_ = 0;                   // guarded by map_mutex_
    std::function<void(const BlockChange&)> observer_;  // called under op_mutex_
    std::vector<std::pair<IpAddr, std::string>> lifted_auto_;  // guarded by map_mutex_
    // Entries with an expiry; while there are none a cache hit needs no look at the map.
    std::atomic<std::size_t> timed_entries_{0};  // written under map_mutex_
    std::atomic<std::uint64_t> installed_total_{0};

    mutable std::shared_mutex cache_mutex_;
    BlockCache cache_;  // guarded by cache_mutex_
};

using LinuxBlockerPtr = std::shared_ptr<LinuxBlocker>;

}  // namespace tarvo::blocker

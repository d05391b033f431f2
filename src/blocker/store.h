#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <unordered_set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>
#include <utility>
#include <vector>

#include "blocker/ip_blocker.h"
#include "util/expected.h"
#include "util/ip.h"

namespace tarvo::blocker {

// The address blocks operators made (control socket, dashboard), kept on disk so that a
// restart restores them. Process blocks are never kept: their PIDs do not survive. One
// instance, opened at startup and shared by the control handlers; any thread. Each change
// rewrites the whole file before the call returns. An address is kept in its canonical form
// (an IPv4-mapped IPv6 address as the IPv4 address), the one the kernel blocks, whichever
// form a caller passes or an older file holds.
class BlockStore {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::string_view kDefaultDir = "/var/lib/tarvo";
    static constexpr std::string_view kFileName = "blocks.json";

    struct Entry {
        IpAddr ip;
        std::optional<std::chrono::system_clock::time_point> expires_at;  // absent: permanent
        // An automatic block's detection category and whole length (for the next one's
        // escalation); empty and 0 for an operator's block.
        std::string category{};
        std::uint64_t duration_secs = 0;
        bool operator==(const Entry&) const = default;
    };

    // Reads `dir`/blocks.json; a missing file is an empty store. A file that cannot be read
    // or parsed is renamed blocks.json.bad-<unix seconds> with a warning, and the store
    // starts empty. Entries already expired are dropped. Never fails: the directory is
    // only created by the first write.
    static std::shared_ptr<BlockStore> open(std::filesystem::path dir,
                                            WallClock wall_clock = std::chrono::system_clock::now);

    // The kept blocks still in force, addresses in ascending order.
    std::vector<Entry> entries() const;

    // Keeps a block of `ip` (replacing any earlier one of it), or forgets it. Errors: the
    // file could not be written; the record in memory changes all the same, and the next
    // change writes it again.
    Expected<Ok, std::string> record_block(
        const IpAddr& ip, std::optional<std::chrono::system_clock::time_point> expires_at);
    Expected<Ok, std::string> record_unblock(const IpAddr& ip);
    // Keeps every entry with one write.
    Expected<Ok, std::string> record_blocks(const std::vector<Entry>& entries);

    const std::filesystem::path& path() const { return path_; }

    // The file's text for `entries`, and the entries of a text (nullopt: not a store file).
    static std::string serialize(const std::vector<Entry>& entries);
    static std::optional<std::vector<Entry>> parse(std::string_view text);

private:
    BlockStore(std::filesystem::path dir, WallClock wall_clock);
    // Caller holds mutex_.
    Expected<Ok, std::string> write_locked();
    void drop_expired_locked(std::chrono::system_clock::time_point now);

    std::filesystem::path dir_;
    std::filesystem::path path_;
    WallClock wall_clock_;
    mutable std::mutex mutex_;
    // What the map keeps of an entry: a flood's 100,000 automatic blocks share a handful
    // of category texts.
    struct Kept {
        std::optional<std::chrono::system_clock::time_point> expires_at;
        std::uint64_t duration_secs = 0;
        const std::string* category = nullptr;  // interned; null for an operator's block
    };
    Kept kept_locked(const Entry& e);  // caller holds mutex_
    static Entry entry_of(const IpAddr& ip, const Kept& kept);

    std::map<IpAddr, Kept> blocks_;            // guarded by mutex_
    std::unordered_set<std::string> categories_;  // guarded by mutex_; never shrinks
};

using BlockStorePtr = std::shared_ptr<BlockStore>;

// What a restart put back: the addresses blocked again (not those blocked already), and
// those nft refused with why.
struct RestoredBlocks {
    std::vector<IpAddr> restored;
    std::vector<std::pair<IpAddr, std::string>> failed;
};

// Blocks every kept address again, a permanent one as such and a timed one for the time it
// has left at `now`, an automatic one with its origin; one whose end has come is skipped.
// One the kernel refused stays kept, for the next start to try again; one no block may
// hold (loopback, multicast...) is reported as refused and forgotten. All in one batch.
RestoredBlocks restore_blocks(BlockStore& store, LinuxBlocker& blocker,
                              std::chrono::system_clock::time_point now);

// Replaces `path` with `content` so that a crash at any point leaves either the old file
// or the new one: a temporary file in the same directory, written and synced, renamed
// over `path`, then the directory synced. The file gets `mode`.
Expected<Ok, std::string> write_file_atomically(const std::filesystem::path& path,
                                                std::string_view content, unsigned mode);

}  // namespace tarvo::blocker

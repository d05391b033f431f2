/*
 * Keeps the daemon's address blocks across restarts as a versioned JSON file with one entry per
 * address. open() loads the file into an in-memory map, guarded by mutex_, and sets an unreadable
 * file aside. Each record_* call changes the map and then rewrites the whole file through
 * write_file_atomically. restore_blocks replays the unexpired entries into a LinuxBlocker as one
 * batch and reports which were installed and which failed.
 */
#include "blocker/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "logger/logger.h"
#include "util/safe_file.h"
#include "util/unique_fd.h"

namespace tarvo::blocker {
namespace {

constexpr std::string_view kTarget = "tarvo::blocker::store";
// Written into every file; parse rejects a document whose "version" is anything else, so a file is
// never read under a format it was not written in.
constexpr int kVersion = 1;
// Far above any real block list; a larger file is not ours.
constexpr std::uintmax_t kMaxFileBytes = 64ULL * 1024 * 1024;

using TimePoint = std::chrono::system_clock::time_point;

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

std::int64_t to_unix_ms(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Only milliseconds from 0 to INT64_MAX / 1,000,000 (about 9.2e12 ms, some 292 years after the
// epoch) are accepted, so the count still fits in int64 once it is converted to a nanosecond
// duration.
std::optional<TimePoint> from_unix_ms(std::int64_t ms) {
    // The clock's range is hundreds of years either way; milliseconds beyond it are not ours.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (ms < 0 || ms > kLimit) return std::nullopt;
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

// The file's text, or why it cannot be had. nullopt text: there is no file.
Expected<std::optional<std::string>, std::string> read_whole(const std::filesystem::path& path) {
    // symlink_status looks at the path itself, so a symlink in the file's place is seen as a link
    // and refused as not regular instead of being followed.
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        // A missing file, or a parent that is missing or is not a directory, means there are no
        // stored blocks; any other status error is reported.
        if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
            return std::optional<std::string>();
        }
        return Unexpected(ec.message());
    }
    if (!std::filesystem::is_regular_file(status)) {
        return Unexpected(std::string("not a regular file"));
    }
    // The size is checked before reading, and read_all is capped at the same limit because the
    // file could grow between the two steps.
    if (std::filesystem::file_size(path, ec) > kMaxFileBytes || ec) {
        return Unexpected(ec ? ec.message() : std::string("file too large"));
    }
    auto fd = open_no_follow(path, O_RDONLY);
    if (!fd) return Unexpected(std::string("cannot open for reading"));
    auto text = read_all(fd->get(), kMaxFileBytes);
    if (!text) return Unexpected(std::move(text).error());
    return std::optional<std::string>(std::move(*text));
}

// The file's text, written entry by entry: a store of 100,000 blocks would otherwise build
// a JSON document of some 50 MB at every write, a peak the allocator then keeps.
class StoreText {
public:
    // Reserves about 96 bytes per entry, roughly one formatted block, so that a large list is
    // built with few reallocations.
    explicit StoreText(std::size_t entries) {
        out_ = fmt::format("{{\n  \"version\": {},\n  \"blocks\": [", kVersion);
        out_.reserve(out_.size() + entries * 96);
    }
    void add(const IpAddr& ip, const std::optional<TimePoint>& expires_at,
             std::string_view category, std::uint64_t duration_secs) {
        // empty_ decides the separator: the first entry gets only a newline, and each later one
        // gets a comma before its newline.
        out_ += empty_ ? "\n" : ",\n";
        empty_ = false;
        fmt::format_to(std::back_inserter(out_), "    {{\n      \"ip\": \"{}\",\n      \"expires_at_ms\": ",
                       ip);
        if (expires_at) {
            fmt::format_to(std::back_inserter(out_), "{}", to_unix_ms(*expires_at));
        } else {
            out_ += "null";
        }
        // category and duration_secs are written together or not at all, which matches parse: a
        // present category with no unsigned duration rejects the file.
        if (!category.empty()) {
            fmt::format_to(std::back_inserter(out_),
                           ",\n      \"category\": {},\n      \"duration_secs\": {}",
                           nlohmann::json(category).dump(), duration_secs);
        }
        out_ += "\n    }";
    }
    // With no entries the list closes as "[]" on the same line; otherwise it closes on its own
    // line after the last entry.
    std::string take() && {
        out_ += empty_ ? "]\n}\n" : "\n  ]\n}\n";
        return std::move(out_);
    }

private:
    std::string out_;
    bool empty_ = true;
};

}  // namespace

Expected<Ok, std::string> write_file_atomically(const std::filesystem::path& path,
                                                std::string_view content, unsigned mode) {
    // O_TRUNC drops anything a temporary file from an earlier run held, and O_NOFOLLOW refuses a
    // symlink standing at the temporary name.
    const std::filesystem::path temp = path.string() + ".tmp";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       static_cast<mode_t>(mode)));
    if (!fd) {
        return Unexpected(fmt::format("cannot create {}: {}", temp.string(), errno_text(errno)));
    }
    // A temporary file left by an earlier run may carry another mode.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
        return Unexpected(
            fmt::format("cannot set the mode of {}: {}", temp.string(), errno_text(errno)));
    }
    std::size_t done = 0;
    // Loops until every byte is written, because write() may take only part of the buffer; EINTR
    // is retried, and a zero-byte write ends the loop as a failure.
    while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            return Unexpected(fmt::format("cannot write {}: {}", temp.string(), errno_text(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename makes it the file: otherwise a power loss
    // can leave the new name on an empty file.
    if (::fsync(fd.get()) != 0) {
        return Unexpected(fmt::format("cannot sync {}: {}", temp.string(), errno_text(errno)));
    }
    // The temporary file is closed before the rename so that no descriptor outlives the swap.
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        return Unexpected(fmt::format("cannot rename {} to {}: {}", temp.string(), path.string(),
                                      errno_text(errno)));
    }
    // The rename itself lives in the directory.
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd || ::fsync(dir_fd.get()) != 0) {
        return Unexpected(fmt::format("cannot sync {}: {}", dir.string(), errno_text(errno)));
    }
    return Ok{};
}

BlockStore::BlockStore(std::filesystem::path dir, WallClock wall_clock)
    : dir_(std::move(dir)), path_(dir_ / kFileName), wall_clock_(std::move(wall_clock)) {}

std::shared_ptr<BlockStore> BlockStore::open(std::filesystem::path dir, WallClock wall_clock) {
    std::shared_ptr<BlockStore> store(new BlockStore(std::move(dir), std::move(wall_clock)));
    // A directory someone else controls holds no blocks of ours; writes refuse it too.
    std::error_code ec;
    // The directory check runs only when something exists at dir_; a directory not made yet simply
    // has no file, and read_whole then reports no text.
    if (std::filesystem::exists(std::filesystem::symlink_status(store->dir_, ec))) {
        if (auto trusted = trusted_dir(store->dir_); !trusted) {
            logger::error(kTarget, "Stored blocks directory refused; blocks are not kept",
                          {{"error", trusted.error()}});
            return store;
        }
    }
    auto text = read_whole(store->path_);
    std::optional<std::vector<Entry>> entries;
    std::string problem;
    // Three outcomes follow. A read error and a file that does not parse both lead to the
    // set-aside path. No file at all returns an empty store.
    if (!text) {
        problem = text.error();
    } else if (!*text) {
        return store;
    } else if (entries = parse(**text); !entries) {
        problem = "not a block list";
    }
    if (!entries) {
        // Kept for the operator to look at; a later write would otherwise destroy it.
        const auto now = store->wall_clock_();
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
        // The set-aside name is the store path with ".bad-" and the wall clock's seconds since the
        // epoch appended, so each bad file gets its own name.
        const std::filesystem::path aside =
            store->path_.string() + fmt::format(".bad-{}", seconds.count());
        // A failed rename is only logged. The store still starts empty, and its first write
        // replaces the unreadable file.
        std::filesystem::rename(store->path_, aside, ec);
        logger::warn(kTarget, "Stored blocks unreadable, file kept aside; starting without them",
                     {{"path", store->path_.string()},
                      {"kept_as",
                       ec ? std::string("(rename failed: ") + ec.message() + ")" : aside.string()},
                      {"error", problem}});
        return store;
    }
    const std::lock_guard lock(store->mutex_);
    for (auto& e : *entries) {
        e.ip = canonical_address(e.ip);
        // A file may hold an address in both its forms: the longer block wins.
        const auto [it, fresh] = store->blocks_.try_emplace(e.ip, store->kept_locked(e));
        if (!fresh && it->second.expires_at && (!e.expires_at || *e.expires_at > *it->second.expires_at)) {
            it->second = store->kept_locked(e);
        }
    }
    // Blocks that had already ended when the file was loaded are dropped at once, so entries() and
    // the next write never see them.
    store->drop_expired_locked(store->wall_clock_());
    return store;
}

// Empty categories become nullptr; any other category points at its single copy in categories_, so
// blocks that share a category share one string.
BlockStore::Kept BlockStore::kept_locked(const Entry& e) {
    return Kept{e.expires_at, e.duration_secs,
                e.category.empty() ? nullptr : &*categories_.insert(e.category).first};
}

BlockStore::Entry BlockStore::entry_of(const IpAddr& ip, const Kept& kept) {
    return Entry{ip, kept.expires_at, kept.category ? *kept.category : std::string(),
                 kept.duration_secs};
}

// entries() skips ended blocks without removing them, since it is const; write_locked is where
// they are erased.
std::vector<BlockStore::Entry> BlockStore::entries() const {
    const auto now = wall_clock_();
    const std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    out.reserve(blocks_.size());
    for (const auto& [ip, kept] : blocks_) {
        if (kept.expires_at && *kept.expires_at <= now) continue;
        out.push_back(entry_of(ip, kept));
    }
    return out;
}

Expected<Ok, std::string> BlockStore::record_block(const IpAddr& ip,
                                                   std::optional<TimePoint> expires_at) {
    const std::lock_guard lock(mutex_);
    // A direct block is manual: no category and duration 0, replacing whatever was kept for the
    // address. The map changes even when the write that follows fails.
    blocks_[canonical_address(ip)] = Kept{expires_at, 0, nullptr};
    return write_locked();
}

Expected<Ok, std::string> BlockStore::record_blocks(const std::vector<Entry>& entries) {
    const std::lock_guard lock(mutex_);
    for (const auto& e : entries) blocks_[canonical_address(e.ip)] = kept_locked(e);
    return write_locked();
}

Expected<Ok, std::string> BlockStore::record_unblock(const IpAddr& ip) {
    const std::lock_guard lock(mutex_);
    blocks_.erase(canonical_address(ip));
    return write_locked();
}

void BlockStore::drop_expired_locked(TimePoint now) {
    std::erase_if(blocks_, [now](const auto& b) {
        return b.second.expires_at && *b.second.expires_at <= now;
    });
}

// The file always holds the whole current map minus ended blocks. Its directory is made or checked
// with mode 0700 and the file written with mode 0600.
Expected<Ok, std::string> BlockStore::write_locked() {
    drop_expired_locked(wall_clock_());
    StoreText text(blocks_.size());
    for (const auto& [ip, kept] : blocks_) {
        text.add(ip, kept.expires_at, kept.category ? std::string_view(*kept.category) : "",
                 kept.duration_secs);
    }
    auto dir = make_trusted_dir(dir_, 0700);
    auto written = dir ? write_file_atomically(path_, std::move(text).take(), 0600)
                       : Expected<Ok, std::string>(Unexpected(std::move(dir).error()));
    if (!written) {
        logger::error(kTarget, "Stored blocks not written",
                      {{"path", path_.string()}, {"error", written.error()}});
    }
    return written;
}

RestoredBlocks restore_blocks(BlockStore& store, LinuxBlocker& blocker, TimePoint now) {
    RestoredBlocks out;
    std::vector<LinuxBlocker::Request> requests;
    for (const auto& e : store.entries()) {
        // The store's clock may have read earlier than `now` (a clock stepped back): a block
        // whose end has come must not be put back, least of all without an end.
        if (e.expires_at && *e.expires_at <= now) continue;
        // Kept by a build that accepted it; no block may hold it.
        if (const auto kind = never_blocked_kind(e.ip)) {
            // An address that may never be blocked is reported as failed and dropped from the
            // store; the result of that write is ignored.
            out.failed.emplace_back(e.ip, fmt::format("Refused: {} is {}", e.ip, *kind));
            (void)store.record_unblock(e.ip);
            continue;
        }
        // A request with no duration is a block without an end.
        LinuxBlocker::Request r{e.ip, std::nullopt, ManualOrigin{}};
        if (e.expires_at) {
            // The remaining time is split into whole seconds and leftover nanoseconds. For
            // example, 90.25 s left gives secs 90 and nanos 250,000,000. It is positive because
            // ended blocks were skipped above.
            const auto left = *e.expires_at - now;
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs);
            r.duration = LinuxBlocker::Duration{static_cast<std::uint64_t>(secs.count()),
                                                static_cast<std::uint32_t>(nanos.count())};
        }
        // A stored category marks an automatic block and restores its AutoOrigin; without one the
        // block stays manual.
        if (!e.category.empty()) r.origin = AutoOrigin{e.category};
        requests.push_back(std::move(r));
    }
    std::vector<IpAddr> addresses;
    addresses.reserve(requests.size());
    // The addresses are copied before the requests are moved into block_many, and results[i] is
    // read as the outcome of requests[i].
    for (const auto& r : requests) addresses.push_back(canonical_address(r.ip));
    const auto results = blocker.block_many(std::move(requests));
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i]) {
            // One the rules file blocks already stays as that put it.
            if (results[i]->installed) out.restored.push_back(addresses[i]);
        } else {
            out.failed.emplace_back(addresses[i], results[i].error().display());
        }
    }
    return out;
}

std::string BlockStore::serialize(const std::vector<Entry>& entries) {
    StoreText text(entries.size());
    for (const auto& e : entries) text.add(e.ip, e.expires_at, e.category, e.duration_secs);
    return std::move(text).take();
}

// A single malformed entry rejects the whole document, so open() sets the file aside instead of
// loading part of it.
std::optional<std::vector<BlockStore::Entry>> BlockStore::parse(std::string_view text) {
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto version = doc.find("version");
    const auto blocks = doc.find("blocks");
    if (version == doc.end() || *version != kVersion) return std::nullopt;
    if (blocks == doc.end() || !blocks->is_array()) return std::nullopt;
    std::vector<Entry> out;
    for (const auto& b : *blocks) {
        if (!b.is_object()) return std::nullopt;
        const auto ip = b.find("ip");
        const auto expires = b.find("expires_at_ms");
        if (ip == b.end() || !ip->is_string() || expires == b.end()) return std::nullopt;
        auto addr = IpAddr::parse(ip->get_ref<const std::string&>());
        if (!addr) return std::nullopt;
        Entry e{*addr, std::nullopt, {}, 0};
        // An automatic block's origin; a file of an older build has none.
        if (const auto category = b.find("category"); category != b.end()) {
            const auto duration = b.find("duration_secs");
            if (!category->is_string() || duration == b.end() || !duration->is_number_unsigned()) {
                return std::nullopt;
            }
            e.category = category->get<std::string>();
            e.duration_secs = duration->get<std::uint64_t>();
        }
        if (!expires->is_null()) {
            // The end must be an integer; negative values and values past from_unix_ms's limit
            // also reject the file.
            if (!expires->is_number_integer()) return std::nullopt;
            e.expires_at = from_unix_ms(expires->get<std::int64_t>());
            if (!e.expires_at) return std::nullopt;
        }
        out.push_back(e);
    }
    return out;
}

}  // namespace tarvo::blocker

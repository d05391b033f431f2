/*
 * Keeps webhook events that could not be delivered as files in one directory, so that they survive
 * a restart and are sent first. Each write stores one batch of line-feed-ended lines as a segment
 * named by a 20-digit sequence number and a 32-hex-digit key, written durably through a temporary
 * file. load rebuilds the ordered list of segments from the directory, and write appends a new
 * segment, evicting the oldest while the total would pass limit_bytes. The consumer works on the
 * oldest segment: read_front reads it, then pop_front removes it once delivered, or drop_front
 * removes and counts it as lost. The byte, event, spooled and dropped counters are atomics, while
 * the segment list itself is not.
 */
#include "export/spool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "logger/logger.h"
#include "util/safe_file.h"
#include "util/unique_fd.h"

namespace tarvo::exports {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSegmentSuffix = ".jsonl";
constexpr std::string_view kPartSuffix = ".part";
// Sequence numbers are written zero-padded to 20 digits, so every segment name has the same
// length.
constexpr std::size_t kSeqDigits = 20;
// Keys are 32 lowercase hex digits, the text of 16 random bytes.
constexpr std::size_t kKeyDigits = 32;

std::string errno_text(int err) {
    return std::error_code(err, std::system_category()).message();
}

bool is_key(std::string_view key) {
    return key.size() == kKeyDigits && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// "<20 digits>-<32 hex digits>.jsonl".
std::optional<std::pair<std::uint64_t, std::string>> parse_segment_name(std::string_view name) {
    // The length alone is 20 + 1 + 32 + 6 = 59; "00000000000000000007-<32 hex>.jsonl" parses to
    // (7, key).
    if (name.size() != kSeqDigits + 1 + kKeyDigits + kSegmentSuffix.size() ||
        !name.ends_with(kSegmentSuffix) || name[kSeqDigits] != '-') {
        return std::nullopt;
    }
    std::uint64_t seq = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + kSeqDigits, seq);
    // All 20 characters must be digits, and a value above the uint64 range is an error, so such
    // names are skipped.
    if (ec != std::errc{} || end != name.data() + kSeqDigits) return std::nullopt;
    const std::string_view key = name.substr(kSeqDigits + 1, kKeyDigits);
    if (!is_key(key)) return std::nullopt;
    return std::pair{seq, std::string(key)};
}

// A write may take only part of the data, so the loop continues from where it stopped; an
// interrupted call is retried.
Expected<Ok, std::string> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Unexpected(errno_text(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok{};
}

// The file reaches the disk under its final name only whole: written and synced under a
// temporary name, renamed, then the directory entry synced.
Expected<Ok, std::string> write_durably(const fs::path& path, std::string_view text) {
    fs::path part = path;
    part += kPartSuffix;
    // O_TRUNC discards a temporary file left by an earlier failed attempt; 0600 keeps it readable
    // by the owner only.
    auto opened = open_no_follow(part, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!opened) return Unexpected(std::move(opened).error());
    UniqueFd fd = std::move(*opened);
    auto written = write_all(fd.get(), text);
    // Syncing before the rename means the final name never points at data still only in memory.
    if (written && ::fsync(fd.get()) != 0) written = Unexpected(errno_text(errno));
    fd.reset();
    if (written && ::rename(part.c_str(), path.c_str()) != 0) {
        written = Unexpected(errno_text(errno));
    }
    // On any failure the temporary file is removed and the error returned; load would also delete
    // a leftover one.
    if (!written) {
        ::unlink(part.c_str());
        return written;
    }
    // Syncing the directory makes the rename itself durable. Failing to open or sync it is not
    // reported, and the segment still counts as written.
    UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return Ok{};
}

// A segment is ours only when the daemon's own user owns it: the directory check keeps
// others out, this keeps out what they planted before it.
Expected<Ok, std::string> own_segment(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Unexpected(errno_text(errno));
    if (st.st_uid != ::geteuid()) {
        return Unexpected(fmt::format("owned by uid {}, not by the daemon: refused", st.st_uid));
    }
    return Ok{};
}

// Only lines with content are returned, each ending with a line feed, even the last one if the
// file lacks it: "a\n\nb" gives "a\n" and "b\n". This matches count_lines, so a segment's event
// count agrees with what is read back.
Expected<std::vector<std::string>, std::string> read_lines(const fs::path& path) {
    auto fd = open_no_follow(path, O_RDONLY);
    if (!fd) return Unexpected(std::move(fd).error());
    if (auto own = own_segment(fd->get()); !own) return Unexpected(std::move(own).error());
    auto read = read_all(fd->get());
    if (!read) return Unexpected(std::move(read).error());
    const std::string& text = *read;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > at) lines.push_back(text.substr(at, stop - at) + '\n');
        at = stop + 1;
    }
    return lines;
}

// A file that cannot be opened counts as 0 events.
std::uint64_t count_lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::uint64_t n = 0;
    std::string line;
    while (std::getline(in, line)) n += line.empty() ? 0 : 1;
    return n;
}

}  // namespace

std::string random_key() {
    std::array<unsigned char, kKeyDigits / 2> bytes{};
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop continues. On an error other than
    // an interrupt, the remaining bytes come from std::random_device instead.
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::random_device rd;
            for (; got < bytes.size(); ++got) bytes[got] = static_cast<unsigned char>(rd());
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    std::string key;
    key.reserve(kKeyDigits);
    for (const unsigned char b : bytes) fmt::format_to(std::back_inserter(key), "{:02x}", b);
    return key;
}

Spool::Spool(Options options) : options_(std::move(options)) {}

// The list must not be empty, the same as for read_front, pop_front and drop_front.
const Spool::Segment& Spool::front() const {
    return segments_.front();
}

// Clears all in-memory state first, so it can be called again to rebuild from the directory.
void Spool::load() {
    segments_.clear();
    bytes_.store(0, std::memory_order_relaxed);
    events_.store(0, std::memory_order_relaxed);
    refused_ = false;
    const std::string dir = options_.dir.string();
    std::error_code ec = create_dir(options_.dir, 0700);
    if (ec) {
        logger::error(options_.log_target, text(" spool directory unavailable"),
                      {{"path", dir}, {"error", ec.message()}});
        return;
    }
    // Others must not feed the collector through the spool: events that cannot be
    // delivered live are dropped instead.
    if (auto trusted = trusted_dir(options_.dir); !trusted) {
        logger::error(options_.log_target,
                      text(" spool directory refused — undelivered events are dropped"),
                      {{"path", dir}, {"error", trusted.error()}});
        refused_ = true;
        return;
    }
    std::vector<std::pair<std::uint64_t, Segment>> found;
    // A directory read error ends the scan; the segments found before it are still used.
    for (fs::directory_iterator it(options_.dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.ends_with(kPartSuffix)) {
            // A write that a crash interrupted: never acknowledged as spooled.
            std::error_code ignored;
            fs::remove(it->path(), ignored);
            continue;
        }
        const auto parsed = parse_segment_name(name);
        if (!parsed) continue;
        struct stat st {};
        // lstat does not follow links, so a symbolic link named like a segment is skipped along
        // with anything else that is not a regular file.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_uid != ::geteuid()) {
            logger::warn(
                options_.log_target, text(" spool file not owned by the daemon — ignored"),
                {{"path", it->path().string()}, {"uid", static_cast<std::uint64_t>(st.st_uid)}});
            continue;
        }
        const auto bytes = static_cast<std::uint64_t>(st.st_size);
        found.push_back(
            {parsed->first, Segment{it->path(), parsed->second, count_lines(it->path()), bytes}});
    }
    if (ec) {
        logger::error(options_.log_target, text(" spool directory unreadable"),
                      {{"path", dir}, {"error", ec.message()}});
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::uint64_t events = 0;
    std::uint64_t bytes = 0;
    for (auto& [seq, seg] : found) {
        // After the sort this ends at the highest sequence plus one, so new segments sort after
        // old ones. With no segments found, next_segment_ keeps its previous value.
        next_segment_ = seq + 1;
        events += seg.events;
        bytes += seg.bytes;
        segments_.push_back(std::move(seg));
    }
    events_.store(events, std::memory_order_relaxed);
    bytes_.store(bytes, std::memory_order_relaxed);
    if (!segments_.empty()) {
        logger::info(options_.log_target,
                     text(" spool holds undelivered events — sending them first"),
                     {{"events", events}, {"path", dir}});
    }
}

// Returns how many events were spooled, 0 when the batch was dropped or had no lines.
std::uint64_t Spool::write(const std::vector<std::string>& lines, const std::string& key) {
    std::string body;
    std::uint64_t n = 0;
    {
        std::size_t size = 0;
        for (const auto& l : lines) size += l.size() + 1;
        body.reserve(size);
    }
    // An event without its line feed would run into the next one and both be lost; an empty
    // line would count as an event that is never read back.
    for (const auto& l : lines) {
        if (l.empty() || l == "\n") continue;
        body += l;
        if (!l.ends_with('\n')) body.push_back('\n');
        ++n;
    }
    const auto bytes = static_cast<std::uint64_t>(body.size());
    // A batch with no lines leaves the files and counters alone.
    if (n == 0) return 0;
    if (refused_) {
        dropped_.fetch_add(n, std::memory_order_relaxed);
        logger::error(
            options_.log_target, text(" spool write failed — events dropped"),
            {{"path", options_.dir.string()}, {"error", "spool directory refused"}, {"events", n}});
        return 0;
    }
    // A batch larger than the whole limit could never fit, even in an empty spool, so it is
    // dropped as a whole.
    if (bytes > options_.limit_bytes) {
        dropped_.fetch_add(n, std::memory_order_relaxed);
        logger::warn(options_.log_target, text(" spool full — oldest events dropped"),
                     {{"events", n}, {"limit_bytes", options_.limit_bytes}});
        return 0;
    }
    std::uint64_t evicted = 0;
    // Evicts whole segments, oldest first, until the new batch fits. With a limit of 100, segments
    // of 60 and 30, and a batch of 40: 130 is over, removing the 60 leaves 70, and the batch is
    // written.
    while (!segments_.empty() && this->bytes() + bytes > options_.limit_bytes) {
        evicted += segments_.front().events;
        remove_front();
    }
    if (evicted > 0) {
        dropped_.fetch_add(evicted, std::memory_order_relaxed);
        logger::warn(options_.log_target, text(" spool full — oldest events dropped"),
                     {{"events", evicted}, {"limit_bytes", options_.limit_bytes}});
    }
    // Anything but hex digits could reach outside the directory, or name a segment that the
    // next load would not recognise.
    std::string name_key = is_key(key) ? key : random_key();
    const fs::path path =
        options_.dir / fmt::format("{:020}-{}{}", next_segment_++, name_key, kSegmentSuffix);
    if (auto written = write_durably(path, body); !written) {
        dropped_.fetch_add(n, std::memory_order_relaxed);
        logger::error(options_.log_target, text(" spool write failed — events dropped"),
                      {{"path", path.string()}, {"error", written.error()}, {"events", n}});
        return 0;
    }
    segments_.push_back(Segment{path, std::move(name_key), n, bytes});
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    events_.fetch_add(n, std::memory_order_relaxed);
    spooled_.fetch_add(n, std::memory_order_relaxed);
    return n;
}

// Reads without removing, so the segment is still on disk if delivery fails; the caller then pops
// or drops it.
Expected<std::vector<std::string>, std::string> Spool::read_front() const {
    return read_lines(segments_.front().path);
}

// For a delivered segment, so it is not counted as dropped.
void Spool::pop_front() {
    remove_front();
}

void Spool::drop_front(std::string_view error) {
    const Segment& seg = segments_.front();
    logger::error(options_.log_target, text(" spool file unreadable — events dropped"),
                  {{"path", seg.path.string()}, {"error", std::string(error)}});
    dropped_.fetch_add(seg.events, std::memory_order_relaxed);
    remove_front();
}

void Spool::remove_front() {
    const Segment& seg = segments_.front();
    std::error_code ignored;
    fs::remove(seg.path, ignored);
    // The subtraction is capped at the current total, so the unsigned counters cannot wrap below
    // zero. A failed file removal is ignored, and the segment leaves the list either way.
    bytes_.fetch_sub(std::min(bytes(), seg.bytes), std::memory_order_relaxed);
    events_.fetch_sub(std::min(events(), seg.events), std::memory_order_relaxed);
    segments_.pop_front();
}

}  // namespace tarvo::exports

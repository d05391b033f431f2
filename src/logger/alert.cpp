/*
 * Records security events as text lines in three size-rotated log files in one directory, written
 * by a single background thread. Producers format a decision line into a thread-local buffer and
 * copy it, under a mutex, into a bounded pending queue; a full queue drops the line and counts it.
 * The writer thread swaps the whole queue out, puts a wall-clock stamp in front of each line and
 * appends it through a buffered RotatingFile. Before a write that finds the file at its cap,
 * RotatingFile renames the file aside under a name that is not taken, keeps the newest copies and
 * reopens the path. Time text is cached per thread and per second, and ClockCache hands the packet
 * loop a preformatted clock through a sequence lock.
 */
#include "logger/alert.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "logger/logger.h"
#include "util/strings.h"

namespace tarvo::logger {
namespace {

constexpr std::string_view kTarget = "tarvo::logger::alert";
// Upper bound on each writer wait, so the writer also wakes on a quiet queue and can write its
// drop reports.
constexpr auto kIdleWait = std::chrono::milliseconds(10);
constexpr auto kGatherPause = std::chrono::milliseconds(1);
constexpr std::size_t kStampBytes = 64;  // "[", a timestamp of at most 40 bytes, "] "

// The text of the current second, formatted once per second and thread: the clock
// refresher runs every millisecond and each line asks too, while localtime_r and
// strftime cost thousands of instructions.
struct SecondText {
    // No real time equals this value, so the first call on each thread misses the cache and
    // formats.
    std::time_t secs = std::numeric_limits<std::time_t>::min();
    std::tm tm{};
    std::array<char, 32> date{};  // "%Y-%m-%dT%H:%M:%S"
    std::size_t date_len = 0;
    std::array<char, 8> zone{};   // "%z"
    std::size_t zone_len = 0;

    // If strftime did not fit the date into 32 bytes it returns 0; the clock is then empty instead
    // of reading before the array.
    std::string_view clock() const {  // "%H:%M:%S", the tail of the date
        return date_len >= 8 ? std::string_view(date.data() + date_len - 8, 8) : std::string_view{};
    }
};

struct Now {
    const SecondText& second;
    unsigned millis;
};

// Example: at 12:00:05.347 the second floors to 12:00:05 and millis is 347. floor, unlike
// truncation, keeps millis in 0..999 even before the epoch.
Now cached_now(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
    thread_local SecondText cache;
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    const std::time_t secs = std::chrono::system_clock::to_time_t(second);
    if (secs != cache.secs) {
        localtime_r(&secs, &cache.tm);
        cache.date_len = std::strftime(cache.date.data(), cache.date.size(), "%Y-%m-%dT%H:%M:%S", &cache.tm);
        cache.zone_len = std::strftime(cache.zone.data(), cache.zone.size(), "%z", &cache.tm);
        cache.secs = secs;
    }
    // The result refers to the thread's cache, so a later call on the same thread in another
    // second changes what an earlier Now shows.
    return {cache, static_cast<unsigned>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(now - second).count())};
}

// ".mmm"
std::array<char, 4> millis_text(unsigned millis) {
    // Expects millis below 1000; 47 becomes ".047".
    return {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
            static_cast<char>('0' + millis % 10)};
}

std::string rotation_stamp() {
    const Now n = cached_now();
    char buf[32];
    // Uses the broken-down time of the current second, giving a fixed-width "YYYYmmdd-HHMMSS" name
    // part.
    const std::size_t len = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &n.second.tm);
    return {buf, len};
}

Expected<UniqueFd, std::string> open_append(const std::filesystem::path& path) {
    // O_APPEND puts every write at the current end of the file; the 0666 mode is reduced by the
    // process umask.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return Unexpected(errno_text(errno));
    return fd;
}

// For filesystems without RENAME_NOREPLACE. The writer thread is the only one naming
// copies in the directory, so nothing takes the name between the check and the rename.
int checked_rename(const char* from, const char* to) {
    struct stat st {};
    // lstat also sees a dangling symlink, which counts as taken.
    if (::lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    // Any lstat failure other than "no such file" is passed up with its errno, which move_aside
    // treats as a failure rather than a taken name.
    if (errno != ENOENT) return -1;
    return ::rename(from, to);
}

}  // namespace

std::string_view describe(LogLevel level) {
    switch (level) {
        case LogLevel::Block: return "block";
        case LogLevel::Alert: return "alert";
        case LogLevel::Normal: return "normal";
        case LogLevel::Threat: return "threat";
        case LogLevel::Error: return "error";
    }
    // Reached only for a value outside the enumerators.
    return "error";
}

std::string_view cut_chars(std::string_view text, std::size_t n) {
    // Checking the byte count first avoids the scan for short text.
    if (text.size() <= n) return text;  // never more characters than bytes
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Counts only bytes that are not UTF-8 continuation bytes (10xxxxxx), i.e. the start of
        // each character. Example: "héllo" with n 2: the lead byte of the first "l" comes at index
        // 3 when chars is already 2, so the result is the three bytes "hé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
            if (chars == n) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

LogEntry LogEntry::make(std::string_view time, LogLevel level, std::string_view src_ip,
                        std::string_view dst_ip, std::uint16_t src_port, std::uint16_t dst_port,
                        std::string_view proto, std::string_view process, std::string_view detail) {
    LogEntry e;
    e.assign(time, level, src_ip, dst_ip, src_port, dst_port, proto, process, detail);
    return e;
}

void LogEntry::assign(std::string_view time_text, LogLevel entry_level, std::string_view src,
                      std::string_view dst, std::uint16_t sport, std::uint16_t dport,
                      std::string_view protocol, std::string_view process_name,
                      std::string_view detail_text) {
    time.assign(time_text);
    level = entry_level;
    src_ip.assign(src);
    dst_ip.assign(dst);
    src_port = sport;
    dst_port = dport;
    proto.assign(protocol);
    // Process names are cut to 32 characters and details to 64, except that Normal entries keep
    // their whole detail.
    process.assign(cut_chars(process_name, 32));
    detail.assign(entry_level == LogLevel::Normal ? detail_text : cut_chars(detail_text, 64));
}

// Builds "HH:MM:SS" plus ".mmm", 12 bytes of the 16-byte buffer; with an empty clock only ".mmm"
// is written.
ClockCache::Text local_clock_text() {
    const Now n = cached_now();
    ClockCache::Text t;
    const std::string_view clock = n.second.clock();
    const auto millis = millis_text(n.millis);
    auto* out = std::copy(clock.begin(), clock.end(), t.buf.begin());
    out = std::copy(millis.begin(), millis.end(), out);
    t.len = static_cast<std::size_t>(out - t.buf.begin());
    return t;
}

namespace {

// Appends to a buffer that the caller has sized: the line builders below check the
// total once instead of every piece.
struct Cursor {
    // Writes without bounds checks: each caller must have room for everything it puts.
    char* p;
    void put(std::string_view s) noexcept {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    void put(char c) noexcept { *p++ = c; }
    // Fills digits from the back; the do-while writes "0" for port 0, and five digits hold 65535.
    void put_port(std::uint16_t port) noexcept {
        std::array<char, 5> digits{};
        auto* first = digits.end();
        unsigned v = port;
        do {
            *--first = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        put({first, static_cast<std::size_t>(digits.end() - first)});
    }
    // "%Y-%m-%dT%H:%M:%S.mmm%z": at most 40 bytes.
    void put_timestamp(std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) noexcept {
        const Now n = cached_now(at);
        const auto millis = millis_text(n.millis);
        put({n.second.date.data(), n.second.date_len});
        put({millis.data(), millis.size()});
        put({n.second.zone.data(), n.second.zone_len});
    }
};

// "WORD src=A:P dst=A:P proto=X key=value\n" in a buffer the thread keeps; the writer
// puts the "[ts] " of the event's time in front. Under a
// flood of decisions it is built once per packet: no allocation, and plain copies
// instead of a formatter's calls per piece.
std::string_view decision_line(std::string_view word, std::string_view src_ip, std::uint16_t src_port,
                               std::string_view dst_ip, std::uint16_t dst_port,
                               std::string_view protocol, std::string_view key,
                               std::string_view value) {
    // The fixed labels, separators, two ports and newline take about 31 bytes, so 128 leaves slack
    // beyond the variable parts.
    constexpr std::size_t kFixedPart = 128;  // timestamp, brackets, labels and ports, with room
    // The buffer only grows and is reused per thread; the returned view is valid until this
    // thread's next call, which is why queue_line copies it before returning.
    thread_local std::vector<char> buffer(512);
    const std::size_t most = kFixedPart + word.size() + src_ip.size() + dst_ip.size() +
                             protocol.size() + key.size() + value.size();
    if (buffer.size() < most) buffer.resize(most);
    Cursor out{buffer.data()};
    out.put(word);
    out.put(" src=");
    out.put(src_ip);
    out.put(':');
    out.put_port(src_port);
    out.put(" dst=");
    out.put(dst_ip);
    out.put(':');
    out.put_port(dst_port);
    out.put(" proto=");
    out.put(protocol);
    out.put(' ');
    out.put(key);
    out.put('=');
    out.put(value);
    out.put('\n');
    return {buffer.data(), static_cast<std::size_t>(out.p - buffer.data())};
}

}  // namespace

std::string local_line_timestamp() {
    // 64 bytes exceed the at most 40 bytes of a timestamp.
    std::array<char, 64> buf{};
    Cursor out{buf.data()};
    out.put_timestamp();
    return {buf.data(), static_cast<std::size_t>(out.p - buf.data())};
}

// Filled at construction: before the first refresh, the words would hold an empty text with length
// 0.
ClockCache::ClockCache() { refresh(); }

void ClockCache::refresh() {
    const Text t = local_clock_text();
    // The 16 text bytes fill the first two words and the length goes in the third.
    std::array<std::uint64_t, 3> words{};
    std::memcpy(words.data(), t.buf.data(), t.buf.size());
    words[2] = t.len;
    // Release stores and acquire loads of the words instead of fences, which the thread
    // sanitizer cannot follow: a reader that sees any new word also sees the odd count.
    std::lock_guard lock(refresh_mutex_);
    const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < words.size(); ++i) words_[i].store(words[i], std::memory_order_release);
    sequence_.store(sequence + 2, std::memory_order_release);
}

// Example: before is 4, and a refresh that starts meanwhile raises the count to 5, so the second
// load differs and the reader formats the time itself.
ClockCache::Text ClockCache::text() const {
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    std::array<std::uint64_t, 3> words{};
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = words_[i].load(std::memory_order_acquire);
    if ((before & 1U) != 0 || sequence_.load(std::memory_order_relaxed) != before) {
        return local_clock_text();
    }
    Text t;
    std::memcpy(t.buf.data(), words.data(), t.buf.size());
    // Clamped to 16 so that a length read alongside mismatched words never reaches past the
    // buffer.
    t.len = std::min<std::size_t>(words[2], t.buf.size());
    return t;
}

int rename_noreplace(const char* from, const char* to) {
    // AT_FDCWD makes relative paths resolve against the working directory.
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

RotatingFile::RotatingFile(std::filesystem::path path, UniqueFd fd, std::uint64_t size,
                           std::uint64_t max_bytes, NoReplaceRename rename)
    : path_(std::move(path)),
      rename_(rename),
      fd_(std::move(fd)),
      buffer_(kBufferBytes),
      size_(size),
      max_bytes_(max_bytes) {}

// Writes out whatever is still buffered, ignoring failure.
RotatingFile::~RotatingFile() { flush(); }

Expected<RotatingFile, std::string> RotatingFile::open(std::filesystem::path path,
                                                       std::uint64_t max_bytes,
                                                       NoReplaceRename rename) {
    std::error_code ec;
    // A bare file name has no parent to create.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return Unexpected(ec.message());
    }
    auto fd = open_append(path);
    if (!fd) return Unexpected(fd.error());
    struct stat st {};
    // Bytes already in an existing file count toward the cap; when fstat fails they count as 0.
    const std::uint64_t size =
        ::fstat(fd->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return RotatingFile(std::move(path), std::move(*fd), size, max_bytes, rename);
}

// Loops over short writes and retries an interrupted write; any other error returns false with the
// rest of the data unwritten.
bool RotatingFile::write_through(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd_.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RotatingFile::flush() {
    if (used_ == 0 || !fd_) return;
    (void)write_through({buffer_.data(), used_});
    // The buffer is emptied whether or not the write succeeded.
    used_ = 0;
}

bool RotatingFile::rotate() {
    // Buffered lines are written first so that they end up in the copy being moved aside, not in
    // the new file.
    if (used_ > 0) {
        const bool ok = write_through({buffer_.data(), used_});
        used_ = 0;
        if (!ok) return false;
    }
    // A file that could not be moved aside is written on: the next line tries again.
    if (move_aside()) prune();
    auto fd = open_append(path_);
    if (!fd) {
        // With no descriptor, the next write() sees !fd_ and tries to rotate again.
        fd_.reset();
        return false;
    }
    fd_ = std::move(*fd);
    size_ = 0;
    return true;
}

bool RotatingFile::move_aside() {
    // Two rotations within one second must not overwrite the first copy: later ones get
    // a suffix one above the highest already present (pruning may have removed lower
    // ones), zero-padded so that name order stays age order within the second.
    const std::string base = path_.string() + "." + rotation_stamp();
    const std::string base_name = std::filesystem::path(base).filename().string();
    const auto dir = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    unsigned next = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // Example: if the bare name exists next becomes at least 1; if "<base>.000003" exists it
        // becomes 4. The size test requires exactly a dot and six digits.
        if (name == base_name) {
            next = std::max(next, 1U);
        } else if (name.size() == base_name.size() + 7 && name.starts_with(base_name + ".")) {
            next = std::max(next, static_cast<unsigned>(std::strtoul(name.c_str() + base_name.size() + 1, nullptr, 10)) + 1);
        }
    }
    // Tries names upward until a rename succeeds or fails with an error other than EEXIST; the
    // bound keeps suffixes at six digits.
    for (unsigned n = next; n < 1'000'000; ++n) {
        const std::string target = n == 0 ? base : fmt::format("{}.{:06}", base, n);
        int rc = rename_(path_.c_str(), target.c_str());
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = checked_rename(path_.c_str(), target.c_str());
        if (rc == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

void RotatingFile::prune() const {
    // Newest copies by modification time, not by name: names are local time, which
    // repeats an hour when the clock falls back. The name breaks ties within the
    // filesystem's time granularity, where the suffixes keep name order.
    struct Copy {
        std::filesystem::file_time_type mtime;
        std::filesystem::path path;
    };
    const std::string live = path_.filename().string();
    const auto dir = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    std::vector<Copy> copies;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // Takes every name that begins with the live file's name and is longer, such as
        // "alerts.log.<stamp>"; the live file itself is left out.
        if (name.size() <= live.size() || !name.starts_with(live)) continue;
        std::error_code time_ec;
        auto mtime = entry.last_write_time(time_ec);
        if (time_ec) mtime = std::filesystem::file_time_type::min();  // gone, or unreadable: oldest
        copies.push_back({mtime, entry.path()});
    }
    if (copies.size() <= kKeptCopies) return;
    // Sorts newest first; on equal times the greater path comes first, which with zero-padded
    // suffixes is the later copy.
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
        return a.mtime != b.mtime ? a.mtime > b.mtime : a.path > b.path;
    });
    // Removal errors go into ec and are ignored.
    for (std::size_t i = kKeptCopies; i < copies.size(); ++i) std::filesystem::remove(copies[i].path, ec);
}

bool RotatingFile::write(std::string_view line) {
    // Rotation is checked before the line, so a file can pass max_bytes by at most one line and a
    // line is never split between files.
    if (size_ >= max_bytes_ || !fd_) {
        if (!rotate()) return false;
    }
    // size_ counts bytes handed over, including those still in the buffer.
    size_ += line.size();
    // A line of at least the buffer size goes straight to the file after the buffer, keeping line
    // order.
    if (line.size() >= kBufferBytes) {
        flush();
        return write_through(line);
    }
    // Example: with 65,000 bytes used, a 600-byte line does not fit in the remaining 536, so the
    // buffer is flushed and the line copied to its start.
    if (line.size() > kBufferBytes - used_) flush();
    std::copy(line.begin(), line.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ += line.size();
    return true;
}

AlertLogger::AlertLogger(std::filesystem::path dir, std::size_t depth, std::uint64_t max_bytes)
    : dir_(std::move(dir)), depth_(depth), max_bytes_(max_bytes) {}

Expected<std::shared_ptr<AlertLogger>, std::string> AlertLogger::init(std::filesystem::path dir,
                                                                      std::uint64_t depth,
                                                                      std::uint64_t max_file_size_mb) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    // A file is created and removed to test writing, since the directory existing does not show it
    // is writable.
    const auto probe = dir / ".tarvo_write_test";
    UniqueFd fd(::open(probe.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return Unexpected(fmt::format("cannot write to {}: {}", dir.string(), errno_text(errno)));
    fd.reset();
    ::unlink(probe.c_str());

    if (max_file_size_mb == 0) {
        warn(kTarget, "max_file_size_mb 0 is below the 1 MB floor — rotating security logs at 1 MB",
             {{"max_file_size_mb", max_file_size_mb}});
        max_file_size_mb = 1;
    }
    // Decimal megabytes. Sizes that do not fit in 64 bits mean "never rotate".
    const std::uint64_t max_bytes = max_file_size_mb > std::numeric_limits<std::uint64_t>::max() / 1'000'000
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : max_file_size_mb * 1'000'000;
    // A queue deeper than memory allows is no deeper in practice.
    const auto slots = static_cast<std::size_t>(std::min<std::uint64_t>(depth, 1U << 20U));
    std::shared_ptr<AlertLogger> logger(new AlertLogger(std::move(dir), slots, max_bytes));
    // The raw pointer stays valid for the thread's whole life, since the destructor joins the
    // thread before the object goes away.
    logger->writer_ = std::thread([raw = logger.get()] { raw->writer_main(); });
    return logger;
}

AlertLogger::~AlertLogger() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the writer's wait predicate cannot miss it.
        stopping_ = true;
    }
    wake_.notify_one();
    // The writer keeps taking batches until one is empty, so queued lines are written before the
    // join returns; a writer that ended at startup is simply joined.
    if (writer_.joinable()) writer_.join();
}

void AlertLogger::queue_line(FileKind kind, std::string_view line) {
    // A zero time point means the line is written as it stands, with no stamp in front.
    queue_line(kind, line, std::chrono::steady_clock::time_point{});
}

void AlertLogger::queue_line(FileKind kind, std::string_view line,
                             std::chrono::steady_clock::time_point at) {
    // A writer that failed to open its files takes nothing; such lines are neither written nor
    // counted as drops.
    if (writer_gone_.load(std::memory_order_relaxed)) return;
    // The common full case costs one load and one increment, without the lock.
    if (depth_ > 0 && queued_.load(std::memory_order_relaxed) >= depth_) {
        drops_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        const std::size_t count = pending_.lines.size();
        // With depth 0, a line is taken only if the writer is waiting on an empty queue, so at
        // most one line is ever pending.
        const bool room = depth_ == 0 ? writer_waiting_ && count == 0 : count < depth_;
        if (!room || stopping_) {
            drops_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        pending_.lines.push_back({kind, line.size(), at});
        pending_.text.insert(pending_.text.end(), line.begin(), line.end());
        queued_.store(count + 1, std::memory_order_relaxed);
        // A writer that is not waiting looks at the queue before it waits again.
        if (!writer_waiting_) return;
    }
    // Notified after the lock is released, so the woken writer does not block on the mutex at
    // once.
    wake_.notify_one();
}

void AlertLogger::writer_main() {
    // Names the thread for tools such as ps and top.
    pthread_setname_np(pthread_self(), "tarvo-log-writer");
    std::vector<RotatingFile> files;
    for (const std::string_view name : kSecurityLogNames) {
        // Opened in the order of FileKind, which the indexing by line.kind below relies on.
        auto f = RotatingFile::open(dir_ / name, max_bytes_);
        if (!f) {
            std::fprintf(stderr, "[TARVO] Failed to open %.*s: %s\n", static_cast<int>(name.size()),
                         name.data(), f.error().c_str());
            files.clear();
            writer_gone_.store(true);
            return;
        }
        files.push_back(std::move(*f));
    }
    std::uint64_t last_reported = 0;
    Pending batch;
    std::vector<char> stamped(512);  // "[ts] " and a line
    for (;;) {
        bool stop = false;
        {
            std::unique_lock lock(mutex_);
            // Whether the queue was empty before the wait, so the gathering pause happens only
            // when a first line ends an idle wait.
            const bool idle = pending_.lines.empty();
            writer_waiting_ = true;
            wake_.wait_for(lock, kIdleWait, [this] { return !pending_.lines.empty() || stopping_; });
            writer_waiting_ = false;
            if (idle && !pending_.lines.empty() && !stopping_) {
                // Woken by a line: let a stream of them gather before taking it. Taking
                // each line as it comes would cost its producer a futex wake-up per line
                // and the writer a write(2) per line.
                lock.unlock();
                std::this_thread::sleep_for(kGatherPause);
                lock.lock();
            }
            // The writer takes the pending buffers and leaves its own emptied ones, whose capacity
            // is reused by producers.
            std::swap(batch, pending_);
            queued_.store(0, std::memory_order_relaxed);
            // Stops only once stopping is set and nothing was left, so the final batches are
            // written first.
            stop = stopping_ && batch.lines.empty();
        }
        const std::size_t taken = batch.lines.size();
        // Lines carry the loop's monotonic instant; the wall clock of the batch maps them.
        const auto wall_offset = std::chrono::system_clock::now().time_since_epoch() -
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::steady_clock::now().time_since_epoch());
        // Walks the concatenated text in step with each line's size.
        std::size_t offset = 0;
        for (const auto& line : batch.lines) {
            RotatingFile& file = files[static_cast<std::size_t>(line.kind)];
            const std::string_view body(batch.text.data() + offset, line.size);
            offset += line.size;
            if (line.at == std::chrono::steady_clock::time_point{}) {
                (void)file.write(body);
                continue;
            }
            // One write per line: rotation is decided before a write, never inside a line.
            if (stamped.size() < kStampBytes + body.size()) stamped.resize(kStampBytes + body.size());
            const std::chrono::system_clock::time_point wall(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(line.at.time_since_epoch()) +
                wall_offset);
            Cursor out{stamped.data()};
            out.put('[');
            out.put_timestamp(wall);
            out.put("] ");
            out.put(body);
            (void)file.write({stamped.data(), static_cast<std::size_t>(out.p - stamped.data())});
        }
        batch.lines.clear();
        batch.text.clear();
        // Through a burst the full buffers write themselves; the rest goes out once no
        // line is waiting.
        if (queued_.load(std::memory_order_relaxed) == 0) {
            for (auto& f : files) f.flush();
        }
        // Drops are reported only after a batch that took no lines. Example: total 2,500 and last
        // reported 1,000 give 1,500, at least 1,000, so "dropped=1500 total_drops=2500" is written
        // and flushed at once.
        if (taken == 0) {
            const std::uint64_t total = drops_.load(std::memory_order_relaxed);
            if (drop_report_due(total, last_reported)) {
                const std::string report =
                    fmt::format("[{}] ERROR type=log_drop dropped={} total_drops={}\n",
                                local_line_timestamp(), total - last_reported, total);
                last_reported = total;
                (void)files[static_cast<std::size_t>(FileKind::Errors)].write(report);
                files[static_cast<std::size_t>(FileKind::Errors)].flush();
            }
        }
        if (stop) break;
    }
}

void AlertLogger::decision(std::string_view word, std::string_view message, std::string_view src_ip,
                           std::string_view dst_ip, std::uint16_t src_port, std::uint16_t dst_port,
                           std::string_view protocol, std::string_view rule_id, DecisionEvent event,
                           std::chrono::steady_clock::time_point at) {
    // The alerts.log line carries "rule=<rule_id>" and is queued whether or not the diagnostic
    // event is emitted.
    queue_line(FileKind::Alerts,
               decision_line(word, src_ip, src_port, dst_ip, dst_port, protocol, "rule", rule_id), at);
    if (!event.emit) return;
    // The suppressed field appears only when events were left out.
    if (event.suppressed == 0) {
        warn(kTarget, message,
             {{"event", word}, {"src_ip", src_ip}, {"dst_ip", dst_ip}, {"src_port", src_port},
              {"dst_port", dst_port}, {"protocol", protocol}, {"rule_id", rule_id}});
    } else {
        warn(kTarget, message,
             {{"event", word}, {"src_ip", src_ip}, {"dst_ip", dst_ip}, {"src_port", src_port},
              {"dst_port", dst_port}, {"protocol", protocol}, {"rule_id", rule_id},
              {"suppressed", event.suppressed}});
    }
}

void AlertLogger::log_block(std::string_view src_ip, std::string_view dst_ip, std::uint16_t src_port,
                            std::uint16_t dst_port, std::string_view protocol,
                            std::string_view rule_id, DecisionEvent event,
                            std::chrono::steady_clock::time_point at) {
    decision("BLOCK", "Connection blocked", src_ip, dst_ip, src_port, dst_port, protocol, rule_id,
             event, at);
}

void AlertLogger::log_alert(std::string_view src_ip, std::string_view dst_ip, std::uint16_t src_port,
                            std::uint16_t dst_port, std::string_view protocol,
                            std::string_view rule_id, DecisionEvent event,
                            std::chrono::steady_clock::time_point at) {
    decision("ALERT", "Traffic alert", src_ip, dst_ip, src_port, dst_port, protocol, rule_id, event,
             at);
}

void AlertLogger::log_normal(std::string_view src_ip, std::string_view dst_ip, std::uint16_t src_port,
                             std::uint16_t dst_port, std::string_view protocol,
                             std::string_view process, std::chrono::steady_clock::time_point at) {
    // Allowed traffic goes to traffic.log with "proc=<process>" instead of a rule, and emits no
    // diagnostic event.
    queue_line(FileKind::Traffic,
               decision_line("NORMAL", src_ip, src_port, dst_ip, dst_port, protocol, "proc", process),
               at);
}

}  // namespace tarvo::logger

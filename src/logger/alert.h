#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/expected.h"
#include "util/unique_fd.h"

namespace tarvo::logger {

enum class LogLevel : std::uint8_t { Block = 0, Alert = 1, Normal = 2, Threat = 3, Error = 4 };

std::string_view describe(LogLevel level);  // "block", "alert", ...

// One security event as the rings keep it.
struct LogEntry {
    std::string time;  // local "%H:%M:%S%.3f"
    LogLevel level = LogLevel::Normal;
    std::string src_ip;
    std::string dst_ip;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::string proto;
    std::string process;  // at most 32 characters
    std::string detail;   // at most 64 characters (normal entries: "allow")

    static LogEntry make(std::string_view time, LogLevel level, std::string_view src_ip,
                         std::string_view dst_ip, std::uint16_t src_port, std::uint16_t dst_port,
                         std::string_view proto, std::string_view process, std::string_view detail);
    // make() into an existing entry, reusing its strings' storage.
    void assign(std::string_view time, LogLevel level, std::string_view src_ip,
                std::string_view dst_ip, std::uint16_t src_port, std::uint16_t dst_port,
                std::string_view proto, std::string_view process, std::string_view detail);
};

// The first `n` characters (code points) of UTF-8 text.
std::string_view cut_chars(std::string_view text, std::size_t n);

// First in, first out, never above its capacity: the oldest element makes room.
template <typename T>
class Ring {
public:
    explicit Ring(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    void push(T value) { push_slot() = std::move(value); }
    // The element a push would write, to be overwritten in place: the oldest one once
    // the ring is full, so its storage is reused.
    T& push_slot() {
        if (items_.size() < capacity_) return items_.emplace_back();
        T& slot = items_[next_];
        next_ = (next_ + 1) % capacity_;
        return slot;
    }
    // Oldest first.
    std::vector<T> snapshot() const {
        std::vector<T> out;
        out.reserve(items_.size());
        for (std::size_t i = 0; i < items_.size(); ++i) out.push_back(items_[(next_ + i) % items_.size()]);
        return out;
    }
    std::size_t size() const noexcept { return items_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    std::size_t capacity_;
    std::vector<T> items_;
    std::size_t next_ = 0;  // oldest element once full
};

inline constexpr std::size_t kRecentLogsCapacity = 50;
inline constexpr std::size_t kRecentThreatsCapacity = 20;

// "HH:MM:SS.mmm" local time, refreshed every millisecond by one task and read by the
// packet loop without formatting a time per packet.
class ClockCache {
public:
    struct Text {
        std::array<char, 16> buf{};
        std::size_t len = 0;
        std::string_view view() const { return {buf.data(), len}; }
    };
    ClockCache();
    void refresh();
    // Never waits for the refresher: a read that meets a refresh in progress formats the
    // time itself.
    Text text() const;

private:
    // A sequence lock over the text: odd while a refresh writes it.
    std::mutex refresh_mutex_;  // one refresher at a time
    std::atomic<std::uint64_t> sequence_{0};
    std::array<std::atomic<std::uint64_t>, 3> words_{};  // the 16 text bytes, then the length
};

// Local "%H:%M:%S%.3f" and "%Y-%m-%dT%H:%M:%S%.3f%z" of the current time.
ClockCache::Text local_clock_text();
std::string local_line_timestamp();

// The security logs, in the order of AlertLogger::FileKind. The writer holds them open,
// so the retention pass leaves them alone.
inline constexpr std::array<std::string_view, 3> kSecurityLogNames = {"alerts.log", "traffic.log",
                                                                      "errors.log"};

// Renames `from` to `to` unless `to` exists: 0, or -1 with errno (EEXIST when it exists).
using NoReplaceRename = int (*)(const char* from, const char* to);
// renameat2(RENAME_NOREPLACE). Some filesystems refuse the flag with EINVAL.
int rename_noreplace(const char* from, const char* to);

// A log file that moves itself aside once it has reached max_bytes: the copy is named
// "<file>.<YYYYmmdd-HHMMSS>" (a ".NNNNNN" suffix when that name exists) and only the
// five newest copies by modification time are kept. Owned by the writer thread.
class RotatingFile {
public:
    static constexpr std::size_t kBufferBytes = 65'536;
    static constexpr std::size_t kKeptCopies = 5;

    // `rename` moves the file aside; where it answers EINVAL or ENOSYS, a rename after
    // checking that the copy's name is free takes its place.
    static Expected<RotatingFile, std::string> open(std::filesystem::path path,
                                                    std::uint64_t max_bytes,
                                                    NoReplaceRename rename = &rename_noreplace);
    RotatingFile(RotatingFile&&) noexcept = default;
    RotatingFile& operator=(RotatingFile&&) noexcept = default;
    ~RotatingFile();

    // Appends `line`, rotating first when the file is full; false when it was lost.
    bool write(std::string_view line);
    void flush();

    std::uint64_t size() const noexcept { return size_; }

private:
    RotatingFile(std::filesystem::path path, UniqueFd fd, std::uint64_t size, std::uint64_t max_bytes,
                 NoReplaceRename rename);
    bool rotate();
    bool move_aside();
    void prune() const;
    bool write_through(std::string_view data);

    std::filesystem::path path_;
    NoReplaceRename rename_;
    UniqueFd fd_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t max_bytes_ = 0;
};

// Whether a BLOCK or ALERT decision also emits its diagnostic event, and how many events
// of the same origin were left out since the previous one (a `suppressed` field when
// not 0). The line in alerts.log is written either way.
struct DecisionEvent {
    bool emit = true;
    std::uint64_t suppressed = 0;
};

// The security event logs: alerts.log, traffic.log and errors.log in one directory,
// written by the `tarvo-log-writer` thread. Producers (the packet loop, the control
// plane) never wait: a line that finds the queue full is dropped and counted.
class AlertLogger {
public:
    enum class FileKind : std::uint8_t { Alerts = 0, Traffic = 1, Errors = 2 };

    // Creates `dir`, tests that it is writable and starts the writer. At most `depth`
    // lines wait for the writer, besides those it is writing; a depth of 0 accepts a line
    // only while the writer is idle and waiting. Files rotate at
    // max_file_size_mb decimal megabytes; 0 is raised to 1 with a WARN, since no
    // rotation at all would let a flood of decisions fill the disk.
    static Expected<std::shared_ptr<AlertLogger>, std::string> init(std::filesystem::path dir,
                                                                    std::uint64_t depth,
                                                                    std::uint64_t max_file_size_mb);
    ~AlertLogger();  // writes out the queued lines, then ends the writer
    AlertLogger(const AlertLogger&) = delete;
    AlertLogger& operator=(const AlertLogger&) = delete;

    // A BLOCK or ALERT line in alerts.log, then the WARN "Connection blocked" or
    // "Traffic alert" as `event` says. `at` is when it happened: the packet loop passes
    // its one clock read of the packet; the writer turns it into the line's local time.
    void log_block(std::string_view src_ip, std::string_view dst_ip, std::uint16_t src_port,
                   std::uint16_t dst_port, std::string_view protocol, std::string_view rule_id,
                   DecisionEvent event = {},
                   std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
    void log_alert(std::string_view src_ip, std::string_view dst_ip, std::uint16_t src_port,
                   std::uint16_t dst_port, std::string_view protocol, std::string_view rule_id,
                   DecisionEvent event = {},
                   std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
    void log_normal(std::string_view src_ip, std::string_view dst_ip, std::uint16_t src_port,
                    std::uint16_t dst_port, std::string_view protocol, std::string_view process,
                    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());

    std::uint64_t drops() const noexcept { return drops_.load(std::memory_order_relaxed); }

    // Drops since the last report worth a report line: 1,000 or more.
    static bool drop_report_due(std::uint64_t total, std::uint64_t last_reported) {
        return total - last_reported >= 1000;
    }

    // Test hook: queue a ready line of `kind`, written as it stands.
    void queue_line(FileKind kind, std::string_view line);

private:
    AlertLogger(std::filesystem::path dir, std::size_t depth, std::uint64_t max_bytes);
    void writer_main();
    void decision(std::string_view word, std::string_view message, std::string_view src_ip,
                  std::string_view dst_ip, std::uint16_t src_port, std::uint16_t dst_port,
                  std::string_view protocol, std::string_view rule_id, DecisionEvent event,
                  std::chrono::steady_clock::time_point at);
    // A line whose "[ts] " the writer puts in front, from `at` (none when `at` is zero).
    void queue_line(FileKind kind, std::string_view line, std::chrono::steady_clock::time_point at);

    // Lines waiting for the writer, laid end to end. The writer takes them all at once by
    // swapping in its own emptied buffers: the lock is never held for a copy, producers
    // append to memory their thread wrote last, and after warm-up nothing allocates.
    struct Pending {
        struct Line {
            FileKind kind;
            std::size_t size;
            std::chrono::steady_clock::time_point at;  // zero: the line has its stamp
        };
        std::vector<Line> lines;
        std::vector<char> text;
    };

    std::filesystem::path dir_;
    std::size_t depth_;
    std::uint64_t max_bytes_;
    std::atomic<std::uint64_t> drops_{0};
    std::atomic<std::size_t> queued_{0};  // a lock-free first look for producers
    std::atomic<bool> writer_gone_{false};

    std::mutex mutex_;
    std::condition_variable wake_;
    Pending pending_;              // guarded by mutex_; at most depth_ lines
    bool writer_waiting_ = false;  // guarded by mutex_
    bool stopping_ = false;        // guarded by mutex_
    std::thread writer_;
};

using AlertLoggerPtr = std::shared_ptr<AlertLogger>;

}  // namespace tarvo::logger

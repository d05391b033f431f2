#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/expected.h"

namespace tarvo::logger {

// The security logs, in the order of AlertLogger::FileKind. The writer holds them open,
// so the retention pass leaves them alone.
inline constexpr std::array<std::string_view, 3> kSecurityLogNames = {"alerts.log", "traffic.log",
                                                                      "errors.log"};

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

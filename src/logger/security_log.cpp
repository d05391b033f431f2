#include "logger/security_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "logger/local_time.h"
#include "logger/logger.h"
#include "logger/rotating_file.h"
#include "util/safe_file.h"
#include "util/strings.h"
#include "util/unique_fd.h"

namespace tarvo::logger {
namespace {

constexpr std::string_view kTarget = "tarvo::logger::alert";
constexpr auto kIdleWait = std::chrono::milliseconds(10);
constexpr auto kGatherPause = std::chrono::milliseconds(1);
constexpr std::size_t kStampBytes = 64;  // "[", a timestamp, "] "
static_assert(kStampBytes >= 1 + kLineTimestampBytes + 2);

// Appends to a buffer that the caller has sized: the line builders below check the
// total once instead of every piece.
struct Cursor {
    char* p;
    void put(std::string_view s) noexcept {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    void put(char c) noexcept { *p++ = c; }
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
    // "%Y-%m-%dT%H:%M:%S.mmm%z": at most kLineTimestampBytes.
    void put_timestamp(std::chrono::system_clock::time_point at) noexcept {
        p = put_line_timestamp(p, at);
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
    constexpr std::size_t kFixedPart = 128;  // timestamp, brackets, labels and ports, with room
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

AlertLogger::AlertLogger(std::filesystem::path dir, std::size_t depth, std::uint64_t max_bytes)
    : dir_(std::move(dir)), depth_(depth), max_bytes_(max_bytes) {}

Expected<std::shared_ptr<AlertLogger>, std::string> AlertLogger::init(std::filesystem::path dir,
                                                                      std::uint64_t depth,
                                                                      std::uint64_t max_file_size_mb) {
    if (const auto ec = create_dir(dir, kLogDirMode)) {
        return Unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    }
    const auto probe = dir / ".tarvo_write_test";
    // Exclusive: a name planted in the directory is never opened, let alone truncated.
    ::unlink(probe.c_str());
    UniqueFd fd(::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Unexpected(fmt::format("cannot write to {}: {}", dir.string(), errno_text(errno)));
    fd.reset();
    ::unlink(probe.c_str());
    if (auto trusted = trusted_dir(dir); !trusted) {
        // The daemon runs on without the files: the writer does not open them there.
        std::fprintf(stderr, "[TARVO] Security logs not written: %s\n", trusted.error().c_str());
        error(kTarget, "Security log directory refused", {{"error", trusted.error()}});
    }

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
    logger->writer_ = std::thread([raw = logger.get()] { raw->writer_main(); });
    return logger;
}

AlertLogger::~AlertLogger() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
}

void AlertLogger::queue_line(FileKind kind, std::string_view line) {
    queue_line(kind, line, std::chrono::steady_clock::time_point{});
}

void AlertLogger::queue_line(FileKind kind, std::string_view line,
                             std::chrono::steady_clock::time_point at) {
    if (writer_gone_.load(std::memory_order_relaxed)) return;
    // The common full case costs one load and one increment, without the lock.
    if (depth_ > 0 && queued_.load(std::memory_order_relaxed) >= depth_) {
        drops_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        const std::size_t count = pending_.lines.size();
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
    wake_.notify_one();
}

void AlertLogger::writer_main() {
    pthread_setname_np(pthread_self(), "tarvo-log-writer");
    std::vector<RotatingFile> files;
    for (const std::string_view name : kSecurityLogNames) {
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
            std::swap(batch, pending_);
            queued_.store(0, std::memory_order_relaxed);
            stop = stopping_ && batch.lines.empty();
        }
        const std::size_t taken = batch.lines.size();
        // Lines carry the loop's monotonic instant; the wall clock of the batch maps them.
        const auto wall_offset = std::chrono::system_clock::now().time_since_epoch() -
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::steady_clock::now().time_since_epoch());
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
    queue_line(FileKind::Alerts,
               decision_line(word, src_ip, src_port, dst_ip, dst_port, protocol, "rule", rule_id), at);
    if (!event.emit) return;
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
    queue_line(FileKind::Traffic,
               decision_line("NORMAL", src_ip, src_port, dst_ip, dst_port, protocol, "proc", process),
               at);
}

}  // namespace tarvo::logger

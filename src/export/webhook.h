#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "export/spool.h"

namespace tarvo::exports {

struct WebhookOptions {
    std::string url;
    std::filesystem::path spool_dir = kDefaultSpoolDir;
    std::size_t batch_size = 50;
    std::chrono::milliseconds flush_interval{10'000};
    std::chrono::milliseconds timeout{5'000};  // one request, connection included
    std::uint32_t retry_count = 3;
    std::chrono::milliseconds backoff_base{1'000};  // doubles per failed attempt
    std::chrono::milliseconds backoff_max{30'000};
    // The longest pause a collector's Retry-After gets; a longer one is cut to it.
    std::chrono::milliseconds retry_after_max{3'600'000};
    std::uint64_t spool_limit = kDefaultSpoolLimit;  // bytes of spooled event lines
    std::size_t pending_limit = 65'536;              // lines waiting in memory for a batch
    // Trust anchors besides libcurl's built-in CA paths, as OpenSSL's SSL_CERT_FILE and
    // SSL_CERT_DIR name them.
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;

    // The `export` section's settings, with SSL_CERT_FILE / SSL_CERT_DIR read from the
    // environment. A time-out of 0 would let one request hang forever, so it is 1 s at least;
    // a batch holds one event at least.
    static WebhookOptions from_config(const config::ExportConfig& config);
};

// POSTs serialised export events to one URL as JSON arrays, in batches, on its own thread
// (libcurl's easy interface blocks). A batch that still fails after its retries goes to a
// spool directory of JSON-lines files, which is delivered oldest first, before any newer
// event, once the collector answers again, also by the next sink over the same directory.
// Fed by the export dispatcher; the counters are read from any thread.
class WebhookSink {
public:
    // Starts the delivery thread; it loads what an earlier run left in the spool.
    static std::shared_ptr<WebhookSink> start(WebhookOptions options);
    ~WebhookSink();
    WebhookSink(const WebhookSink&) = delete;
    WebhookSink& operator=(const WebhookSink&) = delete;

    // One event's wire line (with its line feed). Any thread; waits for neither network nor
    // disk. Past `pending_limit` waiting lines the event is dropped and counted. After stop()
    // the line waits for the next stop() call, which spools it.
    void offer(std::string line);

    // Ends delivery: an attempt in flight may finish (at most one request time-out), no
    // retry follows, and every event not delivered is spooled. Idempotent; any thread but the
    // sink's own.
    void stop();

    // Events the collector accepted (from the spool included).
    std::uint64_t delivered() const noexcept { return delivered_.load(std::memory_order_relaxed); }
    // Events written to the spool.
    std::uint64_t spooled() const noexcept { return spool_.spooled_total(); }
    // Events lost for good: spool full, refused by the collector (4xx), memory bound reached.
    std::uint64_t dropped() const noexcept {
        return dropped_.load(std::memory_order_relaxed) + spool_.dropped_total();
    }

private:
    struct Batch {
        std::vector<std::string> lines;
        std::string key;  // chosen before the first attempt
    };
    enum class Outcome { Delivered, Retry, Rejected };
    struct Attempt {
        Outcome outcome = Outcome::Retry;
        std::optional<std::chrono::milliseconds> retry_after;
        std::string error;  // transport error or "HTTP <status>: <start of body>"
    };
    explicit WebhookSink(WebhookOptions options);
    class Client;

    void run();
    // Waits until `deadline` or stop(); true when stopped.
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    // The next batch: batch_size lines, or fewer once the oldest has waited flush_interval.
    std::optional<Batch> take_batch();
    void deliver_live(Batch batch);
    // Sends the oldest segment; its name's key is the Idempotency-Key of every attempt.
    void deliver_spool();
    void load_spool();
    // Writes one batch as a new spool segment, dropping the oldest past the bound.
    void spool(const Batch& batch);
    std::chrono::milliseconds backoff(std::uint32_t failures);
    // The pause an attempt's Retry-After asks for, within retry_after_max.
    std::chrono::milliseconds retry_after(const Attempt& attempt) const;

    WebhookOptions options_;
    std::unique_ptr<Client> client_;

    std::mutex mutex_;
    std::condition_variable wake_;
    struct Pending {
        std::chrono::steady_clock::time_point at;
        std::string line;
    };
    std::deque<Pending> pending_;       // guarded by mutex_
    bool pending_full_logged_ = false;  // guarded by mutex_
    bool stopping_ = false;             // guarded by mutex_

    std::mutex stop_mutex_;  // serialises stop() calls
    std::thread thread_;

    // The delivery thread's own, and stop()'s once the thread is joined; its counters are
    // read from any thread.
    Spool spool_;
    std::uint32_t spool_failures_ = 0;
    std::chrono::steady_clock::time_point spool_retry_at_{};
    std::uint64_t rng_ = 1;  // back-off jitter

    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> dropped_{0};  // besides the spool's own
};
using WebhookSinkPtr = std::shared_ptr<WebhookSink>;

}  // namespace tarvo::exports

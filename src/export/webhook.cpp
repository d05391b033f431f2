/*
 * Batches event lines offered from any thread into JSON-array POSTs and sends them on one delivery
 * thread, retrying with jittered back-off and honouring Retry-After. A batch that still fails, and
 * every batch that arrives while older ones wait on disk, becomes a Spool segment; segments go out
 * oldest first under the key they were written with. Offering threads and the delivery thread
 * share only `pending_` and `stopping_`, both under `mutex_`. Each Spool and retry field belongs
 * to the delivery thread until stop() has joined it. stop() then turns what is still pending into
 * segments.
 */
#include "export/webhook.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

#include "logger/logger.h"

namespace tarvo::exports {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "tarvo::export::webhook";
constexpr std::size_t kReplyKept = 200;  // bytes of a refusal's body shown in the log
constexpr int kSegmentsPerTurn = 16;

// Turns lines into one JSON array by joining them with commas and dropping each line's final '\n'.
// For example, "{\"a\":1}\n" and "{\"b\":2}\n" become [{"a":1},{"b":2}]. The reserve counts two
// brackets plus each line and one separator.
std::string body_of(const std::vector<std::string>& lines) {
    std::size_t size = 2;
    for (const auto& l : lines) size += l.size() + 1;
    std::string body;
    body.reserve(size);
    body.push_back('[');
    for (const auto& l : lines) {
        // A size above 1 means something already follows '[', so the first value gets no leading
        // comma.
        if (body.size() > 1) body.push_back(',');
        const std::string_view v(l);
        body.append(v.substr(0, v.ends_with('\n') ? v.size() - 1 : v.size()));
    }
    body.push_back(']');
    return body;
}

// Keeps at most kReplyKept bytes and turns control bytes (CR, LF, tab and the like) into spaces,
// so a refusal body stays on one log line.
std::string printable_start(std::string_view body) {
    std::string out(body.substr(0, kReplyKept));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return out;
}

// Seconds or an HTTP date. A delay past a year (a date in the year 9999, more digits than
// 64 bits hold) reads as a year, which every later sum holds; the sink applies its own,
// lower bound.
constexpr std::uint64_t kRetryAfterCeilingSecs = 365ULL * 86'400;

std::optional<milliseconds> parse_retry_after(std::string_view value) {
    // Header values arrive with their leading blank and their CRLF, as in " 120\r\n", which trims
    // to "120".
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
    }
    if (value.empty()) return std::nullopt;
    const auto seconds = [](std::uint64_t secs) {
        return milliseconds(std::min(secs, kRetryAfterCeilingSecs) * 1000);
    };
    // All digits means delta-seconds. "120" gives 120000 ms, and a value too long for 64 bits
    // makes from_chars fail, so it becomes the one-year ceiling.
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t secs = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
        // More digits than 64 bits hold: a delay past any ceiling.
        return seconds(ec == std::errc{} ? secs : kRetryAfterCeilingSecs);
    }
    const std::string text(value);
    // Anything else is tried as an HTTP date. curl_getdate returns -1 when it cannot parse one,
    // and a date already past means no wait.
    const std::time_t at = curl_getdate(text.c_str(), nullptr);
    if (at < 0) return std::nullopt;
    const std::time_t now = std::time(nullptr);
    return seconds(at > now ? static_cast<std::uint64_t>(at - now) : 0);
}

// `now` plus `wait`, stopping at the clock's end instead of wrapping into the past.
SteadyClock::time_point after(SteadyClock::time_point now, milliseconds wait) {
    // A zero or negative wait means now, and adding it is skipped.
    if (wait <= milliseconds::zero()) return now;
    const auto room = SteadyClock::time_point::max() - now;
    // When the time left before the clock's maximum is no more than `wait`, the sum would
    // overflow, so the maximum is returned.
    if (std::chrono::duration_cast<milliseconds>(room) <= wait) {
        return SteadyClock::time_point::max();
    }
    return now + wait;
}

void init_curl_once() {
    static std::once_flag once;
    // libcurl's global setup runs at most once per process, however many sinks are built.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

WebhookOptions WebhookOptions::from_config(const config::ExportConfig& config) {
    WebhookOptions o;
    o.url = config.webhook_url.value_or("");
    // An absent or empty storage path keeps the default spool directory.
    if (config.storage_path && !config.storage_path->empty()) o.spool_dir = *config.storage_path;
    // A batch size of 0 becomes 1, a flush interval is capped at one day, and a time-out is held
    // in 1 s to 1 h, so a configured 0 s becomes 1 s.
    o.batch_size = static_cast<std::size_t>(std::max<std::uint64_t>(config.batch_size, 1));
    o.flush_interval =
        std::chrono::seconds(std::min<std::uint64_t>(config.flush_interval_secs, 86'400));
    o.timeout =
        std::chrono::seconds(std::clamp<std::uint64_t>(config.webhook_timeout_secs, 1, 3'600));
    o.retry_count = config.webhook_retry_count;
    // libcurl sets its built-in bundle itself, which hides OpenSSL's own variables: they are
    // passed on explicitly. Read once, at startup.
    const char* file = std::getenv("SSL_CERT_FILE");  // NOLINT(concurrency-mt-unsafe)
    const char* dir = std::getenv("SSL_CERT_DIR");    // NOLINT(concurrency-mt-unsafe)
    if (file && *file) o.ca_file = file;
    if (dir && *dir) o.ca_dir = dir;
    return o;
}

// ---- Client --------------------------------------------------------------------------------

// One libcurl easy handle, reused so that the connection to the collector is kept alive.
// Used by the delivery thread only.
class WebhookSink::Client {
public:
    // When curl_easy_init fails, the handle stays null and every post() reports the failure
    // instead of sending.
    explicit Client(const WebhookOptions& o) : curl_(curl_easy_init(), &curl_easy_cleanup) {
        if (!curl_) return;
        CURL* h = curl_.get();
        curl_easy_setopt(h, CURLOPT_URL, o.url.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: threads
        // Any URL scheme besides http and https is refused.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.timeout.count()));
        // The peer's certificate chain and its host name are both checked.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (o.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file->c_str());
        if (o.ca_dir) curl_easy_setopt(h, CURLOPT_CAPATH, o.ca_dir->c_str());
        curl_easy_setopt(h, CURLOPT_USERAGENT, "tarvo-webhook");
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        // libcurl writes failure text into this member buffer, and the callbacks receive `this`,
        // so the Client must keep its address; the sink holds it through a unique_ptr.
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_.data());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Client::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Client::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    }

    // Sends one POST with the batch's Idempotency-Key and sorts the result into Delivered, Retry
    // or Rejected, keeping any Retry-After the response carried.
    Attempt post(const std::string& body, const std::string& key) {
        Attempt a;
        if (!curl_) {
            a.error = "libcurl could not be initialised";
            return a;
        }
        CURL* h = curl_.get();
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                            &curl_slist_free_all);
        const std::string key_header = "Idempotency-Key: " + key;
        // The empty "Expect:" header stops libcurl from waiting for a 100-continue reply before
        // sending the body.
        for (const char* line : {"Content-Type: application/json", "Expect:", key_header.c_str()}) {
            curl_slist* next = curl_slist_append(headers.get(), line);
            if (!next) {
                a.error = "out of memory";
                return a;
            }
            (void)headers.release();
            headers.reset(next);
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        // libcurl does not copy POSTFIELDS here, so `body` must live until curl_easy_perform
        // returns, which it does as the caller's reference.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // Per-request state is cleared so nothing from an earlier response leaks into this one.
        reply_.clear();
        retry_after_.reset();
        error_[0] = '\0';
        const CURLcode rc = curl_easy_perform(h);
        // The header list is freed when post() returns, so the handle must not keep pointing at
        // it.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        if (rc != CURLE_OK) {
            a.error = error_[0] != '\0' ? std::string(error_.data()) : curl_easy_strerror(rc);
            return a;
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        a.retry_after = retry_after_;
        if (status >= 200 && status < 300) {
            a.outcome = Outcome::Delivered;
        } else {
            a.error = fmt::format("HTTP {}: {}", status, printable_start(reply_));
            // 408, 429, every 5xx, and anything below 400 (redirects are not followed) are
            // retried. Any other 4xx is final: 503 and 301 give Retry, while 404 gives Rejected.
            const bool transient = status == 408 || status == 429 || status >= 500 || status < 400;
            a.outcome = transient ? Outcome::Retry : Outcome::Rejected;
        }
        return a;
    }

private:
    // Keeps only the first kReplyKept bytes but returns the full length, because returning less
    // would make libcurl abort the transfer.
    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
        auto& reply = static_cast<Client*>(self)->reply_;
        const std::size_t len = size * n;
        if (reply.size() < kReplyKept) reply.append(data, std::min(len, kReplyKept - reply.size()));
        return len;
    }
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
        auto* c = static_cast<Client*>(self);
        const std::size_t len = size * n;
        const std::string_view line(data, len);
        // Each status line starts a response, so a Retry-After from an interim response is
        // forgotten.
        if (line.starts_with("HTTP/")) c->retry_after_.reset();  // a new response begins
        constexpr std::string_view kName = "retry-after:";
        // Compares case-insensitively: OR-ing 0x20 lower-cases ASCII letters and leaves ':' and
        // '-' unchanged. The size test requires a value after the colon.
        if (line.size() > kName.size() &&
            std::equal(kName.begin(), kName.end(), line.begin(),
                       [](char a, char b) { return a == (b | 0x20); })) {
            c->retry_after_ = parse_retry_after(line.substr(kName.size()));
        }
        return len;
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
    std::array<char, CURL_ERROR_SIZE> error_{};
    std::string reply_;
    std::optional<milliseconds> retry_after_;
};

// ---- WebhookSink ---------------------------------------------------------------------------

WebhookSink::WebhookSink(WebhookOptions options)
    : options_(std::move(options)),
      spool_(Spool::Options{.dir = options_.spool_dir,
                            .limit_bytes = options_.spool_limit,
                            .what = "Webhook",
                            .log_target = std::string(kTarget)}) {
    // Repeats from_config's floor of 1 for options built some other way.
    options_.batch_size = std::max<std::size_t>(options_.batch_size, 1);
    init_curl_once();
    client_ = std::make_unique<Client>(options_);
    const std::string seed = random_key();
    std::uint64_t s = 0;
    // The first 16 hex digits of a random key seed the jitter generator. OR-ing in 1 keeps it
    // non-zero, because xorshift never leaves 0.
    std::from_chars(seed.data(), seed.data() + 16, s, 16);
    rng_ = s | 1U;
}

WebhookSink::~WebhookSink() {
    // stop() joins the delivery thread before any member it uses is destroyed.
    stop();
}

std::shared_ptr<WebhookSink> WebhookSink::start(WebhookOptions options) {
    std::shared_ptr<WebhookSink> self(new WebhookSink(std::move(options)));
    // The thread holds a raw pointer. The destructor's stop() joins it, so the pointer never
    // outlives the sink.
    self->thread_ = std::thread([raw = self.get()] {
        pthread_setname_np(pthread_self(), "tarvo-webhook");
        raw->run();
    });
    return self;
}

void WebhookSink::offer(std::string line) {
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        // The backlog-full warning is logged once per full spell and re-armed when a line gets in
        // again.
        if (pending_.size() >= options_.pending_limit) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            if (!pending_full_logged_) {
                pending_full_logged_ = true;
                logger::warn(kTarget, "Webhook backlog full — events dropped",
                             {{"limit", options_.pending_limit}});
            }
            return;
        }
        pending_full_logged_ = false;
        pending_.push_back({SteadyClock::now(), std::move(line)});
        // A first line after an empty spell sets a new flush deadline, and a full batch can go at
        // once; only these two cases wake the thread. With a batch size of 50, the 1st line and
        // every line from the 50th on notify.
        notify = pending_.size() == 1 || pending_.size() >= options_.batch_size;
    }
    if (notify) wake_.notify_one();
}

void WebhookSink::stop() {
    // Serialises concurrent calls to stop(). Setting `stopping_` under the mutex lets the thread's
    // waits see it.
    std::lock_guard serial(stop_mutex_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    // Once the thread is joined, stop() owns the spool, and it drains the rest in batch_size
    // pieces, each under a fresh key. With 120 lines pending and a batch size of 50, that makes
    // segments of 50, 50 and 20.
    std::lock_guard lock(mutex_);
    while (!pending_.empty()) {
        Batch batch;
        batch.key = random_key();
        while (!pending_.empty() && batch.lines.size() < options_.batch_size) {
            batch.lines.push_back(std::move(pending_.front().line));
            pending_.pop_front();
        }
        spool(batch);
    }
}

bool WebhookSink::wait_until(SteadyClock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // Returns the predicate's value, so true means stop() was called and false means the deadline
    // passed.
    return wake_.wait_until(lock, deadline, [this] { return stopping_; });
}

std::optional<WebhookSink::Batch> WebhookSink::take_batch() {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    // A partial batch waits until its oldest line is flush_interval old. With 10 s and 3 lines
    // whose oldest is 4 s old, nothing is taken yet.
    if (pending_.size() < options_.batch_size &&
        SteadyClock::now() < after(pending_.front().at, options_.flush_interval)) {
        return std::nullopt;
    }
    Batch batch;
    while (!pending_.empty() && batch.lines.size() < options_.batch_size) {
        batch.lines.push_back(std::move(pending_.front().line));
        pending_.pop_front();
    }
    return batch;
}

milliseconds WebhookSink::backoff(std::uint32_t failures) {
    // The base is at least 1 ms and the cap at least the base. The shift stops at 20 doublings so
    // it cannot overflow.
    const auto base = std::max<std::int64_t>(options_.backoff_base.count(), 1);
    const auto cap = std::max<std::int64_t>(options_.backoff_max.count(), base);
    const std::int64_t full =
        std::min<std::int64_t>(base << std::min<std::uint32_t>(failures, 20), cap);
    // Half fixed, half random: senders that failed together do not retry together.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    const auto half = full / 2;
    // The result lies between half of `full` and `full`. For a base of 1 s and 3 failures, full is
    // 8000 ms and the wait falls between 4000 and 8000 ms.
    return milliseconds(full - half +
                        static_cast<std::int64_t>(rng_ % static_cast<std::uint64_t>(half + 1)));
}

milliseconds WebhookSink::retry_after(const Attempt& attempt) const {
    // No Retry-After counts as 0, so max() with the back-off picks the back-off.
    const auto asked = attempt.retry_after.value_or(milliseconds{0});
    return std::clamp(asked, milliseconds{0}, std::max(options_.retry_after_max, milliseconds{0}));
}

void WebhookSink::run() {
    load_spool();
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (stopping_) break;
            auto deadline = SteadyClock::now() + std::chrono::hours(1);
            if (!pending_.empty()) {
                deadline = std::min(deadline, after(pending_.front().at, options_.flush_interval));
            }
            // The spool's next try is the delivery thread's own field, read here under the mutex
            // only by coincidence.
            if (!spool_.empty()) deadline = std::min(deadline, spool_retry_at_);
            // One wait, then the deadline is worked out again: a first event after an idle
            // spell wakes it with a deadline of its own, which a wait on a condition would
            // not see.
            if (pending_.size() < options_.batch_size) wake_.wait_until(lock, deadline);
            if (stopping_) break;
        }
        // While the spool holds events, newer ones queue behind them there.
        while (auto batch = take_batch()) {
            // While older events sit in the spool, a new batch is spooled behind them under a new
            // key, so delivery keeps its order.
            if (spool_.empty()) {
                deliver_live(std::move(*batch));
            } else {
                batch->key = random_key();
                spool(*batch);
            }
            std::lock_guard lock(mutex_);
            // Checked after each batch, so a long queue cannot delay stop() by more than one
            // attempt.
            if (stopping_) return;
        }
        // Several segments a turn, so that a backlog shrinks while events keep joining it.
        for (int i = 0;
             i < kSegmentsPerTurn && !spool_.empty() && SteadyClock::now() >= spool_retry_at_;
             ++i) {
            deliver_spool();
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
    }
}

void WebhookSink::deliver_live(Batch batch) {
    // One key for every attempt lets the collector recognise a resent batch.
    batch.key = random_key();
    const std::string body = body_of(batch.lines);
    const auto n = static_cast<std::uint64_t>(batch.lines.size());
    Attempt a;
    std::uint32_t attempts = 0;
    milliseconds wait{0};
    for (;;) {
        a = client_->post(body, batch.key);
        ++attempts;
        if (a.outcome == Outcome::Delivered) {
            delivered_.fetch_add(n, std::memory_order_relaxed);
            return;
        }
        if (a.outcome == Outcome::Rejected) {
            dropped_.fetch_add(n, std::memory_order_relaxed);
            logger::error(kTarget,
                          "Webhook collector refused a batch — not retried, events dropped",
                          {{"error", a.error}, {"events", n}});
            return;
        }
        // The wait is the larger of the back-off and the collector's Retry-After.
        wait = std::max(backoff(attempts - 1), retry_after(a));
        logger::debug(kTarget, "Webhook delivery attempt failed",
                      {{"error", a.error}, {"attempt", attempts}});
        // A longer pause than the back-off's longest is waited out by the spool, so newer
        // events are kept on disk meanwhile rather than in memory.
        if (attempts > options_.retry_count || wait > options_.backoff_max) break;
        if (wait_until(after(SteadyClock::now(), wait))) break;
    }
    logger::warn(kTarget, "Webhook delivery failed — events spooled until the collector answers",
                 {{"error", a.error}, {"events", n}, {"attempts", attempts}});
    spool(batch);
    // spool() may have set the retry time to now; this overrides it. The spool's next try
    // continues the back-off from this attempt count instead of starting over.
    spool_failures_ = attempts;
    spool_retry_at_ = after(SteadyClock::now(), wait);
}

void WebhookSink::deliver_spool() {
    auto lines = spool_.read_front();
    if (!lines) {
        // Drops an unreadable segment and moves on without changing the retry time, so the next
        // segment is tried in the same turn.
        spool_.drop_front(lines.error());
        return;
    }
    const auto n = static_cast<std::uint64_t>(lines->size());
    const Attempt a = client_->post(body_of(*lines), spool_.front().key);
    if (a.outcome == Outcome::Retry) {
        // On Retry the segment stays at the front, and each failure lengthens the pause up to
        // backoff_max.
        ++spool_failures_;
        spool_retry_at_ =
            after(SteadyClock::now(), std::max(backoff(spool_failures_), retry_after(a)));
        logger::debug(kTarget, "Webhook spool delivery attempt failed", {{"error", a.error}});
        return;
    }
    if (a.outcome == Outcome::Delivered) {
        delivered_.fetch_add(n, std::memory_order_relaxed);
    } else {
        dropped_.fetch_add(n, std::memory_order_relaxed);
        logger::error(kTarget, "Webhook collector refused a batch — not retried, events dropped",
                      {{"error", a.error}, {"events", n}});
    }
    // Delivered and refused segments both leave the spool. The failure count resets and the next
    // segment is due at once.
    spool_.pop_front();
    spool_failures_ = 0;
    spool_retry_at_ = SteadyClock::now();
    if (spool_.empty()) logger::info(kTarget, "Webhook spool delivered — sending live again");
}

void WebhookSink::load_spool() {
    spool_.load();
    // Segments an earlier run left are tried without delay.
    if (!spool_.empty()) spool_retry_at_ = SteadyClock::now();
}

void WebhookSink::spool(const Batch& batch) {
    // A batch that is the spool's only one is tried at once.
    if (spool_.write(batch.lines, batch.key) > 0 && spool_.size() == 1) {
        spool_retry_at_ = SteadyClock::now();
    }
}

}  // namespace tarvo::exports

#include "export/webhook.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "logger/logger.h"
#include "util/safe_file.h"
#include "util/unique_fd.h"

namespace tarvo::exports {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "tarvo::export::webhook";
constexpr std::size_t kReplyKept = 200;  // bytes of a refusal's body shown in the log
constexpr std::string_view kSegmentSuffix = ".jsonl";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kSeqDigits = 20;
constexpr std::size_t kKeyDigits = 32;
constexpr int kSegmentsPerTurn = 16;

std::string errno_text(int err) {
    return std::error_code(err, std::system_category()).message();
}

std::string body_of(const std::vector<std::string>& lines) {
    std::size_t size = 2;
    for (const auto& l : lines) size += l.size() + 1;
    std::string body;
    body.reserve(size);
    body.push_back('[');
    for (const auto& l : lines) {
        if (body.size() > 1) body.push_back(',');
        const std::string_view v(l);
        body.append(v.substr(0, v.ends_with('\n') ? v.size() - 1 : v.size()));
    }
    body.push_back(']');
    return body;
}

std::uint64_t bytes_of(const std::vector<std::string>& lines) {
    std::uint64_t n = 0;
    for (const auto& l : lines) n += l.size();
    return n;
}

// "<20 digits>-<32 hex digits>.jsonl": the sequence number orders segments, the key is the
// batch's Idempotency-Key.
std::optional<std::pair<std::uint64_t, std::string>> parse_segment_name(std::string_view name) {
    if (name.size() != kSeqDigits + 1 + kKeyDigits + kSegmentSuffix.size() ||
        !name.ends_with(kSegmentSuffix) || name[kSeqDigits] != '-') {
        return std::nullopt;
    }
    std::uint64_t seq = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + kSeqDigits, seq);
    if (ec != std::errc{} || end != name.data() + kSeqDigits) return std::nullopt;
    const std::string_view key = name.substr(kSeqDigits + 1, kKeyDigits);
    if (!std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return std::nullopt;
    }
    return std::pair{seq, std::string(key)};
}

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
Expected<Ok, std::string> write_durably(const fs::path& path,
                                        const std::vector<std::string>& lines) {
    fs::path part = path;
    part += kPartSuffix;
    auto opened = open_no_follow(part, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!opened) return Unexpected(std::move(opened).error());
    UniqueFd fd = std::move(*opened);
    std::string text;
    text.reserve(bytes_of(lines));
    for (const auto& l : lines) text += l;
    auto written = write_all(fd.get(), text);
    if (written && ::fsync(fd.get()) != 0) written = Unexpected(errno_text(errno));
    fd.reset();
    if (written && ::rename(part.c_str(), path.c_str()) != 0) {
        written = Unexpected(errno_text(errno));
    }
    if (!written) {
        ::unlink(part.c_str());
        return written;
    }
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

std::uint64_t count_lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::uint64_t n = 0;
    std::string line;
    while (std::getline(in, line)) n += line.empty() ? 0 : 1;
    return n;
}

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
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t secs = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
        // More digits than 64 bits hold: a delay past any ceiling.
        return seconds(ec == std::errc{} ? secs : kRetryAfterCeilingSecs);
    }
    const std::string text(value);
    const std::time_t at = curl_getdate(text.c_str(), nullptr);
    if (at < 0) return std::nullopt;
    const std::time_t now = std::time(nullptr);
    return seconds(at > now ? static_cast<std::uint64_t>(at - now) : 0);
}

// `now` plus `wait`, stopping at the clock's end instead of wrapping into the past.
SteadyClock::time_point after(SteadyClock::time_point now, milliseconds wait) {
    if (wait <= milliseconds::zero()) return now;
    const auto room = SteadyClock::time_point::max() - now;
    if (std::chrono::duration_cast<milliseconds>(room) <= wait) {
        return SteadyClock::time_point::max();
    }
    return now + wait;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string random_key() {
    std::array<unsigned char, kKeyDigits / 2> bytes{};
    std::size_t got = 0;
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

WebhookOptions WebhookOptions::from_config(const config::ExportConfig& config) {
    WebhookOptions o;
    o.url = config.webhook_url.value_or("");
    if (config.storage_path && !config.storage_path->empty()) o.spool_dir = *config.storage_path;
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
    explicit Client(const WebhookOptions& o) : curl_(curl_easy_init(), &curl_easy_cleanup) {
        if (!curl_) return;
        CURL* h = curl_.get();
        curl_easy_setopt(h, CURLOPT_URL, o.url.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: threads
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.timeout.count()));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (o.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file->c_str());
        if (o.ca_dir) curl_easy_setopt(h, CURLOPT_CAPATH, o.ca_dir->c_str());
        curl_easy_setopt(h, CURLOPT_USERAGENT, "tarvo-webhook");
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_.data());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Client::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Client::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    }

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
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        reply_.clear();
        retry_after_.reset();
        error_[0] = '\0';
        const CURLcode rc = curl_easy_perform(h);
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
            const bool transient = status == 408 || status == 429 || status >= 500 || status < 400;
            a.outcome = transient ? Outcome::Retry : Outcome::Rejected;
        }
        return a;
    }

private:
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
        if (line.starts_with("HTTP/")) c->retry_after_.reset();  // a new response begins
        constexpr std::string_view kName = "retry-after:";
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

WebhookSink::WebhookSink(WebhookOptions options) : options_(std::move(options)) {
    options_.batch_size = std::max<std::size_t>(options_.batch_size, 1);
    init_curl_once();
    client_ = std::make_unique<Client>(options_);
    const std::string seed = random_key();
    std::uint64_t s = 0;
    std::from_chars(seed.data(), seed.data() + 16, s, 16);
    rng_ = s | 1U;
}

WebhookSink::~WebhookSink() {
    stop();
}

std::shared_ptr<WebhookSink> WebhookSink::start(WebhookOptions options) {
    std::shared_ptr<WebhookSink> self(new WebhookSink(std::move(options)));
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
        notify = pending_.size() == 1 || pending_.size() >= options_.batch_size;
    }
    if (notify) wake_.notify_one();
}

void WebhookSink::stop() {
    std::lock_guard serial(stop_mutex_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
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
    return wake_.wait_until(lock, deadline, [this] { return stopping_; });
}

std::optional<WebhookSink::Batch> WebhookSink::take_batch() {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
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
    const auto base = std::max<std::int64_t>(options_.backoff_base.count(), 1);
    const auto cap = std::max<std::int64_t>(options_.backoff_max.count(), base);
    const std::int64_t full =
        std::min<std::int64_t>(base << std::min<std::uint32_t>(failures, 20), cap);
    // Half fixed, half random: senders that failed together do not retry together.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    const auto half = full / 2;
    return milliseconds(full - half +
                        static_cast<std::int64_t>(rng_ % static_cast<std::uint64_t>(half + 1)));
}

milliseconds WebhookSink::retry_after(const Attempt& attempt) const {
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
            if (!segments_.empty()) deadline = std::min(deadline, spool_retry_at_);
            // One wait, then the deadline is worked out again: a first event after an idle
            // spell wakes it with a deadline of its own, which a wait on a condition would
            // not see.
            if (pending_.size() < options_.batch_size) wake_.wait_until(lock, deadline);
            if (stopping_) break;
        }
        // While the spool holds events, newer ones queue behind them there.
        while (auto batch = take_batch()) {
            if (segments_.empty()) {
                deliver_live(std::move(*batch));
            } else {
                batch->key = random_key();
                spool(*batch);
            }
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        // Several segments a turn, so that a backlog shrinks while events keep joining it.
        for (int i = 0;
             i < kSegmentsPerTurn && !segments_.empty() && SteadyClock::now() >= spool_retry_at_;
             ++i) {
            deliver_spool();
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
    }
}

void WebhookSink::deliver_live(Batch batch) {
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
    spool_failures_ = attempts;
    spool_retry_at_ = after(SteadyClock::now(), wait);
}

void WebhookSink::deliver_spool() {
    const Segment seg = segments_.front();
    auto lines = read_lines(seg.path);
    auto drop_front = [&] {
        std::error_code ignored;
        fs::remove(seg.path, ignored);
        spool_bytes_ -= std::min(spool_bytes_, seg.bytes);
        segments_.pop_front();
    };
    if (!lines) {
        logger::error(kTarget, "Webhook spool file unreadable — events dropped",
                      {{"path", seg.path.string()}, {"error", lines.error()}});
        dropped_.fetch_add(seg.events, std::memory_order_relaxed);
        drop_front();
        return;
    }
    const auto n = static_cast<std::uint64_t>(lines->size());
    const Attempt a = client_->post(body_of(*lines), seg.key);
    if (a.outcome == Outcome::Retry) {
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
    drop_front();
    spool_failures_ = 0;
    spool_retry_at_ = SteadyClock::now();
    if (segments_.empty()) logger::info(kTarget, "Webhook spool delivered — sending live again");
}

void WebhookSink::load_spool() {
    std::error_code ec = create_dir(options_.spool_dir, 0700);
    if (ec) {
        logger::error(kTarget, "Webhook spool directory unavailable",
                      {{"path", options_.spool_dir.string()}, {"error", ec.message()}});
        return;
    }
    // Others must not feed the collector through the spool: events that cannot be
    // delivered live are dropped instead.
    if (auto trusted = trusted_dir(options_.spool_dir); !trusted) {
        logger::error(kTarget, "Webhook spool directory refused — undelivered events are dropped",
                      {{"path", options_.spool_dir.string()}, {"error", trusted.error()}});
        spool_refused_ = true;
        return;
    }
    std::vector<std::pair<std::uint64_t, Segment>> found;
    for (fs::directory_iterator it(options_.spool_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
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
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_uid != ::geteuid()) {
            logger::warn(kTarget, "Webhook spool file not owned by the daemon — ignored",
                         {{"path", it->path().string()}, {"uid", static_cast<std::uint64_t>(st.st_uid)}});
            continue;
        }
        const auto bytes = static_cast<std::uint64_t>(st.st_size);
        found.push_back(
            {parsed->first, Segment{it->path(), parsed->second, count_lines(it->path()), bytes}});
    }
    if (ec) {
        logger::error(kTarget, "Webhook spool directory unreadable",
                      {{"path", options_.spool_dir.string()}, {"error", ec.message()}});
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::uint64_t events = 0;
    for (auto& [seq, seg] : found) {
        next_segment_ = seq + 1;
        events += seg.events;
        spool_bytes_ += seg.bytes;
        segments_.push_back(std::move(seg));
    }
    if (!segments_.empty()) {
        logger::info(kTarget, "Webhook spool holds undelivered events — sending them first",
                     {{"events", events}, {"path", options_.spool_dir.string()}});
        spool_retry_at_ = SteadyClock::now();
    }
}

void WebhookSink::spool(const Batch& batch) {
    const auto n = static_cast<std::uint64_t>(batch.lines.size());
    const std::uint64_t bytes = bytes_of(batch.lines);
    if (n == 0) return;
    if (spool_refused_) {
        dropped_.fetch_add(n, std::memory_order_relaxed);
        logger::error(kTarget, "Webhook spool write failed — events dropped",
                      {{"path", options_.spool_dir.string()}, {"error", "spool directory refused"},
                       {"events", n}});
        return;
    }
    if (bytes > options_.spool_limit) {
        dropped_.fetch_add(n, std::memory_order_relaxed);
        logger::warn(kTarget, "Webhook spool full — oldest events dropped",
                     {{"events", n}, {"limit_bytes", options_.spool_limit}});
        return;
    }
    std::uint64_t evicted = 0;
    while (!segments_.empty() && spool_bytes_ + bytes > options_.spool_limit) {
        const Segment& old = segments_.front();
        std::error_code ignored;
        fs::remove(old.path, ignored);
        spool_bytes_ -= std::min(spool_bytes_, old.bytes);
        evicted += old.events;
        segments_.pop_front();
    }
    if (evicted > 0) {
        dropped_.fetch_add(evicted, std::memory_order_relaxed);
        logger::warn(kTarget, "Webhook spool full — oldest events dropped",
                     {{"events", evicted}, {"limit_bytes", options_.spool_limit}});
    }
    const std::string key = batch.key.size() == kKeyDigits ? batch.key : random_key();
    const fs::path path =
        options_.spool_dir / fmt::format("{:020}-{}{}", next_segment_++, key, kSegmentSuffix);
    if (auto written = write_durably(path, batch.lines); !written) {
        dropped_.fetch_add(n, std::memory_order_relaxed);
        logger::error(kTarget, "Webhook spool write failed — events dropped",
                      {{"path", path.string()}, {"error", written.error()}, {"events", n}});
        return;
    }
    if (segments_.empty()) spool_retry_at_ = SteadyClock::now();
    segments_.push_back(Segment{path, key, n, bytes});
    spool_bytes_ += bytes;
    spooled_.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace tarvo::exports

/*
 * Connects this host to a NATS JetStream cluster to share its block decisions and export events,
 * and applies other hosts' decisions to the local blocker. announce and offer only queue work
 * under mutex_ and wake the publisher thread. That thread connects, creates the two streams,
 * publishes acknowledged batches with message ids, and spools events to disk while the servers are
 * away. A separate applier thread pulls the decisions stream through a per-host durable consumer,
 * decodes and deduplicates each message, and hands blocks to the blocker in bulk. Library
 * callbacks flip atomics that both loops and status read, and stop joins both threads before
 * closing and destroying the NATS handles.
 */
#include "fleet/fleet.h"

#include <nats/nats.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "export/spool.h"
#include "logger/logger.h"

namespace tarvo::fleet {
namespace {

constexpr std::string_view kTarget = "tarvo::fleet";
// Refusal and stream warnings are each logged at most once a minute per kind; admit reports how
// many were held back.
constexpr auto kRefusalLineInterval = std::chrono::minutes(1);
// Reading consumer info is a server round trip, so lag is refreshed at most once a second.
constexpr auto kLagInterval = std::chrono::seconds(1);
// The publisher wakes at least this often with no new work, so retries and spool delivery keep
// moving.
constexpr auto kPublishWait = std::chrono::milliseconds(100);
// Serves both as the JetStream context's wait and as the time to wait for a batch's
// acknowledgements.
constexpr std::int64_t kAckWaitMs = 5'000;
// Messages per batch; the async pending limit is twice this, so one batch never stalls on that
// limit.
constexpr std::size_t kPublishBatch = 512;
// Bounds the applier's memory of seen ids; beyond this count the oldest is forgotten first.
constexpr std::size_t kSeenIds = 262'144;
constexpr std::int64_t kNsPerSec = 1'000'000'000;
// Up to this many blocks of one batch get a line each at info level; a catch-up of thousands
// is told in one.
constexpr std::size_t kLoggedOneByOne = 16;
// Within this window a message id the stream has seen is dropped as a duplicate: a batch
// whose acknowledgements were lost is sent again whole.
constexpr std::int64_t kDuplicateWindowNs = 10 * 60 * kNsPerSec;
// The decisions stream keeps what a permanent block needs; the bound keeps it finite (about
// 800,000 decisions), and is what the servers reserve for it.
constexpr std::int64_t kDecisionStreamBytes = 256LL << 20;
// After a failed stream setup, ensure_streams makes no new attempt for two seconds.
constexpr auto kStreamRetry = std::chrono::seconds(2);

std::string status_text(natsStatus s) { return natsStatus_GetText(s); }

// Reads the whole file and strips trailing CR and LF, so a password file ending in a newline still
// works. Other whitespace is kept.
std::string read_secret(const std::string& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string connected_url(natsConnection* nc) {
    char url[256] = {};
    // If the call fails, the zeroed buffer yields an empty string.
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    return url;
}

// An export wire line's kind: a fixed word of ours, written without escapes.
std::string_view kind_of(std::string_view line) {
    // Takes the text after the first "kind":" up to the next quote, so {"kind":"port_scan",...}
    // gives port_scan. A missing key or an empty value gives "unknown".
    static constexpr std::string_view kKey = "\"kind\":\"";
    const auto at = line.find(kKey);
    if (at == std::string_view::npos) return "unknown";
    const auto from = at + kKey.size();
    const auto to = line.find('"', from);
    return to != std::string_view::npos && to > from ? line.substr(from, to - from) : "unknown";
}

bool any_tls(const config::FleetConfig& c) {
    return !c.tls_ca.empty() ||
           std::any_of(c.servers.begin(), c.servers.end(),
                       [](const std::string& s) { return s.starts_with("tls://"); });
}

}  // namespace

std::string redact_url(std::string_view url) {
    const auto scheme = url.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const auto end = url.find_first_of("/?#", start);
    const auto authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

nlohmann::json FleetStatus::to_json() const {
    nlohmann::json j;
    j["host"] = host;
    j["servers"] = servers;
    j["state"] = state;
    j["server"] = server;
    j["connected"] = connected;
    j["lag"] = lag;
    j["decisions_published"] = published;
    j["decisions_applied"] = applied;
    j["decisions_skipped"] = skipped;
    // Refusals are grouped in one object keyed by cause.
    j["decisions_refused"] = {{"exempt", refused_exempt}, {"invalid", refused_invalid},
                              {"block_failed", refused_failed}, {"max_blocks", refused_limit}};
    j["decisions_lost"] = decisions_lost;
    j["events_published"] = events_published;
    j["events_spooled"] = events_spooled;
    j["events_lost"] = events_lost;
    j["events_waiting"] = events_waiting;
    j["reconnects"] = reconnects;
    return j;
}

// Owns the C library handles; the destructor frees them in reverse order of creation. batch_errors
// is atomic because the library's async error callback adds to it from its own thread.
struct Fleet::Nats {
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    natsSubscription* sub = nullptr;  // the applier's
    std::atomic<std::uint64_t> batch_errors{0};
    std::string last_error;  // the publisher's

    ~Nats() {
        if (sub != nullptr) natsSubscription_Destroy(sub);
        if (js != nullptr) jsCtx_Destroy(js);
        if (nc != nullptr) natsConnection_Destroy(nc);
        if (opts != nullptr) natsOptions_Destroy(opts);
    }
};

// Checks up front that each configured file can be read, so a bad path fails at startup and not
// later in the background thread. The host is sanitized once, so every subject and durable name
// uses the same token.
Expected<std::shared_ptr<Fleet>, std::string> Fleet::create(FleetOptions options) {
    std::string password;
    const auto& c = options.config;
    if (!c.password_file.empty()) {
        std::ifstream probe(c.password_file);
        if (!probe) {
            return Unexpected(fmt::format("fleet.password_file: cannot read {}", c.password_file));
        }
        password = read_secret(c.password_file);
    }
    if (!c.credentials.empty() && !std::ifstream(c.credentials)) {
        return Unexpected(fmt::format("fleet.credentials: cannot read {}", c.credentials));
    }
    if (!c.tls_ca.empty() && !std::ifstream(c.tls_ca)) {
        return Unexpected(fmt::format("fleet.tls_ca: cannot read {}", c.tls_ca));
    }
    options.host = subject_token(options.host);
    return std::shared_ptr<Fleet>(new Fleet(std::move(options), std::move(password)));
}

// The megabyte limit becomes bytes by a shift of 20: 64 becomes 67,108,864.
Fleet::Fleet(FleetOptions options, std::string password)
    : options_(std::move(options)), password_(std::move(password)), nats_(std::make_unique<Nats>()) {
    exports::Spool::Options so;
    so.dir = options_.spool_dir;
    so.limit_bytes = options_.config.spool_limit_mb << 20U;
    so.what = "Fleet";
    so.log_target = std::string(kTarget);
    spool_ = std::make_unique<exports::Spool>(std::move(so));
}

Fleet::~Fleet() { stop(); }

// With host "web_01" and a line of kind "port.scan", the subject is
// "tarvo.events.web_01.port_scan".
std::string Fleet::event_subject(std::string_view host, std::string_view line) {
    return fmt::format("tarvo.events.{}.{}", host, subject_token(kind_of(line)));
}

// Only the first call starts anything. The members are set before the threads are created, and
// thread creation makes them visible to the threads.
void Fleet::start(blocker::LinuxBlockerPtr blocker,
                  std::function<std::optional<std::string>(const IpAddr&)> exempt,
                  exports::ExportQueuePtr exports) {
    {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
    }
    blocker_ = std::move(blocker);
    exempt_ = std::move(exempt);
    exports_ = std::move(exports);
    // Connecting may wait for every listed server to time out: not on the caller's thread.
    publisher_ = std::thread([this] {
        // Events saved on disk by an earlier run are loaded before connecting, so they are
        // delivered ahead of new ones.
        if (options_.config.publish_events) spool_->load();
        if (connect()) publish_loop();
    });
    // The applier starts at once but idles until the publisher has connected and the streams
    // exist.
    if (options_.config.apply_blocks) applier_ = std::thread([this] { apply_loop(); });
}

// Builds the options and connects once. It returns false only when the options can never connect;
// otherwise the library keeps retrying in the background.
bool Fleet::connect() {
    const auto& c = options_.config;
    Nats& n = *nats_;
    natsOptions_Create(&n.opts);
    std::vector<const char*> urls;
    urls.reserve(c.servers.size());
    for (const auto& s : c.servers) urls.push_back(s.c_str());
    natsOptions_SetServers(n.opts, urls.data(), static_cast<int>(urls.size()));
    natsOptions_SetName(n.opts, fmt::format("tarvo {}", options_.host).c_str());
    // Connection timeout per server, in milliseconds.
    natsOptions_SetTimeout(n.opts, 2'000);
    // A server that stops answering is noticed within seconds, not the default minutes.
    natsOptions_SetPingInterval(n.opts, 2'000);
    // Two missed pings two seconds apart mark the server dead, about four seconds in all.
    natsOptions_SetMaxPingsOut(n.opts, 2);
    // -1 means reconnect without limit.
    natsOptions_SetMaxReconnect(n.opts, -1);
    natsOptions_SetReconnectJitter(n.opts, 100, 1'000);
    // Back-off across the list: the first rounds at once, then up to 5 s between rounds.
    natsOptions_SetCustomReconnectDelay(
        n.opts,
        [](natsConnection*, int attempts, void*) -> int64_t {
            // Attempts 0 to 5 wait 100, 200, 400, 800, 1600 and 3200 ms; from attempt 6 the 6400
            // ms result is capped at 5000. Capping the shift at 6 keeps it from overflowing.
            return std::min<int64_t>(5'000, 100LL << std::min(attempts, 6));
        },
        nullptr);
    // With retry on, a first connect that fails returns NATS_NOT_YET_CONNECTED. The later success
    // arrives through this callback, reported as a first connection rather than a reconnect.
    natsOptions_SetRetryOnFailedConnect(
        n.opts, true,
        [](natsConnection* nc, void* self) { static_cast<Fleet*>(self)->on_connected(connected_url(nc).c_str(), false); }, this);
    natsOptions_SetDisconnectedCB(
        n.opts, [](natsConnection*, void* self) { static_cast<Fleet*>(self)->on_disconnected(); },
        this);
    natsOptions_SetReconnectedCB(
        n.opts, [](natsConnection* nc, void* self) { static_cast<Fleet*>(self)->on_connected(connected_url(nc).c_str(), true); },
        this);
    // stop polls closed_ to know when the library has finished with this object.
    natsOptions_SetClosedCB(
        n.opts,
        [](natsConnection*, void* self) { static_cast<Fleet*>(self)->closed_.store(true); }, this);
    natsOptions_SetErrorHandler(
        n.opts,
        [](natsConnection*, natsSubscription*, natsStatus s, void*) {
            logger::debug(kTarget, "Fleet connection error", {{"error", status_text(s)}});
        },
        nullptr);
    if (!c.user.empty()) natsOptions_SetUserInfo(n.opts, c.user.c_str(), password_.c_str());
    if (!c.credentials.empty()) {
        natsOptions_SetUserCredentialsFromFiles(n.opts, c.credentials.c_str(), nullptr);
    }
    if (any_tls(c)) {
        natsOptions_SetSecure(n.opts, true);
        if (!c.tls_ca.empty()) natsOptions_LoadCATrustedCertificates(n.opts, c.tls_ca.c_str());
    }

    std::vector<std::string> shown;
    for (const auto& s : c.servers) shown.push_back(redact_url(s));
    // The redacted list is used only for the log lines below.
    const std::string servers = fmt::format("{}", fmt::join(shown, ", "));
    const natsStatus s = natsConnection_Connect(&n.nc, n.opts);
    if (s == NATS_OK) {
        on_connected(connected_url(n.nc).c_str(), false);
    } else if (s == NATS_NOT_YET_CONNECTED) {
        logger::warn(kTarget, "Fleet servers unreachable — deciding alone until they answer",
                     {{"servers", servers}, {"host", options_.host}});
    } else {
        // Bad options (a credentials file that does not parse): nothing will ever connect.
        logger::error(kTarget, "Fleet connection impossible — this host decides alone",
                      {{"servers", servers}, {"error", status_text(s)},
                       {"detail", std::string(nats_GetLastError(nullptr))}});
        // Leaves nc null, so stop and ~Nats skip it.
        n.nc = nullptr;
        // Makes status report "closed" whatever connected_ says.
        impossible_.store(true);
        return false;
    }
    // The JetStream context is made even before the first connection succeeds, since publishing
    // only begins once connected_ is set.
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = kAckWaitMs;
    jo.PublishAsync.MaxPending = static_cast<int64_t>(kPublishBatch) * 2;
    // Runs once for each publish the servers refuse; publish_batch resets the count before a batch
    // and checks it after.
    jo.PublishAsync.ErrHandler = [](jsCtx*, jsPubAckErr* pae, void* closure) {
        static_cast<Nats*>(closure)->batch_errors.fetch_add(1, std::memory_order_relaxed);
        logger::debug(kTarget, "Fleet publish refused",
                      {{"error", status_text(pae->Err)},
                       {"text", std::string(pae->ErrText != nullptr ? pae->ErrText : "")}});
    };
    jo.PublishAsync.ErrHandlerClosure = nats_.get();
    natsConnection_JetStream(&n.js, n.nc, &jo);
    // Set after n.js is assigned, so the applier uses the context only once it exists.
    js_ready_.store(true);
    return true;
}

// Called from connect on the publisher thread or from a library thread. server_ sits under
// server_mutex_ because status reads it at the same time.
void Fleet::on_connected(const char* url, bool again) {
    {
        std::lock_guard lock(server_mutex_);
        server_ = redact_url(url);
    }
    connected_.store(true);
    if (again) reconnects_.fetch_add(1, std::memory_order_relaxed);
    // The exchange tells the first connection from later ones, and status uses the flag to tell
    // "connecting" from "reconnecting".
    const bool first = !ever_connected_.exchange(true);
    logger::info(kTarget, first ? "Fleet connected" : "Fleet reconnected",
                 {{"server", redact_url(url)}, {"host", options_.host}});
    // Wakes the publisher at once instead of after its next 100 ms wait.
    wake_.notify_all();
}

void Fleet::on_disconnected() {
    // The exchange makes repeated disconnect callbacks log only once.
    if (!connected_.exchange(false)) return;
    logger::warn(kTarget, "Fleet connection lost — reconnecting", {{"host", options_.host}});
}

// Safe to call twice; the destructor calls it as well. Both threads are joined before any handle
// is touched, so no loop uses a handle while it is being freed.
void Fleet::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    if (applier_.joinable()) applier_.join();
    if (publisher_.joinable()) publisher_.join();
    Nats& n = *nats_;
    if (n.sub != nullptr) {
        natsSubscription_Destroy(n.sub);
        n.sub = nullptr;
    }
    if (n.nc != nullptr) {
        natsConnection_Close(n.nc);
        // The closed callback comes from the library's own thread; it must find us alive.
        for (int i = 0; i < 200 && !closed_.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (n.js != nullptr) {
        jsCtx_Destroy(n.js);
        n.js = nullptr;
    }
    if (n.nc != nullptr) {
        natsConnection_Destroy(n.nc);
        n.nc = nullptr;
    }
}

void Fleet::announce(const blocker::BlockChange& change) {
    // With sharing off, local changes are not queued at all.
    if (!options_.config.share_blocks) return;
    {
        std::lock_guard lock(mutex_);
        // When the queue is full, the new decision is dropped and counted, not an older one.
        if (decisions_.size() >= options_.decision_queue_limit) {
            decisions_lost_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // The decision, and so its id, is built under the lock, in the order changes arrive.
        decisions_.push_back(decision_of(change, options_.host));
    }
    wake_.notify_one();
}

void Fleet::offer(const std::string& line) {
    if (!options_.config.publish_events) return;
    // Applying another host's decision is an echo of it: the decision and its host's own event
    // are in the streams already, and N hosts would put N - 1 copies of each there.
    if (kind_of(line) == exports::describe(exports::ExportKind::FleetBlock)) return;
    {
        std::lock_guard lock(mutex_);
        // Same rule as decisions: when the queue is full, the newest line is dropped and counted.
        if (events_.size() >= options_.event_queue_limit) {
            events_lost_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        events_.push_back(line);
        // Mirrors the queue size so status can read it without the lock.
        events_queued_.store(events_.size(), std::memory_order_relaxed);
    }
    wake_.notify_one();
}

// Each counter is loaded on its own, so the result is not one consistent snapshot.
FleetStatus Fleet::status() const {
    FleetStatus s;
    s.host = options_.host;
    for (const auto& url : options_.config.servers) s.servers.push_back(redact_url(url));
    s.connected = connected_.load();
    // An impossible connection overrides every other state.
    if (impossible_.load()) {
        s.state = "closed";
    } else if (s.connected) {
        s.state = "connected";
    } else {
        s.state = ever_connected_.load() ? "reconnecting" : "connecting";
    }
    if (s.connected) {
        std::lock_guard lock(server_mutex_);
        s.server = server_;
    }
    s.lag = lag_.load();
    s.published = published_.load();
    s.applied = applied_.load();
    s.skipped = skipped_.load();
    s.refused_exempt = refused_[static_cast<std::size_t>(Refusal::Exempt)].load();
    s.refused_invalid = refused_[static_cast<std::size_t>(Refusal::Invalid)].load();
    s.refused_failed = refused_[static_cast<std::size_t>(Refusal::BlockFailed)].load();
    s.refused_limit = refused_[static_cast<std::size_t>(Refusal::Limit)].load();
    s.decisions_lost = decisions_lost_.load();
    s.events_published = events_published_.load();
    s.events_spooled = events_spooled_.load();
    s.events_lost = events_lost_.load() + spool_->dropped_total();
    // Events waiting counts those still queued, those the publisher holds this round, and those on
    // disk.
    s.events_waiting = events_queued_.load() + events_in_hand_.load() + spool_->events();
    s.reconnects = reconnects_.load();
    return s;
}

// ---- publishing ---------------------------------------------------------------------

bool Fleet::ensure_streams() {
    // Success is remembered for the rest of the run; failures are retried no sooner than
    // streams_retry_at_.
    if (streams_ready_.load()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < streams_retry_at_) return false;
    Nats& n = *nats_;
    const auto& c = options_.config;
    // Five servers give 3 replicas, two give 2, and one gives 1.
    const int replicas = static_cast<int>(std::min<std::size_t>(3, c.servers.size()));
    const auto add = [&](const char* name, const char* subject, std::int64_t max_age_ns,
                         std::int64_t max_bytes) {
        jsStreamInfo* si = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        // An existing stream is accepted as it is, without comparing or updating its settings.
        natsStatus s = js_GetStreamInfo(&si, n.js, name, nullptr, &jerr);
        if (s == NATS_OK) {
            jsStreamInfo_Destroy(si);
            return true;
        }
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        cfg.Name = name;
        const char* subjects[] = {subject};
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        cfg.Storage = js_FileStorage;
        cfg.MaxAge = max_age_ns;
        cfg.MaxBytes = max_bytes;
        cfg.Duplicates = kDuplicateWindowNs;
        // Replicated on three servers where there are three; a smaller cluster takes one copy.
        for (const int r : {replicas, 1}) {
            cfg.Replicas = r;
            si = nullptr;
            s = js_AddStream(&si, n.js, &cfg, nullptr, &jerr);
            if (s == NATS_OK) {
                jsStreamInfo_Destroy(si);
                logger::info(kTarget, "Fleet stream created",
                             {{"stream", std::string(name)}, {"replicas", static_cast<std::int64_t>(r)}});
                return true;
            }
            // Another host created it meanwhile.
            if (jerr == JSStreamNameExistErr) return true;
            // When replicas is already 1, the first failure ends the loop instead of trying the
            // same count twice.
            if (r == 1) break;
        }
        // admit returns a value only when a line is due; the value is the number of lines held
        // back since the last one.
        if (const auto held = stream_line_.admit(now, kRefusalLineInterval)) {
            logger::warn(kTarget, "Fleet stream unavailable",
                         {{"stream", std::string(name)}, {"error", status_text(s)},
                          {"code", static_cast<std::int64_t>(jerr)},
                          {"detail", std::string(nats_GetLastError(nullptr))}, {"suppressed", *held}});
        }
        return false;
    };
    // Capping at 100 years of seconds keeps the product with kNsPerSec below INT64_MAX: about
    // 3.15e9 s × 1e9 is 3.15e18, under 9.22e18.
    const auto max_age = static_cast<std::int64_t>(
        std::min<std::uint64_t>(c.events_max_age_secs, 100ULL * 365 * 86'400));
    // Zero in the config means no size bound, which is -1 to the server.
    const auto max_bytes = c.events_max_bytes == 0
                               ? std::int64_t{-1}
                               : static_cast<std::int64_t>(std::min<std::uint64_t>(c.events_max_bytes, INT64_MAX));
    // A MaxAge of 0 keeps decisions with no age limit. Because of &&, the events stream is tried
    // only after the decisions stream is in place.
    const bool ok = add(kDecisionStream, "tarvo.decisions.>", 0, kDecisionStreamBytes) &&
                    add(kEventStream, "tarvo.events.>", max_age * kNsPerSec, max_bytes);
    if (!ok) streams_retry_at_ = now + kStreamRetry;
    streams_ready_.store(ok);
    return ok;
}

// Sends every message asynchronously with its id, then waits for all acknowledgements. It returns
// true only when none failed to send and the servers refused none. ids must match subject_data
// index for index.
bool Fleet::publish_batch(const std::vector<std::pair<std::string, std::string>>& subject_data,
                          const std::vector<std::string>& ids) {
    Nats& n = *nats_;
    n.batch_errors.store(0);
    for (std::size_t i = 0; i < subject_data.size(); ++i) {
        jsPubOptions po;
        jsPubOptions_Init(&po);
        // The pointer into ids stays valid because ids outlives the call.
        po.MsgId = ids[i].c_str();
        const auto& [subject, data] = subject_data[i];
        const natsStatus s = js_PublishAsync(n.js, subject.c_str(), data.data(),
                                             static_cast<int>(data.size()), &po);
        if (s != NATS_OK) {
            n.last_error = status_text(s);
            // Stops sending at the first local failure, but still waits below for what was already
            // sent.
            break;
        }
    }
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = kAckWaitMs;
    const natsStatus done = js_PublishAsyncComplete(n.js, &wait);
    if (done != NATS_OK) {
        // Sent again whole later: the ids make the copies the servers kept duplicates.
        natsMsgList pending{};
        // Taking the pending list makes the library let go of the unacknowledged copies; they are
        // destroyed here and the batch is re-sent whole later.
        if (js_PublishAsyncGetPendingList(&pending, n.js) == NATS_OK) natsMsgList_Destroy(&pending);
        n.last_error = status_text(done);
        return false;
    }
    return n.batch_errors.load() == 0 && n.last_error.empty();
}

// Removes a batch from the front only once it is acknowledged, so on failure the failed batch and
// all after it stay queued. For example, 1,200 waiting go out as batches of 512, 512 and 176.
bool Fleet::publish_decisions(std::deque<Decision>& waiting) {
    while (!waiting.empty()) {
        const std::size_t count = std::min(waiting.size(), kPublishBatch);
        std::vector<std::pair<std::string, std::string>> messages;
        std::vector<std::string> ids;
        messages.reserve(count);
        ids.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Every decision goes on this host's own subject, which the stream's wildcard covers.
            messages.emplace_back(fmt::format("tarvo.decisions.{}", options_.host), encode(waiting[i]));
            ids.push_back(waiting[i].id);
        }
        nats_->last_error.clear();
        if (!publish_batch(messages, ids)) return false;
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count));
        published_.fetch_add(count, std::memory_order_relaxed);
    }
    return true;
}

// Each id is the key plus the line's position in the whole vector, so "k" at position 600 gives
// "k-600". Sending the same lines under the same key again yields the same ids, which the servers
// drop within the duplicate window.
bool Fleet::publish_events(const std::vector<std::string>& lines, const std::string& key) {
    for (std::size_t at = 0; at < lines.size(); at += kPublishBatch) {
        const std::size_t count = std::min(kPublishBatch, lines.size() - at);
        std::vector<std::pair<std::string, std::string>> messages;
        std::vector<std::string> ids;
        messages.reserve(count);
        ids.reserve(count);
        for (std::size_t i = at; i < at + count; ++i) {
            std::string_view line = lines[i];
            // The trailing newline of the export line is not part of the message.
            if (line.ends_with('\n')) line.remove_suffix(1);
            messages.emplace_back(event_subject(options_.host, line), std::string(line));
            ids.push_back(fmt::format("{}-{}", key, i));
        }
        nats_->last_error.clear();
        if (!publish_batch(messages, ids)) return false;
        events_published_.fetch_add(count, std::memory_order_relaxed);
    }
    return true;
}

void Fleet::spool_events(std::vector<std::string> lines) {
    if (lines.empty()) return;
    // Each call gets a new random key, and the count added is what the spool reports as written.
    const std::uint64_t written = spool_->write(lines, exports::random_key());
    events_spooled_.fetch_add(written, std::memory_order_relaxed);
}

// An unreadable front file is dropped with its error and delivery goes on. A file is popped only
// once all of its lines are acknowledged.
bool Fleet::deliver_spool() {
    while (!spool_->empty()) {
        auto lines = spool_->read_front();
        if (!lines) {
            spool_->drop_front(lines.error());
            continue;
        }
        if (!publish_events(*lines, spool_->front().key)) return false;
        spool_->pop_front();
    }
    return true;
}

// Each round drains the shared queues under the lock, then publishes outside it so announce and
// offer never wait on the network.
void Fleet::publish_loop() {
    std::deque<Decision> waiting;
    std::vector<std::string> lines;
    bool away_logged = false;
    auto retry_at = std::chrono::steady_clock::now();
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock lock(mutex_);
            // Returns as soon as there is work or a stop, or after 100 ms at most.
            wake_.wait_for(lock, kPublishWait, [&] {
                return stopping_ || !decisions_.empty() || !events_.empty();
            });
            stopping = stopping_;
            while (!decisions_.empty()) {
                // Bounded here too: while the servers are away the queue keeps emptying into this.
                if (waiting.size() >= options_.decision_queue_limit) {
                    decisions_lost_.fetch_add(1, std::memory_order_relaxed);
                } else {
                    waiting.push_back(std::move(decisions_.front()));
                }
                decisions_.pop_front();
            }
            // Lines left over from a failed round were already spooled and cleared, so lines holds
            // only this round's events.
            for (auto& e : events_) lines.push_back(std::move(e));
            events_.clear();
            events_queued_.store(0, std::memory_order_relaxed);
            // Lets status count these while they are out of the shared queue.
            events_in_hand_.store(lines.size(), std::memory_order_relaxed);
        }
        const auto now = std::chrono::steady_clock::now();
        // Short-circuiting means stream setup is attempted only while connected and after the
        // retry back-off has passed.
        const bool up = connected_.load() && now >= retry_at && ensure_streams();
        bool failed = false;
        if (up) {
            failed = !publish_decisions(waiting);
            // Events keep their order: while the spool holds some, new ones queue behind them.
            if (!failed && !spool_->empty()) {
                // This round's lines are appended to the spool behind older ones, and everything
                // is then delivered from the front.
                spool_events(std::exchange(lines, {}));
                failed = !deliver_spool();
            }
            if (!failed && !lines.empty()) {
                const std::string key = exports::random_key();
                if (!publish_events(lines, key)) {
                    failed = true;
                    // The spool file keeps this same key, so a later delivery rebuilds the same
                    // ids and the servers discard any copies they already kept.
                    const std::uint64_t written = spool_->write(lines, key);
                    events_spooled_.fetch_add(written, std::memory_order_relaxed);
                }
                lines.clear();
            }
            if (failed) {
                logger::debug(kTarget, "Fleet publish failed — retrying",
                              {{"error", nats_->last_error}});
                // A failure holds off the next attempt by 500 ms.
                retry_at = now + std::chrono::milliseconds(500);
            }
            // Resetting lets the next outage log its waiting line again.
            away_logged = false;
        }
        if (!up || failed) {
            // Away: events go to disk, decisions wait in memory (bounded where they are queued).
            spool_events(std::exchange(lines, {}));
            // Logged only when the connection is down, not after a mere publish failure while
            // connected.
            if (!away_logged && !waiting.empty() && !connected_.load()) {
                logger::info(kTarget, "Fleet decisions wait for the servers",
                             {{"waiting", static_cast<std::uint64_t>(waiting.size())}});
                away_logged = true;
            }
        }
        events_in_hand_.store(0, std::memory_order_relaxed);
        if (stopping) {
            // One last attempt is made only when connected with the streams ready; whatever is
            // left is counted as lost. Events go to the spool for the next run.
            if (connected_.load() && streams_ready_.load() && !waiting.empty()) {
                (void)publish_decisions(waiting);
            }
            if (!waiting.empty()) {
                logger::warn(kTarget, "Fleet decisions not shared before the stop",
                             {{"count", static_cast<std::uint64_t>(waiting.size())}});
                decisions_lost_.fetch_add(waiting.size(), std::memory_order_relaxed);
            }
            spool_events(std::exchange(lines, {}));
            return;
        }
    }
}

// ---- applying ----------------------------------------------------------------------

void Fleet::update_lag() {
    // Lag is the messages not yet delivered plus those delivered but unacknowledged; a negative
    // ack-pending is clamped to zero.
    const auto now = std::chrono::steady_clock::now();
    if (now - lag_read_ < kLagInterval) return;
    lag_read_ = now;
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const std::string durable = "tarvo-" + options_.host;
    if (js_GetConsumerInfo(&ci, nats_->js, kDecisionStream, durable.c_str(), nullptr, &jerr) == NATS_OK) {
        lag_.store(ci->NumPending + static_cast<std::uint64_t>(std::max<int64_t>(ci->NumAckPending, 0)));
        jsConsumerInfo_Destroy(ci);
    }
}

void Fleet::apply_loop() {
    Nats& n = *nats_;
    const std::string durable = "tarvo-" + options_.host;
    // Marks whether the durable was already deleted in this run.
    bool fresh = false;  // the consumer was made anew by this run
    int failures = 0;    // fetches failed in a row
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        if (n.sub == nullptr) {
            // Waits for the publisher to create the context, connect and make the streams.
            if (!js_ready_.load() || !connected_.load() || !streams_ready_.load()) {
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping_; });
                continue;
            }
            jsErrCode jerr = static_cast<jsErrCode>(0);
            // Only the first subscription of a run deletes the durable; later resubscriptions keep
            // its name and whatever state the servers hold for it.
            if (!fresh) {
                // The kernel table starts empty with each run: read the stream from its start.
                (void)js_DeleteConsumer(n.js, kDecisionStream, durable.c_str(), nullptr, &jerr);
            }
            jsSubOptions so;
            jsSubOptions_Init(&so);
            so.Stream = kDecisionStream;
            so.Config.Durable = durable.c_str();
            so.Config.DeliverPolicy = js_DeliverAll;
            // With AckAll, acknowledging one message acknowledges all those before it.
            so.Config.AckPolicy = js_AckAll;
            // A batch not acknowledged within 30 s is redelivered.
            so.Config.AckWait = 30 * kNsPerSec;
            // At most four fetch batches may be delivered but unacknowledged at once.
            so.Config.MaxAckPending = static_cast<int64_t>(options_.fetch_batch) * 4;
            so.Config.MaxWaiting = 16;
            const natsStatus s =
                js_PullSubscribe(&n.sub, n.js, "tarvo.decisions.>", durable.c_str(), nullptr, &so, &jerr);
            if (s != NATS_OK) {
                logger::debug(kTarget, "Fleet consumer not ready",
                              {{"error", status_text(s)}, {"code", static_cast<std::int64_t>(jerr)}});
                n.sub = nullptr;
                // Retries the subscription every 200 ms until the servers accept it.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            fresh = true;
            logger::info(kTarget, "Fleet decisions consumer ready", {{"consumer", durable}});
        }
        natsMsgList list{};
        jsErrCode jerr = static_cast<jsErrCode>(0);
        // Blocks up to fetch_wait; NATS_TIMEOUT only means nothing new arrived.
        const natsStatus s = natsSubscription_Fetch(&list, n.sub, static_cast<int>(options_.fetch_batch),
                                                    options_.fetch_wait.count(), &jerr);
        if (s == NATS_OK && list.Count > 0) {
            std::vector<std::string> messages;
            messages.reserve(static_cast<std::size_t>(list.Count));
            for (int i = 0; i < list.Count; ++i) {
                messages.emplace_back(natsMsg_GetData(list.Msgs[i]),
                                      static_cast<std::size_t>(natsMsg_GetDataLength(list.Msgs[i])));
            }
            // apply runs before the acknowledgement, so a batch is acknowledged only after it has
            // been handed to the blocker.
            apply(messages);
            // Acknowledging the last acknowledges the batch.
            (void)natsMsg_Ack(list.Msgs[list.Count - 1], nullptr);
            natsMsgList_Destroy(&list);
        } else {
            if (s == NATS_OK) natsMsgList_Destroy(&list);
            // Any other error waits 100 ms. Twenty in a row, about two seconds plus the fetch
            // time, while connected, lead to a new subscription.
            if (s != NATS_TIMEOUT && s != NATS_OK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // A consumer the servers lost (deleted by hand, a store wiped) is made again
                // where this run left off; one that a reconnect only interrupted answers again.
                if (++failures >= 20 && connected_.load()) {
                    logger::warn(kTarget, "Fleet consumer lost — subscribing again",
                                 {{"error", status_text(s)}, {"code", static_cast<std::int64_t>(jerr)}});
                    natsSubscription_Destroy(n.sub);
                    n.sub = nullptr;
                    failures = 0;
                }
                continue;
            }
        }
        // A batch or a plain timeout ends a run of failures.
        failures = 0;
        if (connected_.load()) update_lag();
    }
}

// Counts every refusal, but logs each reason at most once a minute and reports how many lines it
// held back.
void Fleet::refuse(Refusal reason, const Decision& d, const std::string& why) {
    const auto i = static_cast<std::size_t>(reason);
    refused_[i].fetch_add(1, std::memory_order_relaxed);
    const auto held = refusal_lines_[i].admit(std::chrono::steady_clock::now(), kRefusalLineInterval);
    if (!held) return;
    logger::warn(kTarget, "Fleet block refused",
                 {{"ip", d.ip.to_string()}, {"from", d.host}, {"reason", why}, {"suppressed", *held}});
}

// Collects consecutive blocks into one block_many call. An unblock first flushes the blocks before
// it, so a block and then an unblock of one address in the same fetch take effect in that order.
void Fleet::apply(const std::vector<std::string>& messages) {
    const auto wall = options_.wall_clock();
    std::uint64_t applied_here = 0;
    // The blocker's current count of fleet blocks; together with the requests still queued, it is
    // checked against max_blocks.
    std::size_t fleet_live = blocker_->fleet_blocks();
    std::vector<Decision> blocks;
    std::vector<blocker::LinuxBlocker::Request> requests;
    const auto flush = [&] {
        if (requests.empty()) return;
        const auto results = blocker_->block_many(std::move(requests));
        requests.clear();
        // When this flush may have reached the limit, lapsed entries are forgotten before the
        // count is read again.
        if (fleet_live + results.size() >= options_.max_blocks) blocker_->forget_lapsed();
        fleet_live = blocker_->fleet_blocks();
        for (std::size_t i = 0; i < results.size(); ++i) {
            // blocks, requests and results share their indexes.
            const Decision& d = blocks[i];
            if (!results[i]) {
                refuse(Refusal::BlockFailed, d, results[i].error().display());
                continue;
            }
            // A result that installed nothing counts as skipped, not applied.
            if (!results[i]->installed) {
                skipped_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            applied_.fetch_add(1, std::memory_order_relaxed);
            ++applied_here;
            // A flush of up to 16 logs each block at info level; a larger one logs each at debug,
            // plus one summary line at the end.
            if (results.size() <= kLoggedOneByOne) {
                logger::info(kTarget, "Fleet block applied",
                             {{"ip", d.ip.to_string()}, {"from", d.host}, {"reason", d.reason}});
            } else {
                logger::debug(kTarget, "Fleet block applied",
                              {{"ip", d.ip.to_string()}, {"from", d.host}, {"reason", d.reason}});
            }
            if (exports_ && exports_->wanted()) {
                // The export carries the seconds still left: 0 for a permanent block, and a
                // negative value is clamped to 0.
                const auto secs = d.expires_at ? std::chrono::duration_cast<std::chrono::seconds>(
                                                     *d.expires_at - wall)
                                                     .count()
                                               : 0;
                auto event = exports::ExportEvent::make(
                    exports::ExportKind::FleetBlock, exports::ExportSeverity::High, wall,
                    d.ip.to_string(), "local", 0, 0, "ANY", "fleet", d.reason);
                event.origin_host.assign(d.host);
                event.duration_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0));
                (void)exports_->try_push(event);
            }
        }
        blocks.clear();
    };
    for (const auto& text : messages) {
        auto decoded = decode(text);
        if (!decoded) {
            // An undecodable message has no decision, so a placeholder with host "?" carries the
            // log line.
            Decision shown;
            shown.host = "?";
            refuse(Refusal::Invalid, shown, decoded.error());
            continue;
        }
        Decision& d = *decoded;
        // This host's own decisions are in force here already.
        if (d.host == options_.host) continue;
        // A repeated id is dropped. seen_order_ keeps insertion order, so once more than kSeenIds
        // are held, the oldest id is erased from the set.
        if (!seen_ids_.insert(d.id).second) continue;
        seen_order_.push_back(d.id);
        if (seen_order_.size() > kSeenIds) {
            seen_ids_.erase(seen_order_.front());
            seen_order_.pop_front();
        }
        // The address is normalized by the blocker before every lookup and request below.
        d.ip = blocker::canonical_address(d.ip);
        if (d.action == Decision::Action::Unblock) {
            flush();
            const auto lifted = blocker_->unblock(d.ip, blocker::UnblockOptions{false, true});
            // Counted as applied only when the call succeeds and reports that something was
            // lifted; otherwise it counts as skipped.
            if (lifted && *lifted) {
                applied_.fetch_add(1, std::memory_order_relaxed);
                logger::info(kTarget, "Fleet unblock applied", {{"ip", d.ip.to_string()}, {"from", d.host}});
            } else {
                skipped_.fetch_add(1, std::memory_order_relaxed);
            }
            continue;
        }
        std::optional<blocker::LinuxBlocker::Duration> duration;
        if (d.expires_at) {
            // Only the time left is applied: an expiry 90.5 s ahead gives Duration{90, 500000000},
            // and one already past is skipped.
            const auto left = *d.expires_at - wall;
            if (left <= decltype(left)::zero()) {
                skipped_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs);
            duration = blocker::LinuxBlocker::Duration{static_cast<std::uint64_t>(secs.count()),
                                                       static_cast<std::uint32_t>(nanos.count())};
        }
        if (exempt_) {
            // exempt returns a reason when this address must not be blocked.
            if (const auto why = exempt_(d.ip)) {
                refuse(Refusal::Exempt, d, *why);
                continue;
            }
        }
        // A member gone wrong must not fill the kernel: as many as the active response may hold.
        if (!blocker_->blocked(d.ip) && fleet_live + requests.size() >= options_.max_blocks) {
            refuse(Refusal::Limit, d, "max_blocks");
            continue;
        }
        requests.push_back({d.ip, duration, blocker::FleetOrigin{d.host, d.reason}});
        blocks.push_back(std::move(d));
    }
    // Sends the blocks collected after the last unblock.
    flush();
    // The summary line appears only when the per-block lines went to debug.
    if (applied_here > kLoggedOneByOne) {
        logger::info(kTarget, "Fleet blocks applied", {{"count", applied_here}});
    }
}

}  // namespace tarvo::fleet

#include "export/webhook.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "export/dispatcher.h"
#include "export/event.h"
#include "support/env.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/numbered_event.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/webhook_collector.h"

namespace tarvo::exports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Collector;
using test::number_of;
using test::numbered;
using test::TestPki;

// The numbers of the events in a request's body (numbered()'s), in order.
std::vector<std::size_t> numbers(const test::CollectorRequest& r) {
    std::vector<std::size_t> out;
    if (!r.events.is_array()) return out;
    for (const auto& e : r.events) out.push_back(number_of(e).value_or(~0UL));
    return out;
}

class WebhookSinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
    static void TearDownTestSuite() { pki_.reset(); }
    void SetUp() override { ASSERT_TRUE(pki_->ok()) << "openssl could not make the test CAs"; }

    // Short back-off and time-outs, so that retries and outages take a fraction of a second.
    WebhookOptions options(const Collector& c) const {
        WebhookOptions o;
        o.url = c.url();
        o.spool_dir = spool_dir_;
        o.batch_size = 5;
        o.flush_interval = 100ms;
        o.timeout = 2s;
        o.retry_count = 3;
        o.backoff_base = 20ms;
        o.backoff_max = 200ms;
        o.ca_file = pki_->ca("trusted");
        return o;
    }
    static void offer(WebhookSink& sink, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) sink.offer(wire_line(numbered(i)));
    }
    std::size_t spool_files() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(spool_dir_)) ++n;
        return n;
    }

    static std::unique_ptr<TestPki> pki_;
    test::TempDir dir_;
    fs::path spool_dir_ = dir_ / "spool";
};
std::unique_ptr<TestPki> WebhookSinkTest::pki_;

// The accepted events, a batch counted once per key: they must be 0 .. n-1 in order.
// Returns what is wrong, or nothing.
std::string check_exactly_once(const std::vector<test::CollectorRequest>& requests, std::size_t n) {
    std::set<std::string> seen;
    std::vector<std::size_t> got;
    for (const auto& r : requests) {
        if (r.status != 200 || !seen.insert(r.key).second) continue;
        const auto nums = numbers(r);
        got.insert(got.end(), nums.begin(), nums.end());
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != i) return fmt::format("event {} arrived as number {}", got[i], i);
    }
    if (got.size() != n) return fmt::format("{} of {} events arrived", got.size(), n);
    return {};
}

TEST_F(WebhookSinkTest, BatchesBySizeAndByInterval) {
    const struct {
        const char* name;
        std::size_t batch_size;
        std::chrono::milliseconds flush_interval;
        std::size_t events;
        std::chrono::milliseconds idle;  // the sink waits this long for its first event
        std::vector<std::size_t> sent;   // batch sizes the collector receives before stop
        std::uint64_t spooled;           // left waiting at stop
    } cases[] = {
        {"full_batches_go_at_once", 3, 1h, 7, 0ms, {3, 3}, 1},
        {"a_partial_batch_waits_the_interval", 100, 300ms, 4, 0ms, {4}, 0},
        {"a_partial_batch_after_an_idle_spell", 100, 300ms, 4, 300ms, {4}, 0},
        {"one_event_a_batch", 1, 1h, 2, 0ms, {1, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collector collector(*pki_);
        ASSERT_TRUE(collector.start());
        WebhookOptions o = options(collector);
        o.batch_size = c.batch_size;
        o.flush_interval = c.flush_interval;
        o.spool_dir = dir_ / c.name;
        auto sink = WebhookSink::start(o);
        std::this_thread::sleep_for(c.idle);  // the idle spell itself, not a wait for a state
        offer(*sink, 0, c.events);
        ASSERT_TRUE(
            test::poll_until([&] { return collector.request_count() >= c.sent.size(); }, 10s));
        sink->stop();

        const auto requests = collector.requests();
        ASSERT_EQ(requests.size(), c.sent.size());
        std::set<std::string> keys;
        std::size_t next = 0;
        for (const auto& r : requests) {
            EXPECT_EQ(r.type, "application/json");
            EXPECT_EQ(r.key.size(), 32U);
            keys.insert(r.key);
            // The body is the events' wire lines as one JSON array, byte for byte.
            std::string expected = "[";
            for (std::size_t i = 0; i < r.events.size(); ++i) {
                std::string line = wire_line(numbered(next + i));
                line.pop_back();
                expected += (i ? "," : "") + line;
            }
            expected += "]";
            EXPECT_EQ(r.body, expected);
            next += r.events.size();
        }
        std::vector<std::size_t> sizes;
        for (const auto& r : requests) sizes.push_back(r.events.size());
        EXPECT_EQ(sizes, c.sent);
        EXPECT_EQ(keys.size(), requests.size()) << "each batch has its own key";
        EXPECT_EQ(sink->delivered(), c.events - c.spooled);
        EXPECT_EQ(sink->spooled(), c.spooled) << "the pending batch is spooled at stop";
    }
}

TEST_F(WebhookSinkTest, RetriesTransientFailuresWithTheSameKey) {
    const struct {
        const char* name;
        std::string replies;
        std::vector<int> statuses;  // as the collector answered, in order
        std::uint64_t delivered;
        std::uint64_t dropped;
        std::uint64_t spooled;
        double min_gap_secs;  // between request gap_at and the one before it
        const char* logged;
        std::size_t gap_at = 1;
    } cases[] = {
        {"503_twice", "503,503", {503, 503, 200}, 3, 0, 0, 0, nullptr},
        {"connection_dropped", "close", {0, 200}, 3, 0, 0, 0, nullptr},
        {"408", "408", {408, 200}, 3, 0, 0, 0, nullptr},
        {"429_retry_after_0", "429:0", {429, 200}, 3, 0, 0, 0, nullptr},
        // Longer than the longest back-off: the batch waits it out in the spool.
        {"429_retry_after_1", "429:1", {429, 200}, 3, 0, 3, 0.9, nullptr},
        {"429_retry_after_a_date", "429:date+2", {429, 200}, 3, 0, 3, 0.9, nullptr},
        // A retry from the spool waits as long as its own reply asks.
        {"429_retry_after_on_a_retry_from_the_spool",
         "503,503,503,503,429:1",
         {503, 503, 503, 503, 429, 200},
         3,
         0,
         3,
         0.9,
         nullptr,
         5},
        // However far off, a collector's pause ends at retry_after_max (1 s here): never a
        // wait that wraps into the past (a burst of retries) or outlasts the daemon.
        {"429_retry_after_past_32_bits", "429:4294967295", {429, 200}, 3, 0, 3, 0.9, nullptr},
        {"429_retry_after_past_64_bits", "429:99999999999999999999999", {429, 200}, 3, 0, 3, 0.9,
         nullptr},
        {"429_retry_after_in_the_year_9999", "429:date+250000000000", {429, 200}, 3, 0, 3, 0.9,
         nullptr},
        {"400_not_retried",
         "400",
         {400},
         0,
         3,
         0,
         0,
         "Webhook collector refused a batch — not retried, events dropped, error: \"HTTP 400: "
         "collector says no: bad batch\""},
        {"retries_exhausted",
         "503,503,503,503,503",
         {503, 503, 503, 503, 503, 200},
         3,
         0,
         3,
         0,
         "Webhook delivery failed — events spooled until the collector answers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        Collector collector(*pki_, "server", c.replies);
        ASSERT_TRUE(collector.start());
        WebhookOptions o = options(collector);
        o.spool_dir = dir_ / c.name;
        o.retry_after_max = 1s;
        auto sink = WebhookSink::start(o);
        offer(*sink, 0, 3);
        ASSERT_TRUE(test::poll_until([&] { return sink->delivered() + sink->dropped() == 3; }, 15s))
            << collector.request_count() << " requests\n"
            << log.text();
        sink->stop();

        const auto requests = collector.requests();
        std::vector<int> statuses;
        for (const auto& r : requests) statuses.push_back(r.status);
        EXPECT_EQ(statuses, c.statuses);
        // A batch keeps its key across retries, and a spooled batch keeps it too.
        for (const auto& r : requests) EXPECT_EQ(r.key, requests.front().key);
        EXPECT_EQ(sink->delivered(), c.delivered);
        EXPECT_EQ(sink->dropped(), c.dropped);
        EXPECT_EQ(sink->spooled(), c.spooled);
        if (requests.size() > c.gap_at) {
            EXPECT_GE(requests[c.gap_at].t - requests[c.gap_at - 1].t, c.min_gap_secs);
        }
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
    }
}

// The collector goes away while events keep coming, then comes back on the same port.
TEST_F(WebhookSinkTest, LosesNothingWhileTheCollectorIsAway) {
    Collector collector(*pki_);
    ASSERT_TRUE(collector.start());
    WebhookOptions o = options(collector);
    o.retry_count = 1;
    auto sink = WebhookSink::start(o);
    constexpr std::size_t kEvents = 600;
    std::atomic<std::size_t> offered{0};
    std::thread producer([&] {
        for (std::size_t i = 0; i < kEvents; ++i) {
            sink->offer(wire_line(numbered(i)));
            offered = i + 1;
            std::this_thread::sleep_for(2ms);
        }
    });
    ASSERT_TRUE(test::poll_until([&] { return sink->delivered() >= 50; }, 10s));
    collector.stop();
    ASSERT_TRUE(test::poll_until([&] { return sink->spooled() >= 50; }, 10s));
    ASSERT_TRUE(collector.start());
    producer.join();
    ASSERT_TRUE(test::poll_until([&] { return sink->delivered() == kEvents; }, 20s))
        << sink->delivered() << " delivered";
    sink->stop();
    EXPECT_EQ(check_exactly_once(collector.requests(), kEvents), "");
    EXPECT_EQ(sink->dropped(), 0U);
    EXPECT_EQ(spool_files(), 0U);
}

// A sink that stops with the collector away leaves its batches in the spool; the next sink
// over the same directory sends them before its own events, with their keys.
TEST_F(WebhookSinkTest, SpoolOfAnEarlierRunGoesFirst) {
    Collector collector(*pki_);
    ASSERT_TRUE(collector.start());
    const WebhookOptions o = options(collector);
    collector.stop();
    std::set<std::string> spooled_keys;
    {
        WebhookOptions first_options = o;
        first_options.flush_interval = 1h;
        auto first = WebhookSink::start(first_options);
        offer(*first, 0, 12);  // two full batches fail and are spooled; two events wait
        ASSERT_TRUE(test::poll_until([&] { return first->spooled() == 10; }, 10s));
        first->stop();
        EXPECT_EQ(first->spooled(), 12U);
        EXPECT_EQ(first->delivered(), 0U);
    }
    for (const auto& e : fs::directory_iterator(spool_dir_)) {
        spooled_keys.insert(e.path().filename().string().substr(21, 32));
    }
    EXPECT_EQ(spooled_keys.size(), 3U);

    ASSERT_TRUE(collector.start());
    auto second = WebhookSink::start(o);
    offer(*second, 12, 20);
    ASSERT_TRUE(test::poll_until([&] { return second->delivered() == 20; }, 15s));
    second->stop();
    const auto requests = collector.requests();
    EXPECT_EQ(check_exactly_once(requests, 20), "");
    ASSERT_GE(requests.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(spooled_keys.count(requests[i].key), 1U);
    EXPECT_EQ(spool_files(), 0U);
}

// Events a local user plants in the spool never reach the collector: not from a spool
// directory others may write to, not in a file the daemon does not own.
TEST_F(WebhookSinkTest, PlantedSpoolFilesAreNeverDelivered) {
    const struct {
        const char* name;
        fs::perms dir_mode;
        uid_t file_owner;
    } cases[] = {
        {"world-writable", fs::perms::all, ::geteuid()},
        {"foreign-file", fs::perms::owner_all, 65534},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file_owner != ::geteuid() && ::geteuid() != 0) continue;  // chown needs root
        Collector collector(*pki_);
        ASSERT_TRUE(collector.start());
        WebhookOptions o = options(collector);
        o.spool_dir = dir_ / c.name;
        fs::create_directories(o.spool_dir);
        fs::permissions(o.spool_dir, c.dir_mode);
        const fs::path planted =
            o.spool_dir / fmt::format("{:020}-{}.jsonl", 0, std::string(32, 'a'));
        test::write_file(planted, wire_line(numbered(999)));
        ASSERT_EQ(::chown(planted.c_str(), c.file_owner, static_cast<gid_t>(-1)), 0);
        auto sink = WebhookSink::start(o);
        offer(*sink, 0, 5);
        ASSERT_TRUE(test::poll_until([&] { return sink->delivered() >= 5; }, 10s));
        sink->stop();
        EXPECT_EQ(check_exactly_once(collector.requests(), 5), "");
        for (const auto& r : collector.requests()) EXPECT_EQ(r.key.find("aaaa"), std::string::npos);
    }
}

TEST_F(WebhookSinkTest, RefusesACollectorItCannotVerify) {
    const struct {
        const char* name;
        const char* cert;
        std::optional<std::string> ca;  // nullopt: the system's trust store only
        const char* logged;
    } cases[] = {
        {"other_ca", "foreign", "trusted", "certificate"},
        {"system_store_only", "server", std::nullopt, "certificate"},
        {"host_name_mismatch", "misnamed", "trusted", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        Collector collector(*pki_, c.cert);
        ASSERT_TRUE(collector.start());
        WebhookOptions o = options(collector);
        o.ca_file = c.ca ? std::optional(pki_->ca(*c.ca)) : std::nullopt;
        o.spool_dir = dir_ / c.name;
        o.retry_count = 0;
        auto sink = WebhookSink::start(o);
        offer(*sink, 0, 5);
        ASSERT_TRUE(test::poll_until([&] { return sink->spooled() == 5; }, 10s));
        sink->stop();
        EXPECT_EQ(collector.request_count(), 0U) << "no request passes a refused handshake";
        EXPECT_EQ(sink->delivered(), 0U);
        const std::string text = log.text();
        const auto at = text.find("Webhook delivery failed");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_NE(text.find(c.logged, at), std::string::npos) << text;
    }
}

// The standard proxy variables are honoured: with https_proxy naming a proxy that does not
// answer nothing is delivered, unless no_proxy names the collector.
TEST_F(WebhookSinkTest, HonoursTheProxyVariables) {
    Collector collector(*pki_);
    ASSERT_TRUE(collector.start());
    const std::uint16_t port = test::free_tcp_port();
    ASSERT_NE(port, 0);
    const std::string proxy = fmt::format("http://127.0.0.1:{}", port);
    const struct {
        const char* name;
        const char* no_proxy;
        std::uint64_t delivered;
    } cases[] = {
        {"through_the_proxy", nullptr, 0},
        {"collector_in_no_proxy", "127.0.0.1", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ScopedEnv https("https_proxy", proxy.c_str());
        const test::ScopedEnv https_upper("HTTPS_PROXY", nullptr);
        const test::ScopedEnv all("ALL_PROXY", nullptr);
        const test::ScopedEnv all_lower("all_proxy", nullptr);
        const test::ScopedEnv no("no_proxy", c.no_proxy);
        const test::ScopedEnv no_upper("NO_PROXY", nullptr);
        WebhookOptions o = options(collector);
        o.spool_dir = dir_ / c.name;
        o.retry_count = 0;
        auto sink = WebhookSink::start(o);
        offer(*sink, 0, 5);
        ASSERT_TRUE(test::poll_until([&] { return sink->delivered() + sink->spooled() == 5; }, 10s));
        sink->stop();
        EXPECT_EQ(sink->delivered(), c.delivered);
    }
    EXPECT_EQ(collector.request_count(), 1U) << "one batch, and only past the proxy";
}

// Past the bound the oldest batches go: what arrives later is the newest events, in order.
TEST_F(WebhookSinkTest, SpoolBoundDropsTheOldest) {
    test::LogCapture log;
    Collector collector(*pki_);
    ASSERT_TRUE(collector.start());
    WebhookOptions o = options(collector);
    collector.stop();
    o.retry_count = 0;
    o.spool_limit = 3 * o.batch_size * wire_line(numbered(10)).size();  // three batches
    {
        auto sink = WebhookSink::start(o);
        offer(*sink, 10, 40);  // six batches, each line as long as the one measured
        ASSERT_TRUE(test::poll_until([&] { return sink->spooled() == 30; }, 10s));
        sink->stop();
        EXPECT_EQ(sink->dropped(), 15U);
        EXPECT_EQ(spool_files(), 3U);
    }
    EXPECT_NE(log.text().find("Webhook spool full — oldest events dropped"), std::string::npos);
    ASSERT_TRUE(collector.start());
    auto sink = WebhookSink::start(o);
    ASSERT_TRUE(test::poll_until([&] { return sink->delivered() == 15; }, 10s));
    sink->stop();
    std::vector<std::size_t> got;
    for (const auto& r : collector.requests()) {
        const auto nums = numbers(r);
        got.insert(got.end(), nums.begin(), nums.end());
    }
    std::vector<std::size_t> newest;
    for (std::size_t i = 25; i < 40; ++i) newest.push_back(i);
    EXPECT_EQ(got, newest);
}

// A collector that holds the request: stop() gives up after the request time-out and the
// batch is kept.
TEST_F(WebhookSinkTest, StopWaitsAtMostForTheRequestInFlight) {
    Collector collector(*pki_, "server", "slow:20");
    ASSERT_TRUE(collector.start());
    WebhookOptions o = options(collector);
    o.timeout = 1s;
    o.batch_size = 2;
    auto sink = WebhookSink::start(o);
    offer(*sink, 0, 2);
    ASSERT_TRUE(test::poll_until([&] { return collector.request_count() == 1; }, 10s));
    const auto before = std::chrono::steady_clock::now();
    sink->stop();
    // Far below the collector's 20 s: the stop did not wait for its answer.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(sink->spooled(), 2U);
    EXPECT_EQ(spool_files(), 1U);
}

// A time-out of 0 is libcurl's "wait forever", which would hold shutdown; Debian's libcurl
// ignores OpenSSL's SSL_CERT_FILE, so the setting is read and passed on.
TEST(WebhookOptions, FromTheExportSection) {
    const struct {
        const char* name;
        std::uint64_t timeout_secs;
        std::uint64_t batch_size;
        std::optional<std::string> storage_path;
        const char* cert_file;  // SSL_CERT_FILE, unset when null
        std::chrono::milliseconds timeout;
        std::size_t batch;
        std::string spool_dir;
        std::optional<std::string> ca_file;
    } cases[] = {
        {"defaults", 5, 50, std::nullopt, nullptr, 5s, 50, "/var/lib/tarvo/spool", std::nullopt},
        {"zero_timeout_and_batch", 0, 0, "/srv/spool", nullptr, 1s, 1, "/srv/spool", std::nullopt},
        {"cert_file", 30, 10, std::nullopt, "/etc/tarvo/ca.pem", 30s, 10, "/var/lib/tarvo/spool",
         "/etc/tarvo/ca.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::ExportConfig config;
        config.webhook_url = "https://127.0.0.1:1/hook";
        config.webhook_timeout_secs = c.timeout_secs;
        config.batch_size = c.batch_size;
        config.storage_path = c.storage_path;
        const auto o = [&] {
            const test::ScopedEnv cert("SSL_CERT_FILE", c.cert_file);
            return WebhookOptions::from_config(config);
        }();
        EXPECT_EQ(o.timeout, c.timeout);
        EXPECT_EQ(o.batch_size, c.batch);
        EXPECT_EQ(o.spool_dir, c.spool_dir);
        EXPECT_EQ(o.ca_file, c.ca_file);
        // Not settings of the section: the shipped bounds.
        EXPECT_EQ(o.spool_limit, std::uint64_t{256} << 20);
        EXPECT_EQ(o.retry_after_max, 1h);
    }
}

// With a webhook the loop builds events for the whole run: a socket client that comes and
// goes does not switch them off.
TEST_F(WebhookSinkTest, DispatcherFeedsTheWebhookWithOrWithoutSocketClients) {
    test::LogCapture log;
    Collector collector(*pki_, "");
    ASSERT_TRUE(collector.start());
    config::ExportConfig config;
    config.enabled = true;
    config.webhook_url = collector.url();
    config.storage_path = spool_dir_.string();
    config.socket_addr = "127.0.0.1:0";
    config.batch_size = 4;

    net::io_context io;
    auto work = net::make_work_guard(io);
    std::thread worker([&] { io.run(); });
    auto dispatcher =
        net::co_spawn(io, ExportDispatcher::setup(config, io.get_executor()), net::use_future)
            .get();
    EXPECT_NE(log.text().find("Webhook URL is plain http — events leave this host unencrypted"),
              std::string::npos);
    EXPECT_TRUE(dispatcher->queue()->wanted());
    {
        net::ip::tcp::socket client(io);
        client.connect(dispatcher->socket_endpoint().value());
        ASSERT_TRUE(test::poll_until([&] { return dispatcher->socket_clients() == 1; }, 5s));
    }
    ASSERT_TRUE(test::poll_until([&] { return dispatcher->socket_clients() == 0; }, 5s));
    EXPECT_TRUE(dispatcher->queue()->wanted());
    for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(dispatcher->queue()->try_push(numbered(i)));
    ASSERT_TRUE(test::poll_until([&] { return dispatcher->webhook_delivered() == 4; }, 10s));
    dispatcher->stop();
    work.reset();
    worker.join();
    EXPECT_EQ(check_exactly_once(collector.requests(), 4), "");
    EXPECT_EQ(dispatcher->webhook_drops(), 0U);
}

}  // namespace
}  // namespace tarvo::exports

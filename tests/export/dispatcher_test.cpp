#include "export/dispatcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/line_client.h"
#include "support/log_capture.h"
#include "support/numbered_event.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace tarvo::exports {
namespace {

using namespace std::chrono_literals;

using test::LineClient;
using test::numbered;

// The dispatcher on an io_context with two threads, as in the daemon.
class Exporter {
public:
    explicit Exporter(config::ExportConfig config, SocketOptions options = {})
        : work_(net::make_work_guard(io_)) {
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
        auto done = net::co_spawn(
            io_, ExportDispatcher::setup(std::move(config), io_.get_executor(), options),
            net::use_future);
        dispatcher_ = done.get();
    }
    ~Exporter() {
        dispatcher_->stop();
        work_.reset();
        // Client tasks end once stop() closed their sockets; then the io_context runs out.
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    ExportDispatcher& operator*() { return *dispatcher_; }
    ExportDispatcher* operator->() { return dispatcher_.get(); }
    std::uint16_t port() const { return dispatcher_->socket_endpoint().value().port(); }
    bool wait_clients(std::uint64_t n) {
        return test::poll_until([&] { return dispatcher_->socket_clients() == n; }, 5s);
    }
    // Pushes, retrying while the queue is full.
    void push(const ExportEvent& e) {
        ASSERT_TRUE(test::poll_until([&] { return dispatcher_->queue()->try_push(e); }, 5s));
    }

private:
    net::io_context io_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::thread threads_[2];
    ExportDispatcherPtr dispatcher_;
};

config::ExportConfig socket_config(std::string addr = "127.0.0.1:0") {
    config::ExportConfig c;
    c.enabled = true;
    c.socket_addr = std::move(addr);
    return c;
}

TEST(ExportQueue, BoundedNeverWaitsAndKeepsOrder) {
    ExportQueue q(kQueueCapacity);
    EXPECT_EQ(q.capacity(), 4096U);
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_TRUE(q.try_push(numbered(i))) << i;
    EXPECT_FALSE(q.try_push(numbered(4096)));  // full: dropped
    EXPECT_EQ(q.overflows(), 1U);  // counted among a webhook's drops
    ExportEvent e;
    ASSERT_TRUE(q.try_pop(e));
    EXPECT_EQ(e.detail.view(), "event=0");
    EXPECT_TRUE(q.try_push(numbered(4097)));  // room again
    for (std::size_t i = 1; i < 4096; ++i) {
        ASSERT_TRUE(q.try_pop(e));
        ASSERT_EQ(e.detail.view(), fmt::format("event={}", i));
    }
    ASSERT_TRUE(q.try_pop(e));
    EXPECT_EQ(e.detail.view(), "event=4097");
    EXPECT_FALSE(q.try_pop(e));
    q.close();
    EXPECT_FALSE(q.try_push(numbered(1)));
    EXPECT_EQ(q.overflows(), 1U);  // refused at shutdown, not for want of room
}

// Producers on several threads: each one's events arrive once and in its order.
TEST(ExportQueue, ConcurrentProducersLoseNothingAccepted) {
    ExportQueue q(64);
    constexpr std::size_t kProducers = 2;
    constexpr std::size_t kEach = 10000;
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (std::size_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            while (!go.load()) std::this_thread::yield();
            for (std::size_t i = 0; i < kEach; ++i) {
                auto e = numbered(i);
                e.src_port = static_cast<std::uint16_t>(p);
                while (!q.try_push(e)) std::this_thread::yield();
            }
        });
    }
    go = true;
    std::vector<std::size_t> next(kProducers, 0);
    std::size_t total = 0;
    ExportEvent e;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (total < kProducers * kEach && std::chrono::steady_clock::now() < deadline) {
        if (!q.try_pop(e)) continue;
        ASSERT_EQ(e.detail.view(), fmt::format("event={}", next[e.src_port]));
        ++next[e.src_port];
        ++total;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(total, kProducers * kEach);
}

TEST(ExportSetup, MessagesAndActiveFlag) {
    // A port someone already listens on.
    net::io_context io;
    net::ip::tcp::acceptor taken(io, {net::ip::make_address("127.0.0.1"), 0});
    const std::string busy = fmt::format("127.0.0.1:{}", taken.local_endpoint().port());

    const struct {
        const char* name;
        bool enabled;
        std::optional<std::string> socket_addr;
        std::optional<std::string> webhook_url;
        bool active;
        bool listening;
        std::vector<std::string> logged;
        std::vector<std::string> not_logged;
    } cases[] = {
        {"disabled",
         false,
         "127.0.0.1:0",
         "http://192.0.2.1/hook",
         false,
         false,
         {"INFO  Export disabled — dispatcher is a no-op"},
         {"Socket export", "Webhook", "webhook"}},
        {"enabled_without_outputs",
         true,
         std::nullopt,
         std::nullopt,
         false,
         false,
         {},
         {"Export disabled", "Socket export", "Webhook", "webhook"}},
        {"webhook_only",
         true,
         std::nullopt,
         "http://192.0.2.1/hook",
         true,
         false,
         {"WARN  Webhook URL is plain http — events leave this host unencrypted",
          R"(INFO  Webhook export enabled, url: "http://192.0.2.1/hook")"},
         {"Socket export", "webhook support"}},
        {"socket",
         true,
         "127.0.0.1:0",
         std::nullopt,
         true,
         true,
         {R"(INFO  Socket export listening, addr: "127.0.0.1:0")",
          R"(INFO  Socket export enabled, addr: "127.0.0.1:0")"},
         {"failed", "ebhook"}},
        {"socket_in_use",
         true,
         busy,
         std::nullopt,
         false,
         false,
         {R"(ERROR  Socket export failed to bind — disabled, error: "Address already in use")"},
         {"listening", "Socket export enabled"}},
        {"no_port",
         true,
         "127.0.0.1",
         std::nullopt,
         false,
         false,
         {"ERROR  Socket export failed to bind — disabled, error: \"invalid address"},
         {"listening"}},
        {"in_use_with_webhook",
         true,
         busy,
         "http://192.0.2.1/hook",
         true,
         false,
         {"Socket export failed to bind", "Webhook export enabled"},
         {"listening"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        config::ExportConfig config;
        config.enabled = c.enabled;
        config.socket_addr = c.socket_addr;
        config.webhook_url = c.webhook_url;
        const test::TempDir spool;  // no event is sent: nothing but the spool touches the disk
        config.storage_path = spool.path().string();
        Exporter exporter(config);
        const std::string text = log.text();
        EXPECT_EQ(exporter->active(), c.active);
        EXPECT_EQ(exporter->socket_endpoint().has_value(), c.listening);
        EXPECT_EQ(exporter->socket_clients(), 0U);
        EXPECT_EQ(exporter->webhook_drops(), 0U);
        for (const auto& s : c.logged)
            EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
        for (const auto& s : c.not_logged)
            EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
    }
}

// Without a listener the dispatcher still drains the queue, so producers are never refused
// for long.
TEST(ExportSetup, WithoutListenerEventsAreDrained) {
    config::ExportConfig config;
    Exporter exporter(config);
    for (std::size_t i = 0; i < 3 * kQueueCapacity; ++i) exporter.push(numbered(i));
}

TEST(ExportSetup, SplitsHostAndPort) {
    const struct {
        const char* text;
        std::optional<std::string> host;
        std::uint16_t port;
    } cases[] = {
        {"127.0.0.1:9000", "127.0.0.1", 9000},
        {"[::1]:9000", "::1", 9000},
        {"localhost:0", "localhost", 0},
        {"0.0.0.0:65535", "0.0.0.0", 65535},
        {"127.0.0.1:65536", std::nullopt, 0},
        {"127.0.0.1", std::nullopt, 0},
        {"127.0.0.1:", std::nullopt, 0},
        {"127.0.0.1:9x", std::nullopt, 0},
        {"::1:9000", std::nullopt, 0},
        {"[::1]9000", std::nullopt, 0},
        {"[::1", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto hp = split_host_port(c.text);
        ASSERT_EQ(hp.has_value(), c.host.has_value());
        if (hp) {
            EXPECT_EQ(hp->host, *c.host);
            EXPECT_EQ(hp->port, c.port);
        }
    }
}

TEST(SocketExport, TwoClientsReceiveTheSameLines) {
    Exporter exporter(socket_config());
    EXPECT_FALSE(exporter->queue()->wanted());
    LineClient a(exporter.port());
    LineClient b(exporter.port());
    ASSERT_TRUE(a.connected() && b.connected());
    ASSERT_TRUE(exporter.wait_clients(2));
    EXPECT_TRUE(exporter->queue()->wanted());
    for (std::size_t i = 0; i < 300; ++i) exporter.push(numbered(i));
    for (std::size_t i = 0; i < 300; ++i) {
        const std::string expected = wire_line(numbered(i));
        ASSERT_EQ(a.line(), expected);
        ASSERT_EQ(b.line(), expected);
    }
    a.close();
    ASSERT_TRUE(exporter.wait_clients(1));
    exporter.push(numbered(300));
    EXPECT_EQ(b.line(), wire_line(numbered(300)));
    b.close();
    ASSERT_TRUE(exporter.wait_clients(0));
    EXPECT_FALSE(exporter->queue()->wanted());
}

TEST(SocketExport, NewClientGetsNoHistory) {
    Exporter exporter(socket_config());
    LineClient a(exporter.port());
    ASSERT_TRUE(exporter.wait_clients(1));
    exporter.push(numbered(1));
    ASSERT_EQ(a.line(), wire_line(numbered(1)));  // published before b connects
    LineClient b(exporter.port());
    ASSERT_TRUE(exporter.wait_clients(2));
    exporter.push(numbered(2));
    EXPECT_EQ(b.line(), wire_line(numbered(2)));
    EXPECT_EQ(a.line(), wire_line(numbered(2)));
}

// A burst far beyond what any fixed number of buffered lines covers: a client that reads
// as fast as it can keeps up and gets every line, in order.
TEST(SocketExport, FastReaderGetsAWholeBurst) {
    test::LogCapture log;
    Exporter exporter(socket_config());
    LineClient reader(exporter.port());
    ASSERT_TRUE(exporter.wait_clients(1));
    constexpr std::size_t kEvents = 20'000;
    auto received = std::async(std::launch::async, [&] {
        std::size_t got = 0;
        for (; got < kEvents; ++got) {
            if (reader.line() != wire_line(numbered(got))) break;
        }
        return got;
    });
    for (std::size_t i = 0; i < kEvents; ++i) exporter.push(numbered(i));
    EXPECT_EQ(received.get(), kEvents);
    EXPECT_EQ(exporter->socket_clients(), 1U);
    EXPECT_EQ(log.text().find("too slow"), std::string::npos);
}

// The terminal line of the "too slow" WARN, and its unsent_bytes.
std::optional<std::uint64_t> unsent_bytes_dropped(const std::string& text, const char* reason) {
    const std::regex warn(fmt::format(
        R"(WARN  Socket export client too slow — disconnecting, peer: "127\.0\.0\.1:\d+", )"
        R"(reason: "{}", skipped: \d+, unsent_bytes: (\d+)\n)",
        reason));
    std::smatch m;
    if (!std::regex_search(text, m, warn)) return std::nullopt;
    return std::stoull(m[1].str());
}

// What a dropped client had received is a gap-free start of the stream, then its
// connection ends.
void expect_gap_free_start_then_close(LineClient& client, std::size_t sent) {
    std::size_t got = 0;
    for (std::string l = client.line(2s); !l.empty(); l = client.line(2s), ++got) {
        ASSERT_EQ(l, wire_line(numbered(got)));
    }
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_LT(got, sent);
}

// A client that stops reading is dropped at the first line that takes its unsent data past
// the byte bound (the stall limit is far off), while the reading client loses nothing.
TEST(SocketExport, StalledClientDroppedAtTheBacklogBound) {
    test::LogCapture log;
    SocketOptions options;
    options.client_send_buffer = 4096;
    options.max_backlog_bytes = 64 * 1024;
    options.stall_limit = 60s;
    Exporter exporter(socket_config(), options);
    LineClient reader(exporter.port());
    LineClient stalled(exporter.port(), 4096);
    ASSERT_TRUE(exporter.wait_clients(2));

    // In steps the reader keeps up with, so only the stalled client falls behind.
    std::size_t sent = 0;
    constexpr std::size_t kLimit = 20000;
    while (exporter->socket_clients() == 2 && sent < kLimit) {
        for (std::size_t i = 0; i < 32; ++i) exporter.push(numbered(sent++));
        for (std::size_t i = sent - 32; i < sent; ++i)
            ASSERT_EQ(reader.line(), wire_line(numbered(i)));
    }
    ASSERT_LT(sent, kLimit) << "the stalled client was never dropped";
    ASSERT_TRUE(exporter.wait_clients(1));
    const std::string text = log.text();
    const auto unsent = unsent_bytes_dropped(text, "backlog");
    ASSERT_TRUE(unsent) << text;
    // Past the bound by less than the one line that crossed it.
    EXPECT_GT(*unsent, options.max_backlog_bytes);
    EXPECT_LE(*unsent, options.max_backlog_bytes + wire_line(numbered(sent)).size());

    expect_gap_free_start_then_close(stalled, sent);
    for (std::size_t i = 0; i < 10; ++i) exporter.push(numbered(sent + i));
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(reader.line(), wire_line(numbered(sent + i)));
}

// A client that reads nothing at all, with a backlog far under the byte bound, is dropped
// once its writes have taken nothing for the stall limit: not before, and not long after.
TEST(SocketExport, SilentClientDroppedAfterTheStallLimit) {
    test::LogCapture log;
    SocketOptions options;
    options.client_send_buffer = 4096;
    options.stall_limit = 400ms;
    Exporter exporter(socket_config(), options);
    LineClient stalled(exporter.port(), 4096);
    ASSERT_TRUE(exporter.wait_clients(1));

    // Far more than the socket buffers hold, far less than the backlog bound.
    constexpr std::size_t kSent = 2'000;
    const auto first_push = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kSent; ++i) exporter.push(numbered(i));
    const auto last_push = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::poll_until([&] { return exporter->socket_clients() == 0; }, 10s));
    const auto dropped = std::chrono::steady_clock::now();

    EXPECT_GE(dropped - first_push, options.stall_limit);
    EXPECT_LT(dropped - last_push, options.stall_limit + 3s);
    const std::string text = log.text();
    const auto unsent = unsent_bytes_dropped(text, "no progress");
    ASSERT_TRUE(unsent) << text;
    EXPECT_GT(*unsent, 0U);
    EXPECT_LT(*unsent, options.max_backlog_bytes);
    expect_gap_free_start_then_close(stalled, kSent);
}

// A burst of connections beyond the cap is a handful of lines, not one per connection:
// each second's first refusal from an address is logged, the next one logged says how many
// were held back, and no refusal goes uncounted.
TEST(SocketExport, RefusedConnectionsLoggedOnceASecondWithTheCountHeldBack) {
    test::LogCapture log;
    SocketOptions options;
    options.max_clients = 1;
    Exporter exporter(socket_config(), options);
    LineClient member(exporter.port());
    ASSERT_TRUE(exporter.wait_clients(1));

    const std::regex refusal(R"(WARN  Socket export client limit reached — connection refused, )"
                             R"(peer: "[^"]+", max: 1(, suppressed: (\d+))?\n)");
    std::size_t lines = 0;
    std::uint64_t held_back = 0;
    const auto tally = [&] {
        const std::string text = log.text();
        lines = 0;
        held_back = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), refusal);
             it != std::sregex_iterator(); ++it, ++lines) {
            if ((*it)[2].matched) held_back += std::stoull((*it)[2].str());
        }
        return lines + held_back;
    };

    const auto start = std::chrono::steady_clock::now();
    std::size_t refused = 0;
    for (; refused < 1'000; ++refused) LineClient(exporter.port()).close();
    // Refused one at a time until the lines account for the whole burst: the ones held back
    // at its end are reported by the first line a second on.
    const bool accounted = test::poll_until(
        [&] {
            LineClient probe(exporter.port());
            ++refused;
            EXPECT_TRUE(probe.closed_by_peer());
            return tally() >= 1'000;
        },
        10s);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    ASSERT_TRUE(accounted) << log.text();
    EXPECT_GE(lines, 2U);
    EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 2) << log.text();
    EXPECT_GT(held_back, 0U);
    // The probes' own refusals may still be held back, counted by no line yet.
    EXPECT_LE(lines + held_back, refused);
    EXPECT_EQ(exporter->socket_clients(), 1U);
}

TEST(SocketExport, SixtyFifthClientRefusedAtAccept) {
    test::LogCapture log;
    Exporter exporter(socket_config());
    std::vector<std::unique_ptr<LineClient>> clients;
    for (std::size_t i = 0; i < kMaxClients; ++i) {
        clients.push_back(std::make_unique<LineClient>(exporter.port()));
        ASSERT_TRUE(clients.back()->connected());
    }
    ASSERT_TRUE(exporter.wait_clients(kMaxClients));
    LineClient extra(exporter.port());
    EXPECT_TRUE(extra.closed_by_peer());
    EXPECT_EQ(exporter->socket_clients(), kMaxClients);
    const std::string text = log.text();
    EXPECT_EQ(test::count_of(text, "WARN  Socket export client limit reached — connection refused"),
              1U)
        << text;
    EXPECT_NE(text.find("max: 64"), std::string::npos) << text;

    // The refused client got nothing; the others still get every line.
    exporter.push(numbered(7));
    for (auto& c : clients) ASSERT_EQ(c->line(), wire_line(numbered(7)));

    // A freed place is taken again.
    clients.front()->close();
    ASSERT_TRUE(exporter.wait_clients(kMaxClients - 1));
    LineClient again(exporter.port());
    ASSERT_TRUE(exporter.wait_clients(kMaxClients));
    exporter.push(numbered(8));
    EXPECT_EQ(again.line(), wire_line(numbered(8)));
}

TEST(SocketExport, StopClosesClients) {
    test::LogCapture log;
    Exporter exporter(socket_config());
    LineClient a(exporter.port());
    ASSERT_TRUE(exporter.wait_clients(1));
    exporter->stop();
    EXPECT_TRUE(a.closed_by_peer());
    ASSERT_TRUE(exporter.wait_clients(0));
    EXPECT_FALSE(exporter->queue()->try_push(numbered(1)));
    EXPECT_NE(log.text().find("DEBUG  Socket export client disconnected"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::exports

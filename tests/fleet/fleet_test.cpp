#include "fleet/fleet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fleet/decision.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/temp_dir.h"

// Fleet members against one real JetStream server on loopback: what one host decides, the
// others apply, and what they must not, they refuse.
namespace tarvo::fleet {
namespace {

using namespace std::chrono_literals;
using test::poll_until;

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // NOLINT
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);  // NOLINT
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string nats_server_binary() {
    for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
        if (std::filesystem::exists(p)) return p;
    }
    return {};
}

// One JetStream server on 127.0.0.1 with its store in a directory of the test's own; it
// can be stopped and started again on the same port and store.
class LocalServer {
public:
    LocalServer() : port_(free_port()) {
        test::write_file(dir_ / "server.conf",
                         "listen: 127.0.0.1:" + std::to_string(port_) +
                             "\njetstream { store_dir: \"" + (dir_ / "store").string() + "\" }\n");
    }
    bool start() {
        process_ = std::make_unique<test::Process>(test::plain_child(
            {nats_server_binary(), "-c", (dir_ / "server.conf").string()}, dir_ / "out"));
        return poll_until([&] { return answers(); }, 20s);
    }
    void stop() { process_.reset(); }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

    // JetStream answers an account request.
    bool answers() const {
        natsConnection* nc = nullptr;
        if (natsConnection_ConnectTo(&nc, url().c_str()) != NATS_OK) return false;
        jsCtx* js = nullptr;
        jsAccountInfo* info = nullptr;
        bool ok = natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
                  js_GetAccountInfo(&info, js, nullptr, nullptr) == NATS_OK;
        if (info != nullptr) jsAccountInfo_Destroy(info);
        if (js != nullptr) jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
        return ok;
    }

    // Every message of a stream, oldest first, as a plain consumer of a SIEM reads them:
    // subject and data.
    std::vector<std::pair<std::string, std::string>> read_stream(const char* stream) const {
        std::vector<std::pair<std::string, std::string>> out;
        natsConnection* nc = nullptr;
        if (natsConnection_ConnectTo(&nc, url().c_str()) != NATS_OK) return out;
        jsCtx* js = nullptr;
        natsConnection_JetStream(&js, nc, nullptr);
        for (std::uint64_t seq = 1;; ++seq) {
            natsMsg* msg = nullptr;
            if (js_GetMsg(&msg, js, stream, seq, nullptr, nullptr) != NATS_OK) break;
            out.emplace_back(natsMsg_GetSubject(msg),
                             std::string(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
            natsMsg_Destroy(msg);
        }
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
        return out;
    }

private:
    test::TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<test::Process> process_;
};

// One fleet member over a blocker whose kernel accepts everything.
struct Member {
    std::vector<std::string> scripts;
    std::shared_ptr<std::mutex> scripts_mutex = std::make_shared<std::mutex>();
    blocker::LinuxBlockerPtr blocker;
    exports::ExportQueuePtr exports = std::make_shared<exports::ExportQueue>(64);
    FleetPtr fleet;
    test::TempDir spool;

    Member(const std::string& host, const std::string& url, std::vector<IpAddr> exempt = {},
           config::FleetConfig config = {}, std::size_t max_blocks = 100'000) {
        blocker::LinuxBlockerOptions o;
        o.runner = [](std::string_view) -> Expected<Ok, blocker::BlockError> { return Ok{}; };
        blocker = blocker::LinuxBlocker::create(o);
        exports->set_wanted(true);
        config.enabled = true;
        config.servers = {url};
        FleetOptions options;
        options.config = config;
        options.host = host;
        options.spool_dir = spool / "fleet-spool";
        options.max_blocks = max_blocks;
        fleet = Fleet::create(options).value();
        blocker->set_change_observer([f = fleet.get()](const blocker::BlockChange& c) { f->announce(c); });
        fleet->start(blocker,
                     [exempt](const IpAddr& ip) -> std::optional<std::string> {
                         for (const auto& e : exempt) {
                             if (e == ip) return std::string("gateway");
                         }
                         return std::nullopt;
                     },
                     exports);
    }
    ~Member() { fleet->stop(); }

    std::optional<blocker::BlockEntry> entry(const char* ip) const {
        for (auto& e : blocker->list()) {
            if (e.ip == *IpAddr::parse(ip)) return e;
        }
        return std::nullopt;
    }
};

IpAddr ip(const char* text) { return *IpAddr::parse(text); }

class FleetLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        if (nats_server_binary().empty()) GTEST_SKIP() << "nats-server is not installed";
        ASSERT_TRUE(server_.start()) << "the server did not answer";
    }
    LocalServer server_;
};

// An automatic block on one host reaches the others with its category, its origin host and
// its absolute end; the deciding host does not apply its own decision twice.
TEST_F(FleetLoopback, BlocksReachTheOtherHostsWithTheirEnd) {
    Member a("alpha", server_.url());
    Member b("bravo", server_.url());
    Member c("charlie", server_.url());
    ASSERT_TRUE(a.blocker->block_many({{ip("198.51.100.7"), blocker::LinuxBlocker::Duration{3600, 0},
                                        blocker::AutoOrigin{"SYN_SCAN"}}})[0]);
    const auto end = a.entry("198.51.100.7")->expires_at.value();
    for (Member* m : {&b, &c}) {
        ASSERT_TRUE(poll_until([&] { return m->entry("198.51.100.7").has_value(); }, 10s))
            << m->fleet->status().to_json().dump();
        const auto e = *m->entry("198.51.100.7");
        EXPECT_EQ(e.origin, (blocker::BlockOrigin{blocker::FleetOrigin{"alpha", "SYN_SCAN"}}));
        EXPECT_EQ(blocker::describe(e.origin), "Fleet");
        ASSERT_TRUE(e.expires_at.has_value());
        EXPECT_LT(std::chrono::abs(*e.expires_at - end), 1s);
        EXPECT_EQ(m->fleet->status().applied, 1U);
    }
    EXPECT_EQ(a.fleet->status().published, 1U);
    EXPECT_TRUE(poll_until([&] { return a.fleet->status().lag == 0 && a.fleet->status().applied == 0; }, 5s));
    EXPECT_EQ(a.entry("198.51.100.7")->origin, (blocker::BlockOrigin{blocker::AutoOrigin{"SYN_SCAN"}}));
    // The export event names the deciding host.
    exports::ExportEvent event;
    bool seen = false;
    while (b.exports->try_pop(event)) {
        if (event.kind != exports::ExportKind::FleetBlock) continue;
        seen = true;
        EXPECT_EQ(event.origin_host.view(), "alpha");
        EXPECT_EQ(event.src_ip.view(), "198.51.100.7");
        EXPECT_NEAR(static_cast<double>(event.duration_secs), 3600, 2);
    }
    EXPECT_TRUE(seen);
}

// What a host must never block is refused, counted, and left alone; a decision whose end
// passed before it arrived is skipped.
TEST_F(FleetLoopback, ExemptAndExpiredDecisionsAreNotApplied) {
    Member b("bravo", server_.url(), {ip("192.0.2.254")});
    Member a("alpha", server_.url());
    ASSERT_TRUE(a.blocker->block_permanent(ip("192.0.2.254")));
    ASSERT_TRUE(a.blocker->block_with_ttl(ip("198.51.100.9"), 1));
    ASSERT_TRUE(a.blocker->block_permanent(ip("198.51.100.10")));
    ASSERT_TRUE(poll_until([&] { return b.entry("198.51.100.10").has_value(); }, 10s));
    const auto s = b.fleet->status();
    EXPECT_EQ(s.refused_exempt, 1U);
    EXPECT_FALSE(b.entry("192.0.2.254").has_value());
    // Published with one second left: by the time it is read it may or may not have run out,
    // but it is never applied for longer than that.
    if (const auto e = b.entry("198.51.100.9")) {
        EXPECT_LE(*e->expires_at - std::chrono::system_clock::now(), 1s);
    }
    EXPECT_EQ(b.entry("198.51.100.10")->reason, "permanent-block");
}

// A member that blocks without end cannot fill another's kernel: past max_blocks fleet
// blocks the rest are refused and counted; an address already blocked is not one more.
TEST_F(FleetLoopback, FleetBlocksStopAtTheLimit) {
    Member b("bravo", server_.url(), {}, {}, 3);
    Member a("alpha", server_.url());
    std::vector<blocker::LinuxBlocker::Request> requests;
    for (int i = 1; i <= 5; ++i) {
        requests.push_back({ip(("198.51.100." + std::to_string(i)).c_str()), std::nullopt, blocker::ManualOrigin{}});
    }
    ASSERT_TRUE(a.blocker->block_many(requests)[4]);
    ASSERT_TRUE(poll_until([&] { return b.fleet->status().refused_limit == 2; }, 10s))
        << b.fleet->status().to_json().dump();
    EXPECT_EQ(b.blocker->fleet_blocks(), 3U);
    EXPECT_EQ(b.fleet->status().applied, 3U);
}

// An operator's unblock on any host lifts the fleet's and automatic blocks of the address
// everywhere, not the hosts' own operator blocks; the unblocking host does not re-apply it.
TEST_F(FleetLoopback, AnUnblockOnOneHostLiftsTheSharedBlocksEverywhere) {
    Member a("alpha", server_.url());
    Member b("bravo", server_.url());
    Member c("charlie", server_.url());
    ASSERT_TRUE(c.blocker->block_permanent(ip("198.51.100.20")));  // c's own, shared too
    ASSERT_TRUE(a.blocker->block_many({{ip("198.51.100.20"), blocker::LinuxBlocker::Duration{600, 0},
                                        blocker::AutoOrigin{"SYN_SCAN"}}})[0]);
    ASSERT_TRUE(poll_until([&] { return b.entry("198.51.100.20").has_value(); }, 10s));
    ASSERT_TRUE(b.blocker->unblock(ip("198.51.100.20")).value());
    EXPECT_TRUE(poll_until([&] { return !a.entry("198.51.100.20").has_value(); }, 10s));
    // c's operator block stays: it was c's decision, not a shared one.
    EXPECT_TRUE(poll_until([&] { return c.fleet->status().skipped + c.fleet->status().applied >= 2; }, 10s))
        << c.fleet->status().to_json().dump();
    EXPECT_EQ(c.entry("198.51.100.20")->origin, (blocker::BlockOrigin{blocker::ManualOrigin{}}));
    EXPECT_FALSE(b.entry("198.51.100.20").has_value());
}

// A host that joins later, or starts again with an empty kernel table, applies every live
// decision from the stream, keeping each one's remaining time.
TEST_F(FleetLoopback, ALateHostCatchesUpAndARestartedOneAppliesAgain) {
    {
        Member a("alpha", server_.url());
        for (int i = 1; i <= 50; ++i) {
            ASSERT_TRUE(a.blocker->block_with_ttl(ip(("198.51.100." + std::to_string(i)).c_str()), 3600));
        }
        ASSERT_TRUE(poll_until([&] { return a.fleet->status().published == 50; }, 10s));
    }
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Member d("delta", server_.url());
        ASSERT_TRUE(poll_until([&] { return d.blocker->list().size() == 50; }, 10s))
            << d.fleet->status().to_json().dump();
        EXPECT_GT(*d.entry("198.51.100.50")->expires_at - std::chrono::system_clock::now(), 3500s);
    }
}

// Servers away at the start: the member starts anyway, its decisions wait and its events go
// to the spool; when the server answers both are published, the events in order.
TEST_F(FleetLoopback, ServersAwayAtStartThenEverythingIsPublishedInOrder) {
    server_.stop();
    Member a("alpha", server_.url());
    EXPECT_EQ(a.fleet->status().state, "connecting");
    ASSERT_TRUE(a.blocker->block_permanent(ip("198.51.100.30")));
    for (int i = 0; i < 300; ++i) {
        a.fleet->offer(fmt::format("{{\"timestamp\":\"t\",\"kind\":\"threat\",\"n\":{}}}\n", i));
        // Another host's decision applied here: its echo stays out of the stream.
        a.fleet->offer("{\"timestamp\":\"t\",\"kind\":\"fleet_block\",\"src_ip\":\"192.0.2.1\"}\n");
    }
    ASSERT_TRUE(poll_until([&] { return a.fleet->status().events_spooled == 300; }, 10s))
        << a.fleet->status().to_json().dump();
    EXPECT_EQ(a.fleet->status().events_waiting, 300U);
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(poll_until([&] {
        const auto s = a.fleet->status();
        return s.connected && s.published == 1 && s.events_published == 300;
    }, 30s)) << a.fleet->status().to_json().dump();
    EXPECT_TRUE(poll_until([&] { return a.fleet->status().events_waiting == 0; }, 5s))
        << a.fleet->status().to_json().dump();
    const auto events = server_.read_stream(kEventStream);
    ASSERT_EQ(events.size(), 300U);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].first, "tarvo.events.alpha.threat");
        EXPECT_THAT(events[i].second, ::testing::HasSubstr(fmt::format("\"n\":{}}}", i)));
    }
    const auto decisions = server_.read_stream(kDecisionStream);
    ASSERT_EQ(decisions.size(), 1U);
    EXPECT_EQ(decisions[0].first, "tarvo.decisions.alpha");
    EXPECT_EQ(decode(decisions[0].second)->ip, ip("198.51.100.30"));
}

// The same decision delivered twice (a copy published again after lost acknowledgements
// under another message id) is applied once.
TEST_F(FleetLoopback, ADecisionIsAppliedOnceWhateverItsCopies) {
    Member b("bravo", server_.url());
    Decision d;
    d.ip = ip("198.51.100.40");
    d.host = "alpha";
    d.id = "alpha-copy-1";
    d.reason = "permanent-block";
    const std::string text = encode(d);
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, server_.url().c_str()), NATS_OK);
    jsCtx* js = nullptr;
    natsConnection_JetStream(&js, nc, nullptr);
    ASSERT_TRUE(poll_until([&] { return b.fleet->status().connected; }, 10s));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(poll_until([&] {
            return js_Publish(nullptr, js, "tarvo.decisions.alpha", text.data(),
                              static_cast<int>(text.size()), nullptr, nullptr) == NATS_OK;
        }, 10s));
    }
    // A later, different decision marks the point where both copies were read.
    d.id = "alpha-copy-2";
    d.ip = ip("198.51.100.41");
    const std::string next = encode(d);
    ASSERT_EQ(js_Publish(nullptr, js, "tarvo.decisions.alpha", next.data(), static_cast<int>(next.size()),
                         nullptr, nullptr),
              NATS_OK);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    ASSERT_TRUE(poll_until([&] { return b.entry("198.51.100.41").has_value(); }, 10s));
    const auto s = b.fleet->status();
    EXPECT_EQ(s.applied, 2U);
    EXPECT_EQ(s.skipped, 0U);
}

TEST(FleetDecision, EncodesAndDecodesEveryField) {
    Decision d;
    d.action = Decision::Action::Unblock;
    d.ip = ip("2001:db8::7");
    d.expires_at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'765'000'000'123'456'789));
    d.reason = "SYN_SCAN \"quoted\"";
    d.origin = "Auto";
    d.host = "web-1";
    d.id = "web-1-abc-7";
    d.at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'765'000'000'000'000'001));
    EXPECT_EQ(decode(encode(d)).value(), d);
    d.expires_at.reset();
    EXPECT_EQ(decode(encode(d)).value(), d);

    const std::pair<const char*, const char*> bad[] = {
        {"not json", "no"},
        {"no id", R"({"action":"block","ip":"192.0.2.1","host":"a"})"},
        {"bad action", R"({"id":"x","action":"ban","ip":"192.0.2.1","host":"a"})"},
        {"bad address", R"({"id":"x","action":"block","ip":"999.1.1.1","host":"a"})"},
        {"no host", R"({"id":"x","action":"block","ip":"192.0.2.1"})"},
        {"expiry a word", R"({"id":"x","action":"block","ip":"192.0.2.1","host":"a","expires_ns":"soon"})"},
    };
    for (const auto& [name, text] : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(decode(text).has_value());
    }
}

TEST(FleetNames, SubjectsAndRedactedUrls) {
    EXPECT_EQ(subject_token("web1.example.com"), "web1_example_com");
    EXPECT_EQ(subject_token("a b*>"), "a_b__");
    EXPECT_EQ(subject_token(""), "_");
    EXPECT_EQ(Fleet::event_subject("h", R"({"timestamp":"x","kind":"auto_block","src_ip":"1"})"),
              "tarvo.events.h.auto_block");
    EXPECT_EQ(redact_url("nats://user:secret@10.0.0.5:4222"), "nats://10.0.0.5:4222");
    EXPECT_EQ(redact_url("tls://10.0.0.5:4222"), "tls://10.0.0.5:4222");
    EXPECT_EQ(redact_url("nats://token@h:1/x@y"), "nats://h:1/x@y");
}

}  // namespace
}  // namespace tarvo::fleet

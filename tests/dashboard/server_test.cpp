#include "dashboard/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/fixture.h"
#include "dashboard/page.h"
#include "httpd/server.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "stats/history.h"
#include "util/http.h"
#include "util/unique_fd.h"

namespace tarvo::dashboard {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::http_exchange;
using test::http_request_text;
using test::HttpReply;
using namespace std::chrono_literals;

// A 64-character session token. The refusal cases below cut it to 63 characters and extend it to
// 65.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
using Headers = std::vector<std::pair<std::string, std::string>>;

// A dashboard on 127.0.0.1 over the control fixture's real components, served by two
// threads as the daemon's io_context is; the limiter's clock stands still unless moved.
class DashboardServer : public ::testing::Test {
protected:
    // Each test gets a fresh server, port and limiter. DashboardConnections overrides SetUp and
    // starts its own server with other options.
    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    // options is taken by value and its clock is always overwritten with the fixture's now_. The
    // blocking executor is set on the shared context before start_dashboard receives it.
    void start(ServerOptions options = {}) {
        fixture_.ctx->blocking = pool_.get_executor();
        options.clock = [this] { return now_.load(); };
        config::DashboardConfig config;
        config.host = "127.0.0.1";
        config.port = 0;
        // Port 0 lets the kernel pick a free port; port() reads the port actually bound from
        // started_.endpoint.
        auto started = start_dashboard(config, fixture_.ctx, kToken, io_.get_executor(), options);
        ASSERT_TRUE(started.has_value());
        started_ = *started;
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Dropping the guard lets run() return, stop() ends it at once, and the joins must finish
    // before start() adds new threads. A stopped io_ runs nothing more until io_.restart() is
    // called and a new guard is emplaced, as the restarting tests do.
    void stop() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    std::uint16_t port() const { return started_.endpoint.port(); }
    HttpReply send(const std::string& raw) { return http_exchange("127.0.0.1", port(), raw); }
    // The default headers carry the valid token; passing {} sends no Authorization header at all.
    HttpReply get(const std::string& target, Headers headers = {{"Authorization", std::string("Bearer ") + kToken}}) {
        return send(http_request_text("GET", target, headers));
    }
    HttpReply post(const std::string& target, const std::string& body,
                   Headers headers = {{"Content-Type", "application/json"},
                                      {"Authorization", std::string("Bearer ") + kToken}}) {
        return send(http_request_text("POST", target, headers, body));
    }
    // Only the test thread calls this; the server threads only read now_ through the clock lambda.
    void advance(std::chrono::seconds by) { now_.store(now_.load() + by); }

    test::Fixture fixture_;
    net::thread_pool pool_{1};
    net::io_context io_;
    // Keeps io_.run() from returning while no work is queued, so both threads wait for
    // connections. It is optional so that stop() can drop it and a later restart can emplace a new
    // one.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
    // Atomic because the server threads read it through the clock while the test thread moves it.
    std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} + 1000h};
    Started started_;
};

// Parses with exceptions off, so a body that is not JSON becomes a discarded value. Comparisons
// against it then fail instead of throwing out of the test.
nlohmann::json body_of(const HttpReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

// The allowed origin depends only on the bound endpoint, so every reply must carry the same CORS
// and security headers, whatever its status.
void expect_common_headers(const HttpReply& r, const std::string& origin) {
    EXPECT_EQ(r.header("access-control-allow-origin"), origin);
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers"), "Content-Type, Authorization");
    EXPECT_EQ(r.header("access-control-max-age"), "3600");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("x-xss-protection"), "1; mode=block");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.header("content-security-policy"),
              "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
              "connect-src 'self'; img-src 'none'; object-src 'none'; frame-ancestors 'none'");
}

TEST_F(DashboardServer, RefusesEveryTokenButTheSessionOne) {
    const std::string token = kToken;
    const struct {
        const char* name;
        std::optional<std::string> authorization;
    } cases[] = {
        {"no header", std::nullopt},
        {"scheme in lower case", "bearer " + token},
        {"two spaces", "Bearer  " + token},
        {"63 characters", "Bearer " + token.substr(0, 63)},
        {"65 characters", "Bearer " + token + "0"},
        {"same length, last byte wrong", "Bearer " + token.substr(0, 63) + "0"},
        {"same length, first byte wrong", "Bearer f" + token.substr(1)},
        {"empty token", "Bearer "},
    };
    // Each bad Authorization value is tried on every read route and on one write. All of them must
    // get 401, the Bearer challenge and the same JSON body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers headers;
        if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
        for (const char* target : {"/api/status", "/api/stats", "/api/rules", "/api/blocks", "/api/history"}) {
            const HttpReply r = get(target, headers);
            EXPECT_EQ(r.status, 401) << target;
            EXPECT_EQ(r.header("www-authenticate"), "Bearer realm=\"TARVO\"");
            EXPECT_EQ(body_of(r), nlohmann::json::parse(R"({"success":false,"message":"Unauthorized"})"));
        }
        // The write keeps its Content-Type so that it passes the body checks and reaches the token
        // check. Without it the reply would be 415, as MalformedRequestsAreRefusedBeforeTheToken
        // shows.
        const HttpReply w = post("/api/block", R"({"ip":"192.0.2.9"})",
                                 c.authorization ? Headers{{"Content-Type", "application/json"},
                                                           {"Authorization", *c.authorization}}
                                                 : Headers{{"Content-Type", "application/json"}});
        EXPECT_EQ(w.status, 401);
    }
    // recorded() lists the commands the fixture ran; an empty list means no refused request
    // reached the control handler.
    EXPECT_TRUE(fixture_.recorded().empty()) << "a refused request ran a command";

    const HttpReply ok = get("/api/status");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("content-type"), "application/json");
    EXPECT_EQ(ok.header("cache-control"), "no-store");
    // The expected body comes from running the same command straight through the fixture and
    // encoding it, so the HTTP reply must equal the control handler's output byte for byte.
    const auto expected = fixture_.run(R"({"cmd":"status"})");
    EXPECT_EQ(ok.body, control::encode(expected).value());
}

TEST_F(DashboardServer, BudgetsReadsAndWritesApartPerWindow) {
    // Unblocking an address that is not blocked still gets 200, with the failure reported in the
    // body, so each of these requests spends one write.
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(post("/api/unblock", R"({"ip":"192.0.2.9"})").status, 200) << "write " << i + 1;
    }
    const HttpReply refused = post("/api/unblock", R"({"ip":"192.0.2.9"})");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(body_of(refused),
              nlohmann::json::parse(R"({"success":false,"message":"Too many requests — slow down"})"));

    // Reads keep their own budget in the same window.
    for (int i = 0; i < 120; ++i) ASSERT_EQ(get("/api/stats").status, 200) << "read " << i + 1;
    // The 121st read in the window is the first one refused.
    EXPECT_EQ(get("/api/stats").status, 429);
    EXPECT_EQ(get("/api/status").status, 429) << "denied reads still count";
    // The write budget spent above stays spent for the rest of the window.
    EXPECT_EQ(post("/api/unblock", R"({"ip":"192.0.2.9"})").status, 429);

    // The page and refused tokens are not budgeted.
    EXPECT_EQ(get("/", {}).status, 200);
    // A request without a token gets 401 rather than 429 although reads are exhausted, so the
    // token check comes before the limiter.
    EXPECT_EQ(get("/api/stats", {}).status, 401);

    // The clock has not moved since the first request, so every earlier request fell in one
    // window, and 60 s later that window has ended.
    advance(60s);
    EXPECT_EQ(get("/api/stats").status, 200) << "a new window starts when the old one ends";
    EXPECT_EQ(post("/api/unblock", R"({"ip":"192.0.2.9"})").status, 200);
}

// No case sends Authorization, so each status shows which body check refused the request before
// any token check. A missing or wrong content type gives 415, bad JSON or a repeated key gives
// 400, and a wrong shape or type gives 422; 1e5 counts as fractional although its value is whole.
TEST_F(DashboardServer, MalformedRequestsAreRefusedBeforeTheToken) {
    const struct {
        const char* name;
        const char* target;
        Headers headers;
        std::string body;
        int status;
    } cases[] = {
        {"no content type", "/api/block", {}, R"({"ip":"192.0.2.9"})", 415},
        {"text content type", "/api/block", {{"Content-Type", "text/plain"}}, R"({"ip":"192.0.2.9"})", 415},
        {"not JSON", "/api/block", {{"Content-Type", "application/json"}}, "{ip:", 400},
        {"field given twice", "/api/unblock", {{"Content-Type", "application/json"}},
         R"({"ip":"192.0.2.9","ip":"192.0.2.8"})", 400},
        {"an array", "/api/block", {{"Content-Type", "application/json"}}, "[]", 422},
        {"missing ip", "/api/block", {{"Content-Type", "application/json"}}, R"({"reason":"x"})", 422},
        {"duration as text", "/api/block", {{"Content-Type", "application/json"}},
         R"({"ip":"192.0.2.9","duration_secs":"10m"})", 422},
        {"negative duration", "/api/block", {{"Content-Type", "application/json"}},
         R"({"ip":"192.0.2.9","duration_secs":-1})", 422},
        {"fractional duration", "/api/block", {{"Content-Type", "application/json"}},
         R"({"ip":"192.0.2.9","duration_secs":1e5})", 422},
        {"pid past 32 bits", "/api/block_pid", {{"Content-Type", "application/json"}},
         R"({"pid":4294967296})", 422},
        {"ip as a number", "/api/unblock", {{"Content-Type", "application/json"}}, R"({"ip":3})", 422},
    };
    // The missing www-authenticate header shows that the token check was never reached. A
    // text/plain reply sets these refusals apart from the JSON ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply r = post(c.target, c.body, c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_THAT(r.header("content-type"), StartsWith("text/plain"));
        EXPECT_FALSE(r.has("www-authenticate"));
    }
    EXPECT_TRUE(fixture_.recorded().empty());
    // None of them spent the write budget.
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(post("/api/unblock", R"({"ip":"192.0.2.9"})").status, 200) << "write " << i + 1;
    }
}

TEST_F(DashboardServer, RoutesThePageThePreflightAndNothingElse) {
    const HttpReply page_reply = get("/", {});
    EXPECT_EQ(page_reply.status, 200);
    EXPECT_EQ(page_reply.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page_reply.header("cache-control"), "no-store");
    EXPECT_EQ(page_reply.body, page());

    // Only these routes answer a preflight. They return 204 with an empty body and the common
    // headers, and they need no token.
    for (const char* target : {"/api/stats", "/api/block", "/api/unblock", "/api/block_pid"}) {
        SCOPED_TRACE(target);
        const HttpReply r = send(http_request_text("OPTIONS", target));
        EXPECT_EQ(r.status, 204);
        EXPECT_TRUE(r.body.empty());
        expect_common_headers(r, allowed_origin(started_.endpoint));
    }
    const struct {
        const char* method;
        const char* target;
        int status;
    } others[] = {
        {"OPTIONS", "/api/status", 405}, {"GET", "/api/block", 405}, {"POST", "/api/stats", 405},
        {"DELETE", "/", 405},            {"GET", "/api/nothing", 404}, {"GET", "/index.html", 404},
        {"POST", "/api/blocks", 405},    {"OPTIONS", "/api/history", 405},
        {"GET", "/api/blocks/", 404},
    };
    // A known path with the wrong method gets 405, and an unknown path gets 404. Paths match
    // exactly: "/api/blocks/" and "/index.html" are not treated as "/api/blocks" and "/".
    for (const auto& o : others) {
        SCOPED_TRACE(std::string(o.method) + " " + o.target);
        EXPECT_EQ(send(http_request_text(o.method, o.target,
                                         {{"Authorization", std::string("Bearer ") + kToken}}))
                      .status,
                  o.status);
    }
    // The route is taken from the path alone, so a query string does not change which handler
    // answers.
    EXPECT_EQ(get("/api/status?x=1").status, 200) << "a query string does not change the route";
}

TEST_F(DashboardServer, EveryReplyCarriesTheCommonHeaders) {
    const std::string origin = allowed_origin(started_.endpoint);
    EXPECT_EQ(origin, fmt::format("http://127.0.0.1:{}", port()));
    // The replies span success, missing token, unknown route, wrong method, bad JSON, a body over
    // the 64 KiB cap, and a request that is not HTTP at all.
    std::vector<HttpReply> replies = {
        get("/", {}),
        get("/api/stats"),
        get("/api/status", {}),
        get("/nowhere"),
        send(http_request_text("PUT", "/api/block")),
        post("/api/block", "{", {{"Content-Type", "application/json"}}),
        post("/api/block", R"({"ip":"192.0.2.4"})"),
        send(http_request_text("POST", "/api/block", {{"Content-Type", "application/json"}},
                               std::string(70 * 1024, ' '))),
        send("NOT-HTTP\r\n\r\n"),
    };
    // These 120 reads, added to the read made above, exceed the 120-read budget, so the next read
    // must be refused with 429; their own replies are not checked.
    for (int i = 0; i < 120; ++i) (void)get("/api/rules");
    replies.push_back(get("/api/rules"));
    ASSERT_EQ(replies.back().status, 429);
    for (const auto& r : replies) {
        SCOPED_TRACE(r.status);
        // Status 0 means no reply was parsed; failing here keeps the header checks from running on
        // an empty reply.
        ASSERT_NE(r.status, 0);
        expect_common_headers(r, origin);
    }
}

TEST(DashboardOrigin, UsesTheBoundAddressAndLoopbackForAnUnspecifiedOne) {
    const struct {
        const char* address;
        std::uint16_t port;
        const char* origin;
    } cases[] = {
        {"0.0.0.0", 7878, "http://127.0.0.1:7878"},
        {"::", 7878, "http://127.0.0.1:7878"},
        {"192.0.2.5", 8080, "http://192.0.2.5:8080"},
        {"127.0.0.1", 7878, "http://127.0.0.1:7878"},
        // An origin must carry an IPv6 address in brackets, as browsers send it.
        {"2001:db8::5", 443, "http://[2001:db8::5]:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(allowed_origin({net::ip::make_address(c.address), c.port}), c.origin);
    }
}

// The daemon serves the dashboard with the default options: a request must arrive whole
// within 10 s, which the shorter setting below does not show.
TEST(DashboardStart, ShippedReadLimitIsTenSeconds) {
    EXPECT_EQ(ServerOptions{}.read_limit, 10s);
}

// Restarts with a 300 ms read limit so that the stalled request gets its 408 quickly. The order
// stop, then a new work guard, then io_.restart(), then start is what lets io_ run again.
TEST_F(DashboardServer, CapsBodiesAndHeadersAndSlowRequests) {
    stop();
    ServerOptions options;
    options.read_limit = 300ms;
    work_.emplace(io_.get_executor());
    io_.restart();
    start(options);

    // One byte past 64 KiB gets 413 before any JSON parsing.
    const std::string over(64 * 1024 + 1, ' ');
    EXPECT_EQ(post("/api/block", over).status, 413);
    // Exactly at the cap the body reaches the decoder.
    const std::string at = R"({"ip":"192.0.2.9"})" + std::string(64 * 1024 - 18, ' ');
    ASSERT_EQ(at.size(), 64U * 1024U);
    EXPECT_EQ(post("/api/block", at).status, 200);
    // A 9 KiB header exceeds the header cap and gets 413 even on a GET with no body.
    EXPECT_EQ(get("/api/stats", {{"X-Filler", std::string(9 * 1024, 'a')}}).status, 413);

    // A request that stops half way gets 408; others are served meanwhile.
    std::thread slow([&] {
        // The head lacks its closing blank line, so the request never completes, and the server
        // answers 408 once read_limit has passed.
        const HttpReply r = send("GET /api/stats HTTP/1.1\r\nHost: test\r\n");
        EXPECT_EQ(r.status, 408);
    });
    // Served while the stalled request is still waiting, which shows that the wait holds no
    // handler that others need.
    EXPECT_EQ(get("/", {}).status, 200);
    slow.join();
    // A connection that sends nothing is closed without a reply.
    EXPECT_EQ(send("").status, 0);
}

TEST_F(DashboardServer, CommandsGoThroughTheControlHandler) {
    const HttpReply blocked = post("/api/block", R"({"ip":"192.0.2.7","duration_secs":60,"reason":"x"})");
    EXPECT_EQ(blocked.status, 200);
    const auto b = body_of(blocked);
    EXPECT_EQ(b["success"], true);
    EXPECT_EQ(b["data"]["ip"], "192.0.2.7");
    ASSERT_EQ(fixture_.recorded().size(), 1U);
    // The recorded command carries the duration as "60s", which shows that duration_secs reached
    // the command as a number of seconds.
    EXPECT_THAT(fixture_.recorded()[0], HasSubstr("192.0.2.7 timeout 60s"));

    // Command outcomes are reported in the JSON body through success and message, never through
    // the HTTP status.
    const struct {
        const char* name;
        const char* target;
        const char* body;
        bool success;
        const char* message;
    } cases[] = {
        {"unknown address", "/api/unblock", R"({"ip":"192.0.2.99"})", false, "192.0.2.99 not in block list"},
        {"address that does not parse", "/api/block", R"({"ip":"300.1.1.1"})", false,
         "Invalid command JSON: invalid IP address syntax"},
        {"pid", "/api/block_pid", R"({"pid":100,"duration_secs":null})", true, "PID 100 blocked"},
        {"same pid again", "/api/block_pid", R"({"pid":100,"reason":"again"})", true,
         "PID 100 was already blocked"},
        {"null duration is permanent", "/api/block", R"({"ip":"192.0.2.8","duration_secs":null})", true,
         "192.0.2.8 blocked"},
        // The page's own address: a block would cut the dashboard off.
        {"loopback", "/api/block", R"({"ip":"127.0.0.1"})", false, "Refused: 127.0.0.1 is a loopback address"},
        {"the daemon's own pid", "/api/block_pid", R"({"pid":104})", false, "Refused: PID 104 is the daemon itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply r = post(c.target, c.body);
        EXPECT_EQ(r.status, 200) << "a failed command is still answered with 200";
        const auto j = body_of(r);
        EXPECT_EQ(j["success"], c.success);
        EXPECT_THAT(j["message"].get<std::string>(), HasSubstr(c.message));
    }

    const HttpReply rules = get("/api/rules");
    EXPECT_EQ(rules.status, 200);
    // The rules reply must match get_rules run directly through the fixture.
    EXPECT_EQ(rules.body, control::encode(fixture_.run(R"({"cmd":"get_rules"})")).value());
}

// The name holds two bytes that are not valid UTF-8. Each comes back as one replacement sequence
// while the rest, angle brackets included, passes unchanged, so the reply still parses as JSON.
TEST_F(DashboardServer, StatsAnswerEvenForANameThatIsNotUtf8) {
    stats::StatsMessage m;
    m.packet_count = 7;
    stats::ProcSummary p;
    p.pid = 9;
    p.name = "bad\xff\xfe<name>";
    m.top_procs.push_back(p);
    fixture_.ctx->live_stats->apply(m, false, 1);

    const HttpReply r = get("/api/stats");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    const auto j = body_of(r);
    // A reply that nlohmann could not parse would be discarded here, and the checks below would be
    // meaningless.
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["packet_count"], 7);
    EXPECT_EQ(j["top_procs"][0]["name"], "bad\xEF\xBF\xBD\xEF\xBF\xBD<name>");
}

// The address blocks as `list_blocked` lists them, with the time left as a number.
TEST_F(DashboardServer, BlocksListTheKernelBlocksWithSecondsLeft) {
    const HttpReply empty = get("/api/blocks");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("content-type"), "application/json");
    // Even with no blocks, the data object carries a zero count and an empty rules array.
    EXPECT_EQ(body_of(empty)["data"], nlohmann::json::parse(R"({"count":0,"rules":[]})"));

    ASSERT_EQ(body_of(post("/api/block", R"({"ip":"192.0.2.7","duration_secs":90,"reason":"x"})"))["success"], true);
    ASSERT_EQ(body_of(post("/api/block", R"({"ip":"2001:db8::9"})"))["success"], true);
    const HttpReply r = get("/api/blocks");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, control::encode(fixture_.run(R"({"cmd":"list_blocked"})")).value());
    const auto rules = body_of(r)["data"]["rules"];
    ASSERT_EQ(rules.size(), 2U);
    // Permanent blocks first.
    EXPECT_EQ(rules[0]["ip"], "2001:db8::9");
    EXPECT_TRUE(rules[0]["seconds_left"].is_null());
    EXPECT_EQ(rules[0]["remaining"], "permanent");
    EXPECT_EQ(rules[1]["ip"], "192.0.2.7");
    EXPECT_EQ(rules[1]["seconds_left"], 90);
    EXPECT_EQ(rules[1]["origin"], "Manual");
    // Every rule carries all seven keys. A permanent rule has seconds_left as null rather than
    // leaving the key out.
    for (const auto& rule : rules) {
        for (const char* key : {"id", "ip", "origin", "permanent", "reason", "remaining", "seconds_left"}) {
            EXPECT_TRUE(rule.contains(key)) << key;
        }
    }
}

// A daemon that keeps no history answers with an empty one.
TEST_F(DashboardServer, HistoryWithoutOneIsEmpty) {
    const HttpReply r = get("/api/history");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(body_of(r), nlohmann::json::parse(
                              R"({"last":null,"minute_offset":0,"pps":[],"blocks_per_minute":[]})"));
}

// Installs a shared TrafficHistory on the context before start(), so the server sees it from the
// first request while the test writes to history_ directly.
class DashboardHistory : public DashboardServer {
protected:
    void SetUp() override {
        fixture_.ctx->history = history_;
        start();
    }
    std::shared_ptr<stats::TrafficHistory> history_ = std::make_shared<stats::TrafficHistory>();
};

TEST_F(DashboardHistory, ServesTheHistoryAsItStands) {
    history_->record({100, 1'765'022'430, 1'000, 4});
    history_->record({101, 1'765'022'431, 1'040, 5});
    history_->record({103, 1'765'022'433, 1'100, 5});
    const HttpReply r = get("/api/history");
    EXPECT_EQ(r.status, 200);
    // The expected pps values agree with differences in the third field: 1040 - 1000 gives 40, and
    // 1100 - 1040 spread over the gap from 431 to 433 gives 30 twice.
    EXPECT_EQ(body_of(r), nlohmann::json::parse(
                              R"({"last":1765022433,"minute_offset":33,"pps":[40,30,30],"blocks_per_minute":[1]})"));
    // The body is exactly history_->json(), with no re-encoding in between.
    EXPECT_EQ(r.body, history_->json());
    history_->record({104, 1'765'022'434, 1'101, 5});
    // A record made after the first reply shows up in the next one, so the history is read on each
    // request.
    EXPECT_EQ(body_of(get("/api/history"))["pps"], nlohmann::json::parse("[40,30,30,1]"));
    EXPECT_TRUE(fixture_.recorded().empty()) << "a read ran a command";
}

// The io_context never runs, so only the return values and the log lines are checked. The host
// "localhost" is a name rather than an address, so it falls back to 127.0.0.1.
TEST(DashboardStart, ReportsWhyItDoesNotServe) {
    test::LogCapture log;
    net::io_context io;
    auto ctx = std::make_shared<control::ControlContext>();

    config::DashboardConfig off;
    off.enabled = false;
    EXPECT_FALSE(start_dashboard(off, ctx, kToken, io.get_executor()));
    EXPECT_THAT(log.take(), HasSubstr("Dashboard disabled in config — skipping"));

    config::DashboardConfig named;
    named.host = "localhost";
    named.port = 0;
    const auto fallback = start_dashboard(named, ctx, kToken, io.get_executor());
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->endpoint.address().to_string(), "127.0.0.1");
    EXPECT_EQ(fallback->address, fmt::format("http://127.0.0.1:{}", fallback->endpoint.port()));
    std::string text = log.take();
    EXPECT_THAT(text, HasSubstr("Invalid dashboard.host — falling back to 127.0.0.1"));
    EXPECT_THAT(text, HasSubstr("localhost"));
    EXPECT_THAT(text, HasSubstr("Dashboard server listening"));

    config::DashboardConfig any;
    any.host = "0.0.0.0";
    any.port = 0;
    const auto wide = start_dashboard(any, ctx, kToken, io.get_executor());
    ASSERT_TRUE(wide);
    EXPECT_THAT(log.take(), HasSubstr("Dashboard bound to 0.0.0.0 — reachable from ALL network interfaces."));

    // The port the fallback holds is taken.
    config::DashboardConfig taken;
    taken.port = fallback->endpoint.port();
    EXPECT_FALSE(start_dashboard(taken, ctx, kToken, io.get_executor()));
    text = log.take();
    EXPECT_THAT(text, HasSubstr("Dashboard failed to bind — running without dashboard"));
    EXPECT_THAT(text, HasSubstr(fmt::format("127.0.0.1:{}", taken.port)));
}

// A raw keep-alive client of the dashboard on 127.0.0.1.
class RawClient {
public:
    // If connect fails the descriptor is reset, so operator bool reports false, which the tests
    // check with ASSERT_TRUE.
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            fd_.reset();
        }
    }
    // Loops because send may write only part of the buffer. MSG_NOSIGNAL makes a write to a closed
    // peer return an error instead of raising SIGPIPE.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // The status of the next whole reply; 0 when none came within `limit`.
    int reply(std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // A reply is complete once its head and Content-Length bytes of body are buffered.
            // Only that much is erased, so the bytes of any later reply stay for the next call.
            const auto head_end = buffered_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const std::string head = buffered_.substr(0, head_end);
                std::size_t length = 0;
                const auto at = head.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", and stoul stops at the CR. The match is
                // case-sensitive, so any other spelling of the header leaves the length at 0.
                if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
                if (buffered_.size() >= head_end + 4 + length) {
                    buffered_.erase(0, head_end + 4 + length);
                    // "HTTP/1.1 " is 9 characters, so the three-digit status starts at offset 9.
                    return std::stoi(head.substr(9, 3));
                }
            }
            // read_some returns false only at end of stream or on error, and then no reply can
            // follow.
            if (!read_some(50ms)) return 0;
        }
        return 0;
    }
    // True once the server has closed the connection within `limit`.
    bool closed(std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // A poll timeout counts as "nothing yet", so only an end of stream or an error counts
            // as closed.
            if (!read_some(50ms)) return true;
        }
        return false;
    }
    // True while the server holds the connection open without sending anything.
    bool held() const {
        pollfd p{fd_.get(), POLLIN, 0};
        // With a zero timeout, poll returns 0 only when no bytes and no hangup are pending; any
        // reply or close makes it nonzero.
        return ::poll(&p, 1, 0) == 0;
    }
    explicit operator bool() const { return static_cast<bool>(fd_); }

private:
    // False at end of stream or on an error; true when bytes came or none yet.
    bool read_some(std::chrono::milliseconds wait) {
        pollfd p{fd_.get(), POLLIN, 0};
        // A poll timeout and a poll error both return true and are treated like an empty read.
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
        char buf[4096];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
        if (n <= 0) return false;
        buffered_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    UniqueFd fd_;
    std::string buffered_;
};

// HTTP/1.1 with no Connection header, so the connection stays open after the reply unless the
// server closes it.
std::string keep_alive_get(const std::string& target, bool with_token) {
    std::string text = "GET " + target + " HTTP/1.1\r\nHost: test\r\n";
    if (with_token) text += std::string("Authorization: Bearer ") + kToken + "\r\n";
    return text + "\r\n";
}

class DashboardConnections : public DashboardServer {
protected:
    // Left empty so that each test starts the server through restart with its own options;
    // TearDown's stop() handles both cases.
    void SetUp() override {}
    void restart(ServerOptions options) {
        work_.emplace(io_.get_executor());
        io_.restart();
        start(options);
    }
    // 20 s limits keep the server's own timers from closing connections during a test unless that
    // test lowers one of them.
    static ServerOptions patient() {
        ServerOptions o;
        o.read_limit = 20s;
        o.idle_limit = 20s;
        return o;
    }
};

// Past the per-address cap a new connection is closed at once when none of that address's
// connections is idle; the slot of one that ends serves the next request.
TEST_F(DashboardConnections, CapsConnectionsPerAddress) {
    ServerOptions o = patient();
    o.max_per_address = 2;
    restart(o);
    // A request begun is no longer idle, and nothing of its may be evicted; until the server
    // has read the start, one of them may still go, so refill and try again.
    std::vector<std::unique_ptr<RawClient>> trickling;
    // Drops any client that the server closed or answered, then tops the set back up to two, each
    // with a request cut off mid-header.
    const auto refill = [&] {
        std::erase_if(trickling, [](const auto& c) { return !c->held(); });
        while (trickling.size() < 2) {
            trickling.push_back(std::make_unique<RawClient>(port()));
            if (!trickling.back()->send("GET /metrics HTTP/1.1\r\nHost: te")) return false;
        }
        return true;
    };
    EXPECT_TRUE(test::poll_until(
        [&] {
            if (!refill()) return false;
            RawClient extra(port());
            // The extra client must be closed while both cut-off requests stay open: the cap
            // refuses a third connection and evicts neither busy one.
            return extra.closed(1s) && trickling[0]->held() && trickling[1]->held();
        },
        10s));
    // Closing one cut-off client frees a slot under the cap of 2; get is retried until the server
    // has noticed the close and serves it.
    trickling.pop_back();
    EXPECT_TRUE(test::poll_until([&] { return get("/api/stats").status == 200; }, 10s));
}

// A request without the token gets its 401 and the connection closes; one with the token
// keeps its connection.
TEST_F(DashboardConnections, ClosesTheConnectionAfterA401) {
    restart(patient());
    RawClient refused(port());
    ASSERT_TRUE(refused.send(keep_alive_get("/api/stats", false)));
    EXPECT_EQ(refused.reply(), 401);
    EXPECT_TRUE(refused.closed());

    RawClient served(port());
    ASSERT_TRUE(served.send(keep_alive_get("/api/stats", true)));
    EXPECT_EQ(served.reply(), 200);
    ASSERT_TRUE(served.send(keep_alive_get("/api/stats", true)));
    EXPECT_EQ(served.reply(), 200);
    EXPECT_TRUE(served.held());
}

// A kept-alive connection that sends no next request is closed after the idle limit, long
// before the read limit.
TEST_F(DashboardConnections, ClosesAnIdleKeepAliveConnection) {
    ServerOptions o = patient();
    o.idle_limit = 200ms;
    restart(o);
    RawClient client(port());
    ASSERT_TRUE(client.send(keep_alive_get("/api/stats", true)));
    // After its reply the connection sits idle and is closed by the 200 ms idle limit, long before
    // the 20 s read limit.
    EXPECT_EQ(client.reply(), 200);
    EXPECT_TRUE(client.closed(5s));
    // A connection that never sends is idle from its accept and is closed by the same limit.
    RawClient silent(port());
    ASSERT_TRUE(silent);
    EXPECT_TRUE(silent.closed(5s));
}

// When full, the connection idle longest makes room, under either cap, and the new
// client's request is served.
TEST_F(DashboardConnections, OldestIdleConnectionMakesRoom) {
    const struct {
        const char* name;
        std::size_t per_address;
        std::size_t total;
    } cases[] = {{"per_address", 2, 100}, {"total", 100, 2}};
    // Each case fills one cap with two connections from the same address and then opens a third.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions o = patient();
        o.max_per_address = c.per_address;
        o.max_connections = c.total;
        restart(o);
        // Idle from its accept, before the other was.
        RawClient oldest(port());
        ASSERT_TRUE(oldest);
        RawClient younger(port());
        ASSERT_TRUE(younger.send(keep_alive_get("/api/stats", true)));
        ASSERT_EQ(younger.reply(), 200);

        RawClient newcomer(port());
        ASSERT_TRUE(newcomer.send(keep_alive_get("/api/stats", true)));
        EXPECT_EQ(newcomer.reply(), 200);
        // The newcomer is served by evicting the connection idle longest, the one idle since its
        // accept; the younger one, idle only since its reply, stays.
        EXPECT_TRUE(oldest.closed());
        EXPECT_TRUE(younger.held());
        // Stopped here so that the next case's restart begins from a stopped io_ with its threads
        // joined.
        stop();
    }
}

// The dashboard's shipped cap and idle limit equal the httpd::Limits defaults.
TEST(DashboardStart, ShippedConnectionCapsAndIdleLimit) {
    const ServerOptions o;
    EXPECT_EQ(o.max_per_address, 16U);
    EXPECT_EQ(o.idle_limit, 5s);
    const httpd::Limits l;
    EXPECT_EQ(l.max_per_address, 16U);
    EXPECT_EQ(l.idle_limit, 5s);
}

}  // namespace
}  // namespace tarvo::dashboard

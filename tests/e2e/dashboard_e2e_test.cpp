/*
 * End-to-end tests of the daemon's dashboard. Each test starts a daemon from the loopback
 * configuration with the dashboard enabled on a free TCP port and waits for its startup banner. It
 * then reads the session token from the token file under the layout's root and talks HTTP to the
 * server on 127.0.0.1. RunningDashboard holds the port, layout, process and token, and
 * await_banner must run before get, since get sends the token that await_banner reads. Each test
 * that reaches its end sends SIGINT and expects a clean exit.
 */
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "e2e/daemon.h"
#include "support/http_client.h"
#include "support/poll.h"
#include "support/tcp_flood.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The loopback configuration with the dashboard on `host`:`port`.
std::string dashboard_config(const std::string& host, std::uint16_t port) {
    // kLoopbackConfig must contain this exact line, since replacing at std::string::npos throws
    // std::out_of_range.
    std::string config = kLoopbackConfig;
    const std::string off = "dashboard: {enabled: false}\n";
    config.replace(config.find(off), off.size(),
                   fmt::format("dashboard: {{enabled: true, host: \"{}\", port: {}}}\n", host, port));
    return config;
}

// What the daemon's /run/tarvo/dashboard.token is in the layout: /var/run, which the
// layout stands in for, is the machine's /run.
std::filesystem::path token_file(const DaemonLayout& layout) {
    return layout.root() / "var/run/tarvo/dashboard.token";
}

// Concatenates the bytes of every regular file under dir, subdirectories included, so one
// substring check covers every log at once.
std::string everything_under(const std::filesystem::path& dir) {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

struct RunningDashboard {
    // Members initialise in declaration order (port, layout, daemon), which this chain relies on:
    // the layout needs the port and the daemon needs the layout, so the fields must not be
    // reordered.
    RunningDashboard(const std::string& host)
        : port(free_tcp_port()), layout(dashboard_config(host, port)), daemon(layout.start()) {}
    // Waits for the banner and reads the token from the daemon's token file.
    void await_banner() {
        // A fatal assertion here returns only from await_banner, so the token stays empty and the
        // calling test carries on with it.
        ASSERT_TRUE(daemon->wait_for_output("Signal handlers installed", 30s)) << daemon->out();
        token = read_file(token_file(layout));
        // The file must hold exactly 64 lowercase hex digits and a newline; pop_back drops the
        // newline so the token fits in a header.
        ASSERT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}\n"))) << token;
        token.pop_back();
    }
    // Passing with_token as false sends no Authorization header, which is how the public page and
    // the 401 cases are reached.
    HttpReply get(const std::string& target, bool with_token = true) const {
        std::vector<std::pair<std::string, std::string>> headers;
        if (with_token) headers.emplace_back("Authorization", "Bearer " + token);
        return http_exchange("127.0.0.1", port, http_request_text("GET", target, headers));
    }

    std::uint16_t port;
    DaemonLayout layout;
    std::unique_ptr<Process> daemon;
    std::string token;
};

TEST(DashboardE2E, TheBannerTokenOpensTheApiOfTheRunningDaemon) {
    if (!is_root()) GTEST_SKIP() << "needs root for capture";
    RunningDashboard d("0.0.0.0");
    ASSERT_NE(d.port, 0);
    d.await_banner();
    const std::string out = d.daemon->out();
    EXPECT_THAT(out, HasSubstr("Dashboard bound to 0.0.0.0 — reachable from ALL network interfaces."));
    EXPECT_THAT(out, HasSubstr(fmt::format("Dashboard server listening, addr: \"0.0.0.0:{}\"", d.port)));
    EXPECT_THAT(out, HasSubstr(fmt::format("http://0.0.0.0:{}", d.port)));

    const HttpReply page = d.get("/", false);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("<html"));
    EXPECT_EQ(page.header("access-control-allow-origin"), fmt::format("http://127.0.0.1:{}", d.port));

    EXPECT_EQ(d.get("/api/status", false).status, 401);
    const HttpReply status = d.get("/api/status");
    ASSERT_EQ(status.status, 200);
    const auto s = nlohmann::json::parse(status.body, nullptr, false);
    EXPECT_EQ(s["success"], true) << status.body;

    const HttpReply block = http_exchange(
        "127.0.0.1", d.port,
        http_request_text("POST", "/api/block",
                          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + d.token}},
                          R"({"ip":"192.0.2.50","duration_secs":30})"));
    ASSERT_EQ(block.status, 200);
    EXPECT_EQ(nlohmann::json::parse(block.body, nullptr, false)["success"], true) << block.body;
    const HttpReply rules = d.get("/api/rules");
    EXPECT_EQ(rules.status, 200);
    const HttpReply stats = d.get("/api/stats");
    ASSERT_EQ(stats.status, 200);
    EXPECT_TRUE(nlohmann::json::parse(stats.body, nullptr, false).contains("packet_count")) << stats.body;

    // What the daemon's own server answers besides: tokens that are not the session's, the
    // preflight, an oversized body, and the read budget spent while writes go on.
    std::vector<HttpReply> replies = {page, status, block, stats};
    std::string wrong = d.token;
    // Changes only the last hex digit, '0' to '1' and anything else to '0', so the wrong token has
    // the right length and differs by one character.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    // A lowercase "bearer" scheme with the right token must be refused just like a wrong token.
    for (const std::string& authorization : {"bearer " + d.token, "Bearer " + wrong}) {
        SCOPED_TRACE(authorization);
        replies.push_back(http_exchange(
            "127.0.0.1", d.port,
            http_request_text("GET", "/api/status", {{"Authorization", authorization}})));
        EXPECT_EQ(replies.back().status, 401);
    }
    // The preflight carries no token and still gets 204.
    replies.push_back(http_exchange("127.0.0.1", d.port, http_request_text("OPTIONS", "/api/block")));
    EXPECT_EQ(replies.back().status, 204);
    replies.push_back(http_exchange(
        "127.0.0.1", d.port,
        http_request_text("POST", "/api/block",
                          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + d.token}},
                          std::string(70 * 1024, ' '))));
    EXPECT_EQ(replies.back().status, 413);
    // Requests answered 401 or sent without a token are not counted; only authenticated reads
    // spend this budget.
    int reads = 3;  // status, rules and stats above
    while (reads < 200 && d.get("/api/stats").status == 200) ++reads;
    // The loop stops at the first non-200 without counting it, so 3 earlier reads plus 117
    // successes make 120; the cap of 200 ends the loop if no limit applies.
    EXPECT_EQ(reads, 120);
    replies.push_back(d.get("/api/stats"));
    EXPECT_EQ(replies.back().status, 429);
    replies.push_back(http_exchange(
        "127.0.0.1", d.port,
        http_request_text("POST", "/api/unblock",
                          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + d.token}},
                          R"({"ip":"192.0.2.50"})")));
    EXPECT_EQ(replies.back().status, 200) << "writes keep their own budget";
    // Every collected reply, including the 401, 204, 413 and 429 answers, must carry the same
    // security headers.
    for (const HttpReply& r : replies) {
        SCOPED_TRACE(r.status);
        EXPECT_EQ(r.header("x-frame-options"), "DENY");
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
        EXPECT_THAT(r.header("content-security-policy"), HasSubstr("frame-ancestors 'none'"));
        EXPECT_EQ(r.header("access-control-allow-origin"), fmt::format("http://127.0.0.1:{}", d.port));
    }

    d.daemon->send(SIGINT);
    EXPECT_EQ(d.daemon->wait_exit(30s), 0) << d.daemon->out();
    // The token is for the operator's eyes: no log file holds it.
    EXPECT_THAT(everything_under(d.layout.log_dir()), Not(HasSubstr(d.token)));
}

// Standard output that is no terminal (here a file, under a service manager the journal)
// never carries the token, not even its first characters: it lives in a root-only file,
// which `tarvo-cli dashboard-token` reads, until the daemon stops.
TEST(DashboardE2E, TheTokenStaysOutOfStandardOutput) {
    if (!is_root()) GTEST_SKIP() << "needs root for capture";
    RunningDashboard d("127.0.0.1");
    ASSERT_NE(d.port, 0);
    d.await_banner();
    EXPECT_EQ(d.get("/api/stats").status, 200);
    const std::string out = d.daemon->out();
    // Checking the first eight characters also rules out the whole token and any prefix of at
    // least that length.
    EXPECT_THAT(out, Not(HasSubstr(d.token.substr(0, 8))));
    EXPECT_THAT(d.daemon->err(), Not(HasSubstr(d.token.substr(0, 8))));
    EXPECT_THAT(out, HasSubstr("[*] Session token: in /run/tarvo/dashboard.token"));
    struct stat st {};
    ASSERT_EQ(::stat(token_file(d.layout).c_str(), &st), 0);
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits, so extra bits fail the
    // check too.
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(st.st_uid, 0U);
    ASSERT_EQ(::stat(token_file(d.layout).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);

    auto options = plain_child({TARVO_CLI_BINARY, "dashboard-token"}, d.layout.root() / "cli");
    // TARVO_TOKEN_FILE points the CLI at the layout's token file rather than the machine's /run.
    options.env = environment_with({"TARVO_TOKEN_FILE=" + token_file(d.layout).string()});
    Process cli(std::move(options));
    EXPECT_EQ(cli.wait_exit(20s), std::optional<int>(0)) << cli.err();
    EXPECT_EQ(cli.out(), d.token + "\n");

    d.daemon->send(SIGINT);
    EXPECT_EQ(d.daemon->wait_exit(30s), 0) << d.daemon->out();
    // The token file only exists while the daemon runs; an orderly shutdown removes it.
    EXPECT_FALSE(std::filesystem::exists(token_file(d.layout)));
}

// The page's browser suite against the running daemon. Run by its own CTest entry, which
// installs the browser driver first and passes NODE_PATH.
TEST(DashboardE2E, ThePageInABrowserAgainstTheDaemon) {
    if (!is_root()) GTEST_SKIP() << "needs root for capture";
    const char* node_path = std::getenv("NODE_PATH");  // NOLINT(concurrency-mt-unsafe): one thread
    // Without NODE_PATH the browser suite's modules cannot be found, so the test is skipped rather
    // than failed.
    if (node_path == nullptr) GTEST_SKIP() << "run through CTest, which sets NODE_PATH";
    RunningDashboard d("127.0.0.1");
    ASSERT_NE(d.port, 0);
    d.await_banner();

    auto options = plain_child({TARVO_NODE, "--test", "--test-reporter=tap",
                                TARVO_REPO_DIR "/tests/web/dashboard.test.js"},
                               d.layout.root() / "node");
    options.env = environment_with({fmt::format("TARVO_DASHBOARD_URL=http://127.0.0.1:{}", d.port),
                                    "TARVO_DASHBOARD_TOKEN=" + d.token});
    Process node(std::move(options));
    // The whole browser suite gets 240 seconds to finish.
    const auto rc = node.wait_exit(240s);
    EXPECT_EQ(rc, 0) << node.out() << node.err();
    // Run, not skipped: a skipped case's line ends in "# SKIP".
    for (const char* name : {"block and unblock against the daemon",
                             "the unblock button posts the address with the token and the row goes",
                             "the daemon samples the hour's history and counts its kernel blocks"}) {
        // TAP prints "ok N - name", and a skipped case appends " # SKIP", so requiring the newline
        // right after the name rejects skipped cases.
        EXPECT_THAT(node.out(), HasSubstr(fmt::format("- {}\n", name)));
    }
    EXPECT_THAT(node.out(), Not(HasSubstr("not ok")));

    d.daemon->send(SIGINT);
    EXPECT_EQ(d.daemon->wait_exit(30s), 0) << d.daemon->out();
}

// Regression: token-less keep-alive connections from one client filled every slot of the
// server and held them, so the operator's requests with the valid token were refused.
TEST(DashboardE2E, TokenlessClientsCannotCrowdOutTheOperator) {
    if (!is_root()) GTEST_SKIP() << "needs root for capture";
    RunningDashboard d("127.0.0.1");
    d.await_banner();
    const TcpFlood flood("127.0.0.2", d.port, 300,
                         "GET /api/stats HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
    // Over 256 open connections means the flood is big enough to exhaust a 256-slot server.
    ASSERT_GT(flood.established(), 256U) << "the flood did not reach the old connection cap";
    int served = 0;
    // The && short-circuits, so served only counts replies of 200; the poll needs three such
    // replies within 3 seconds while the flood still holds its connections.
    EXPECT_TRUE(poll_until([&] { return d.get("/api/status").status == 200 && ++served == 3; }, 3s))
        << "the operator's requests were refused while the flood held its connections";
    d.daemon->send(SIGINT);
    EXPECT_EQ(d.daemon->wait_exit(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace tarvo::test

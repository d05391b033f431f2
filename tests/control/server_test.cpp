#include "control/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/fixture.h"
#include "logger/line_limiter.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "util/fd_budget.h"
#include "util/unique_fd.h"

namespace tarvo::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

constexpr std::uint32_t kNobody = 65534;

sockaddr_un address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    return addr;
}

// A client socket already connected to `path`; empty when nobody listens.
UniqueFd connect_to(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = address(path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return {};
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Reply {
    std::string text;
    bool closed = false;  // a clean end of stream seen
};

// Reads until end of stream, or until `limit` passes without it.
Reply read_reply(int fd, std::chrono::milliseconds limit = 15s) {
    Reply r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) {
            r.closed = n == 0;  // not a reset
            break;
        }
        r.text.append(buf, static_cast<std::size_t>(n));
    }
    return r;
}

// One exchange: the request in the given pieces, then a half-close unless `keep_open`.
Reply talk(const fs::path& path, const std::vector<std::string>& pieces, bool keep_open = false) {
    UniqueFd fd = connect_to(path);
    if (!fd) return {};
    for (const auto& piece : pieces) {
        if (!send_all(fd.get(), piece)) break;
    }
    if (!keep_open) ::shutdown(fd.get(), SHUT_WR);
    return read_reply(fd.get());
}

Reply talk(const fs::path& path, const std::string& request) {
    return talk(path, std::vector<std::string>{request});
}

// The server on its own io_context and thread, with a blocking pool for the handlers.
class Server {
public:
    Server(test::Fixture& f, ServerOptions options) : path_(options.path) {
        f.ctx->blocking = pool_.get_executor();
        net::co_spawn(io_, run_control_server(f.ctx, std::move(options)), net::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Server() {
        io_.stop();
        thread_.join();
        pool_.join();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::thread::id io_thread() const { return thread_.get_id(); }
    // True once any user can connect: the mode is set just after the socket listens.
    bool ready() const {
        return test::poll_until(
            [this] {
                struct stat st {};
                return ::stat(path_.c_str(), &st) == 0 && (st.st_mode & 07777) == 0666 &&
                       static_cast<bool>(connect_to(path_));
            },
            10s);
    }

private:
    fs::path path_;
    net::io_context io_;
    net::thread_pool pool_{2};
    std::thread thread_;
};

ServerOptions options_in(const test::TempDir& dir) {
    ServerOptions o;
    o.path = dir / "tarvo.sock";
    o.io_limit = 300ms;
    // Every warning shows: the cases below count them. The shipped limiter has its own test.
    o.warnings = std::make_shared<logger::LineLimiter>(0s);
    return o;
}

nlohmann::ordered_json parsed(const Reply& r) {
    return nlohmann::ordered_json::parse(r.text, nullptr, false);
}

// The daemon serves with the default options: a client that holds its request (or its
// reply) back is cut off after 10 s, which no shorter test setting shows.
TEST(ControlServer, ShippedIoLimitIsTenSeconds) {
    EXPECT_EQ(ServerOptions{}.io_limit, 10s);
}

TEST(ControlServer, AnswersOneRequestPerConnection) {
    test::Fixture f;
    test::LogCapture log;
    const auto options = options_in(f.dir);
    Server server(f, options);
    ASSERT_TRUE(server.ready());  // mode 0666 included

    const std::string pad(1024 * 1024 - std::string(R"({"cmd":"status","pad":""})").size(), 'x');
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        bool keep_open;
        bool success;
        std::string message;  // the reply's message starts with this
    } cases[] = {
        {"half_close", {R"({"cmd": "status"})"}, false, true, "TARVO running — up 01h 02m 05s"},
        {"trailing_line_feed", {"{\"cmd\":\"status\"}\n"}, false, true, "TARVO running"},
        {"two_objects",
         {R"({"cmd":"status"}{"cmd":"status"})"},
         false,
         false,
         "Invalid command JSON: parse error at line 1, column 17"},
        {"empty", {}, false, false, "Invalid command JSON: "},
        {"field_twice",
         {R"({"cmd":"block_ip","ip":"192.0.2.1","ip":"192.0.2.2"})"},
         false,
         false,
         "Invalid command JSON: duplicate field `ip`\nExpected: "},
        {"bad_ip",
         {R"({"cmd":"block_ip","ip":"192.0.2.256"})"},
         false,
         false,
         "Invalid command JSON: invalid IP address syntax"},
        {"exactly_1_MiB",
         {R"({"cmd":"status","pad":")" + pad + "\"}"},
         false,
         true,
         "TARVO running"},
        {"1_MiB_and_1",
         {R"({"cmd":"status","pad":")" + pad + "x\"}"},
         false,
         false,
         "Invalid command JSON: request longer than 1048576 bytes"},
        // The client is still sending when the reply is written; it must get it all the same.
        {"1_MiB_and_1000",
         {R"({"cmd":"status","pad":")" + pad + std::string(1000, 'x') + "\"}"},
         false,
         false,
         "Invalid command JSON: request longer than 1048576 bytes"},
        {"never_closes",
         {R"({"cmd":"status"})"},
         true,
         false,
         "Invalid command JSON: request not complete within 300 ms"},
        {"invalid_utf8_replaced",
         {"{\"cmd\":\"st\xff\"}"},
         false,
         false,
         "Invalid command JSON: unknown variant `st\xEF\xBF\xBD`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = talk(options.path, c.pieces, c.keep_open);
        EXPECT_TRUE(r.closed);
        const auto reply = parsed(r);
        ASSERT_TRUE(reply.is_object()) << r.text;
        EXPECT_EQ(reply.begin().key(), "success");
        EXPECT_EQ(reply["success"], c.success);
        EXPECT_THAT(reply["message"].get<std::string>(), StartsWith(c.message));
        EXPECT_EQ(reply.contains("data"), c.success) << r.text;
        EXPECT_FALSE(reply.contains("live_stats"));
    }
    EXPECT_THAT(log.text(), HasSubstr("Malformed control command"));
    EXPECT_THAT(log.text(), HasSubstr("… (1048577 bytes)"));  // the raw text is cut in the log
    EXPECT_TRUE(f.recorded().empty());                        // no request reached nft
}

// A megabyte of junk makes no megabyte of log: both the raw text and the parser's message,
// which quotes the bad literal, are cut.
TEST(ControlServer, MalformedRequestLogsABoundedLine) {
    test::Fixture f;
    test::LogCapture log;
    const auto options = options_in(f.dir);
    Server server(f, options);
    ASSERT_TRUE(server.ready());

    const std::string prefix = R"({"cmd":"status","x":)";
    const std::string request = prefix + std::string(1024 * 1024 - prefix.size() - 1, '9') + "}";
    for (int i = 0; i < 3; ++i) {
        const Reply r = talk(options.path, {request}, false);
        ASSERT_THAT(r.text, HasSubstr("Invalid command JSON")) << r.text.substr(0, 200);
    }
    std::size_t lines = 0;
    for (const auto& e : log.file_events()) {
        const auto& fields = e["fields"];
        if (fields["message"] != "Malformed control command" ||
            !fields["raw"].get<std::string>().starts_with(prefix)) {
            continue;  // the server's readiness probe sends an empty request
        }
        ++lines;
        EXPECT_LT(e.dump().size(), 2560U) << e.dump().substr(0, 400);
        EXPECT_THAT(fields["error"].get<std::string>(), HasSubstr("bytes)"));
        EXPECT_THAT(fields["raw"].get<std::string>(), HasSubstr("… (1048576 bytes)"));
    }
    EXPECT_EQ(lines, 3U);
}

// The reply is the handler's Response, byte for byte in its documented layout.
TEST(ControlServer, ReplyLayoutIsExact) {
    test::Fixture f;
    const auto options = options_in(f.dir);
    Server server(f, options);
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(talk(options.path, R"({"cmd":"unblock_ip","ip":"192.0.2.77"})").text,
              "{\n"
              "  \"success\": false,\n"
              "  \"message\": \"192.0.2.77 not in block list\",\n"
              "  \"timestamp\": \"2025-12-06T05:46:40.000000Z\"\n"
              "}");
    EXPECT_EQ(talk(options.path, R"({"cmd":"block_ip","ip":"192.0.2.77"})").text,
              "{\n"
              "  \"success\": true,\n"
              "  \"message\": \"192.0.2.77 blocked (rule: tarvo-192.0.2.77-1765000000)\",\n"
              "  \"data\": {\n"
              "    \"ip\": \"192.0.2.77\",\n"
              "    \"rule_id\": \"tarvo-192.0.2.77-1765000000\"\n"
              "  },\n"
              "  \"timestamp\": \"2025-12-06T05:46:40.000000Z\"\n"
              "}");
    const auto stats = parsed(talk(options.path, R"({"cmd":"stats"})"));
    ASSERT_TRUE(stats.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : stats.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "message", "live_stats", "timestamp"}));
    EXPECT_EQ(stats["live_stats"]["packet_count"], 42);
}

// nft runs on the blocking pool: an async worker held by it would stall every other task.
TEST(ControlServer, NftRunsOffTheAsyncWorker) {
    test::Fixture f;
    const auto options = options_in(f.dir);
    Server server(f, options);
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(parsed(talk(options.path, R"({"cmd":"block_ip","ip":"192.0.2.1"})"))["success"],
              true);
    EXPECT_EQ(parsed(talk(options.path, R"({"cmd":"unblock_ip","ip":"192.0.2.1"})"))["success"],
              true);
    const auto threads = f.nft_threads();
    ASSERT_EQ(threads.size(), 2U);
    for (const auto id : threads) EXPECT_NE(id, server.io_thread());
}

// A request may arrive in pieces; where it is cut must not matter.
TEST(ControlServer, RequestSplitAnywhereIsTheSameRequest) {
    test::Fixture f;
    const auto options = options_in(f.dir);
    Server server(f, options);
    ASSERT_TRUE(server.ready());
    const std::string request = R"({"cmd": "get_rules"})";
    for (std::size_t at = 0; at <= request.size(); ++at) {
        SCOPED_TRACE(at);
        const auto reply = parsed(talk(options.path, {request.substr(0, at), request.substr(at)}));
        EXPECT_EQ(reply["message"], "2 policy rules");
    }
}

// A client that neither sends nor closes holds only its own connection.
TEST(ControlServer, IdleClientDoesNotHoldOthersUp) {
    test::Fixture f;
    const auto options = options_in(f.dir);
    Server server(f, options);
    ASSERT_TRUE(server.ready());
    UniqueFd idle = connect_to(options.path);
    ASSERT_TRUE(idle);
    EXPECT_EQ(parsed(talk(options.path, R"({"cmd":"status"})"))["success"], true);
    const Reply dropped = read_reply(idle.get());
    EXPECT_TRUE(dropped.closed);
    EXPECT_THAT(dropped.text, HasSubstr("request not complete within 300 ms"));
}

// State-changing commands need root or the daemon's own user; anyone may read.
TEST(ControlServer, PeerCredentialsGateStateChanges) {
    // CI runs the unit tests as root: a skip there means this gate went unchecked.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user (CI runs as root: a skip "
                        "there is a fault of the CI setup)";
    }
    const std::vector<std::string> requests = {
        R"({"cmd":"status"})",
        R"({"cmd":"stats"})",
        R"({"cmd":"logs"})",
        R"({"cmd":"list_blocked"})",
        R"({"cmd":"list_blocked_processes"})",
        R"({"cmd":"get_rules"})",
        R"({"cmd":"block_ip","ip":"192.0.2.9"})",
        R"({"cmd":"unblock_ip","ip":"192.0.2.9"})",
        R"({"cmd":"block_pid","pid":100})",
        R"({"cmd":"reload_config"})",
        R"({"cmd":"shutdown"})",
    };
    const std::size_t read_only = 6;
    const struct {
        const char* name;
        uid_t owner;
        bool allowed;
    } cases[] = {{"root_daemon", 0, false}, {"daemon_of_that_user", kNobody, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Fixture f;
        test::LogCapture log;
        ASSERT_EQ(::chmod(f.dir.path().c_str(), 0755), 0);
        auto options = options_in(f.dir);
        options.owner = c.owner;
        Server server(f, options);
        ASSERT_TRUE(server.ready());

        // The child switches user and writes each reply, NUL-terminated, into the pipe.
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        UniqueFd from_child(fds[0]);
        UniqueFd to_parent(fds[1]);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
            for (const auto& request : requests) {
                const Reply r = talk(options.path, request);
                if (!write_all(to_parent.get(), r.text) ||
                    !write_all(to_parent.get(), std::string(1, '\0'))) {
                    ::_exit(3);
                }
            }
            ::_exit(0);
        }
        to_parent.reset();
        const Reply all = read_reply(from_child.get(), 30s);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        std::vector<std::string> replies;
        std::size_t from = 0;
        for (auto nul = all.text.find('\0'); nul != std::string::npos;
             nul = all.text.find('\0', from)) {
            replies.push_back(all.text.substr(from, nul - from));
            from = nul + 1;
        }
        ASSERT_EQ(replies.size(), requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            SCOPED_TRACE(requests[i]);
            const auto reply = nlohmann::json::parse(replies[i], nullptr, false);
            ASSERT_TRUE(reply.is_object()) << replies[i];
            const bool refused = i >= read_only && !c.allowed;
            EXPECT_EQ(reply["message"] == "Permission denied: this command needs root", refused)
                << replies[i];
            if (refused) {
                EXPECT_EQ(reply["success"], false);
                EXPECT_FALSE(reply.contains("data"));
            }
            if (i < read_only) {
                EXPECT_EQ(reply["success"], true) << replies[i];
            }
        }
        EXPECT_EQ(f.ctx->run_flag->load(), !c.allowed);
        EXPECT_EQ(f.recorded().empty(), !c.allowed);
        EXPECT_EQ(f.ctx->process_blocker->list_pid_blocks().empty(), !c.allowed);
        const std::string text = log.text();
        if (!c.allowed) {
            EXPECT_EQ(test::count_of(text, "Control command refused: it needs root"), 5U) << text;
            EXPECT_THAT(text, HasSubstr("uid: 65534"));
            EXPECT_THAT(text, HasSubstr("pid: " + std::to_string(child)));
        } else {
            EXPECT_THAT(text, testing::Not(HasSubstr("Control command refused")));
        }
    }
}

// A second server must not take the socket of one that answers; a dead one's file goes.
TEST(ControlServer, RefusesALiveSocketAndReplacesAStaleOne) {
    test::Fixture f;
    test::LogCapture log;
    const auto options = options_in(f.dir);
    EXPECT_TRUE(ensure_sole_instance(options.path).has_value());  // no file at all

    // A stale socket file: bound, then its listener gone.
    {
        UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        const sockaddr_un addr = address(options.path);
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::listen(stale.get(), 1), 0);
        const auto live = ensure_sole_instance(options.path);
        ASSERT_FALSE(live.has_value());
        EXPECT_EQ(live.error(), "another tarvo is running (control socket " +
                                    options.path.string() + " answers)");
    }
    ASSERT_TRUE(fs::exists(options.path));
    EXPECT_TRUE(ensure_sole_instance(options.path).has_value());

    Server first(f, options);
    ASSERT_TRUE(first.ready());
    struct stat before {};
    ASSERT_EQ(::stat(options.path.c_str(), &before), 0);
    EXPECT_FALSE(ensure_sole_instance(options.path).has_value());
    {
        test::Fixture other;
        Server second(other, options);
        ASSERT_TRUE(test::poll_until(
            [&] { return log.text().find("Failed to bind control socket") != std::string::npos; },
            10s));
    }
    EXPECT_THAT(log.text(),
                HasSubstr("another tarvo is running (control socket " + options.path.string()));
    struct stat after {};
    ASSERT_EQ(::stat(options.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the first one's file, untouched
    EXPECT_EQ(parsed(talk(options.path, R"({"cmd":"status"})"))["success"], true);
}

// Without its directory there is no control socket, said once, and nothing else breaks.
TEST(ControlServer, MissingDirectoryEndsTheTaskWithTheBindError) {
    test::Fixture f;
    test::LogCapture log;
    auto options = options_in(f.dir);
    options.path = f.dir / "missing/tarvo.sock";
    Server server(f, options);
    ASSERT_TRUE(test::poll_until(
        [&] { return log.text().find("Failed to bind control socket") != std::string::npos; },
        10s));
    EXPECT_THAT(log.text(),
                HasSubstr("CLI will be unavailable, error: \"No such file or directory\""));
    EXPECT_FALSE(fs::exists(options.path));
}

// Shutdown removes the socket file this server made, never one that took its place.
TEST(ControlServer, SocketFileRemovesOnlyTheFileItsServerMade) {
    test::Fixture f;
    auto options = options_in(f.dir);
    options.file = std::make_shared<SocketFile>();
    const auto file = options.file;
    Server server(f, options);
    ASSERT_TRUE(server.ready());

    const fs::path aside = f.dir / "ours.sock";
    fs::rename(options.path, aside);
    {
        UniqueFd other(::socket(AF_UNIX, SOCK_STREAM, 0));
        const sockaddr_un addr = address(options.path);
        ASSERT_EQ(::bind(other.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    }
    file->remove();
    EXPECT_TRUE(fs::exists(options.path));  // another's file stays

    fs::rename(aside, options.path);
    file->remove();
    EXPECT_FALSE(fs::exists(options.path));
}

// Out of descriptors, accept fails at once again: the loop pauses between attempts and
// serves the waiting client once descriptors are back.
TEST(ControlServer, FailedAcceptPausesBeforeTheNextAttempt) {
    test::Fixture f;
    test::LogCapture log;
    const auto options = options_in(f.dir);
    Server server(f, options);
    ASSERT_TRUE(server.ready());
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // With only the three standard descriptors allowed, nothing new can be opened, and
    // descriptors the server frees meanwhile (its probe connections) lie above the limit.
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) GTEST_SKIP() << "descriptor " << fd << " is not open";
    }
    rlimit tight = saved;
    tight.rlim_cur = 3;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const sockaddr_un addr = address(options.path);
    const int connected =
        ::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    std::this_thread::sleep_for(500ms);  // the window whose accept attempts are counted
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);

    ASSERT_TRUE(send_all(client.get(), R"({"cmd":"status"})"));
    ::shutdown(client.get(), SHUT_WR);
    const Reply r = read_reply(client.get());
    EXPECT_THAT(r.text, HasSubstr("TARVO running"));
    const std::size_t errors = test::count_of(log.text(), "Control server accept error");
    // One attempt per 100 ms pause in the 500 ms window; without the pause, thousands.
    EXPECT_GE(errors, 1U);
    EXPECT_LE(errors, 7U);
}

// True when the server has closed `fd` without a word within `limit`.
bool dropped_silently(int fd, std::chrono::milliseconds limit = 5s) {
    const Reply r = read_reply(fd, limit);
    return r.closed && r.text.empty();
}

// True while the server holds `fd` open and has sent nothing on it.
bool held_open(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

ServerOptions holding_options(const test::TempDir& dir) {
    ServerOptions o = options_in(dir);
    o.io_limit = 20s;
    o.start_limit = 20s;
    return o;
}

// One user cannot take the whole socket: past its cap its connections close at accept,
// while root, which has no cap of its own, still gets in and is answered.
TEST(ControlServer, CapsConnectionsPerUserButNotRoot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user (CI runs as root: a skip "
                        "there is a fault of the CI setup)";
    }
    test::Fixture f;
    ASSERT_EQ(::chmod(f.dir.path().c_str(), 0755), 0);
    auto options = holding_options(f.dir);
    options.max_per_uid = 2;
    Server server(f, options);
    ASSERT_TRUE(server.ready());

    // The child, as nobody, opens one connection past the cap, reports what it saw, and
    // holds its connections until the parent closes `hold`.
    int report[2];
    int hold[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    UniqueFd from_child(report[0]);
    UniqueFd to_parent(report[1]);
    UniqueFd held_by_child(hold[0]);
    UniqueFd release_child(hold[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        release_child.reset();
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        std::vector<UniqueFd> fds;
        for (int i = 0; i < 3; ++i) fds.push_back(connect_to(options.path));
        std::string seen;
        for (const auto& fd : fds) seen += !fd ? 'x' : dropped_silently(fd.get(), 0ms) ? 'c' : 'o';
        // The third is closed at accept; the accept loop took the first two before it.
        if (seen[2] == 'o') seen[2] = dropped_silently(fds[2].get()) ? 'c' : 'o';
        for (std::size_t i = 0; i < 2; ++i) seen[i] = held_open(fds[i].get()) ? 'o' : 'c';
        if (!write_all(to_parent.get(), seen)) ::_exit(3);
        to_parent.reset();
        char byte = 0;
        (void)::read(held_by_child.get(), &byte, 1);
        ::_exit(0);
    }
    to_parent.reset();
    held_by_child.reset();
    EXPECT_EQ(read_reply(from_child.get(), 15s).text, "ooc");

    // Root holds more connections than a user's cap while nobody's are still held.
    std::vector<UniqueFd> root_held;
    for (int i = 0; i < 4; ++i) root_held.push_back(connect_to(options.path));
    const auto root_status = parsed(talk(options.path, R"({"cmd":"status"})"));
    EXPECT_TRUE(root_status.is_object() && root_status["success"] == true) << root_status;
    for (const auto& fd : root_held) EXPECT_TRUE(held_open(fd.get()));

    release_child.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Past the total cap every connection, root's too, closes at accept until one ends.
TEST(ControlServer, CapsConnectionsInAll) {
    test::Fixture f;
    auto options = holding_options(f.dir);
    options.max_connections = 2;
    Server server(f, options);
    // ready() probes with connections of its own: they end once their server side closes.
    ASSERT_TRUE(server.ready());
    std::vector<UniqueFd> held;
    ASSERT_TRUE(test::poll_until(
        [&] {
            held.clear();
            held.push_back(connect_to(options.path));
            held.push_back(connect_to(options.path));
            UniqueFd probe = connect_to(options.path);
            return dropped_silently(probe.get(), 1s) && held_open(held[0].get()) &&
                   held_open(held[1].get());
        },
        10s));
    EXPECT_EQ(talk(options.path, R"({"cmd":"status"})").text, "");

    held.pop_back();
    EXPECT_TRUE(test::poll_until(
        [&] {
            const auto reply = parsed(talk(options.path, R"({"cmd":"status"})"));
            return reply.is_object() && reply["success"] == true;
        },
        10s));
}

// A client must begin its request within the start limit; once begun, it has the whole
// io limit to finish it.
TEST(ControlServer, RequestMustStartWithinTheStartLimit) {
    test::Fixture f;
    auto options = holding_options(f.dir);
    options.start_limit = 200ms;
    Server server(f, options);
    ASSERT_TRUE(server.ready());

    UniqueFd silent = connect_to(options.path);
    ASSERT_TRUE(silent);
    EXPECT_TRUE(dropped_silently(silent.get(), 5s));

    UniqueFd slow = connect_to(options.path);
    ASSERT_TRUE(send_all(slow.get(), R"({"cmd":)"));
    std::this_thread::sleep_for(500ms);  // the slow client, past the start limit
    ASSERT_TRUE(send_all(slow.get(), R"("status"})"));
    ::shutdown(slow.get(), SHUT_WR);
    EXPECT_EQ(parsed(read_reply(slow.get()))["success"], true);
}

// A connection that would leave fewer than the reserve of descriptors free is closed at
// accept, so that nft and the logs still get theirs.
TEST(ControlServer, KeepsTheDescriptorReserve) {
    test::Fixture f;
    const auto options = holding_options(f.dir);
    Server server(f, options);
    ASSERT_TRUE(server.ready());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Well inside the reserve, still room for the accept itself: the server may yet close
    // the descriptors of ready()'s probes, which are counted here.
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto open = open_fd_count();
    ASSERT_TRUE(open);
    rlimit tight = saved;
    tight.rlim_cur = *open + kFdReserve - 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const sockaddr_un addr = address(options.path);
    const int connected =
        ::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const bool dropped = connected == 0 && dropped_silently(client.get());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(connected, 0);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(parsed(talk(options.path, R"({"cmd":"status"})"))["success"], true);
}

TEST(ControlServer, ShippedCapsAndStartLimit) {
    const ServerOptions o;
    EXPECT_EQ(o.start_limit, 2s);
    EXPECT_EQ(o.max_connections, 128U);
    EXPECT_EQ(o.max_per_uid, 16U);
}

}  // namespace
}  // namespace tarvo::control

// The kernel's socket programs in the running daemon: connections that live for
// milliseconds are attributed, blocked programs are refused from their first connect, the
// daemon works on without the programs, and leaves none behind however it ends.
#include <signal.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "e2e/daemon.h"
#include "support/poll.h"
#include "support/testbed.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr int kHttpPort = 45021;
constexpr int kUdpPort = 45022;
constexpr int kServerPort = 45023;

std::string alert_rules() {
    return fmt::format(
        "- {{id: h, name: HTTP, action: Alert, conditions: {{protocols: [tcp], dst_ports: [{0}]}}}}\n"
        "- {{id: hr, name: HTTP back, action: Alert, conditions: {{protocols: [tcp], src_ports: [{0}]}}}}\n"
        "- {{id: u, name: UDP, action: Alert, conditions: {{protocols: [udp], dst_ports: [{1}]}}}}\n"
        "- {{id: s, name: Served, action: Alert, conditions: {{protocols: [tcp], dst_ports: [{2}]}}}}\n"
        "- {{id: sr, name: Served back, action: Alert, conditions: {{protocols: [tcp], src_ports: [{2}]}}}}\n",
        kHttpPort, kUdpPort, kServerPort);
}

// What the decision lines of one flow (the lines holding `endpoint`) said about the owner.
struct Owners {
    std::size_t lines = 0;
    std::size_t attributed = 0;  // to `name` with one of `pids`
    std::string stray;           // the first other owner seen, for the message
};

Owners owners_in(const std::string& log, const std::string& endpoint, const std::string& name,
                 const std::set<int>& pids) {
    static const std::regex proc(R"(proc=([^( \n]+)(?:\((\d+)\))?)");
    Owners o;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(endpoint + " ") == std::string::npos) continue;
        ++o.lines;
        std::smatch m;
        if (std::regex_search(line, m, proc) && m[1] == name && m[2].matched && pids.contains(std::stoi(m[2]))) {
            ++o.attributed;
        } else if (o.stray.empty()) {
            o.stray = line;
        }
    }
    return o;
}

// A peer with an HTTP server and a UDP sink in the test bed, and a daemon capturing on the
// host's end of it with alert rules that log every packet of the flows under test.
class KernelSocketsE2E : public testing::Test {
protected:
    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "needs root for the test bed, capture and eBPF";
        bed_ = std::make_unique<Testbed>("tvks");
        ASSERT_TRUE(bed_->ok()) << bed_->error();
        layout_ = std::make_unique<DaemonLayout>(config_for(bed_->host_if()), alert_rules());
        http_ = std::make_unique<Process>(plain_child(
            {"/usr/bin/ip", "netns", "exec", bed_->name(), "python3", "-m", "http.server", "--bind", "::",
             std::to_string(kHttpPort)},
            out_ / "http"));
        ASSERT_TRUE(poll_until([&] {
            return bed_->exec(fmt::format("ss -Hltn sport = :{} | grep -q LISTEN", kHttpPort)) == 0;
        }, 10s)) << http_->err();
    }

    // Each start in a layout of its own: a second start in the same one could read the
    // first daemon's output before the second's replaced it.
    void start_daemon(std::vector<std::string> prefix = {}) {
        if (daemon_) layout_ = std::make_unique<DaemonLayout>(config_for(bed_->host_if()), alert_rules());
        daemon_ = layout_->start({}, std::nullopt, {}, std::move(prefix));
        ASSERT_TRUE(daemon_->wait_for_output("Signal handlers installed", 20s)) << daemon_->out();
    }

    std::string alerts() const { return read_file(layout_->log_dir() / "alerts.log"); }

    // Runs `argv` to its end; its PID.
    int run(std::vector<std::string> argv, std::optional<int>* status = nullptr) {
        Process p(plain_child(std::move(argv), out_ / std::to_string(serial_++)));
        const auto s = p.wait_exit(20s);
        if (status != nullptr) *status = s;
        return p.pid();
    }

    // A server of the host named `name` on kServerPort that greets and closes each
    // connection; null when it did not come up.
    std::unique_ptr<Process> host_server(const std::string& name) {
        auto server = std::make_unique<Process>(plain_child(
            {"/usr/bin/python3", "-c",
             fmt::format("import ctypes, socket\nctypes.CDLL(None).prctl(15, b'{}', 0, 0, 0)\n"
                         "l = socket.create_server(('{}', {}))\n"
                         "while True:\n    c, _ = l.accept()\n    c.sendall(b'hello')\n    c.close()\n",
                         name, bed_->host4(), kServerPort)},
            out_ / name));
        const bool up = poll_until([&] {
            return std::system(fmt::format("ss -Hltn sport = :{} | grep -q LISTEN", kServerPort).c_str()) == 0;
        }, 10s);
        return up ? std::move(server) : nullptr;
    }

    std::string curl() const { return "/usr/bin/curl"; }
    std::string url4() const { return fmt::format("http://{}:{}/", bed_->ns4(), kHttpPort); }
    std::string url6() const { return fmt::format("http://[{}]:{}/", bed_->ns6(), kHttpPort); }

    void stop_daemon() {
        daemon_->send(SIGINT);
        EXPECT_EQ(daemon_->wait_exit(20s), std::optional<int>(0)) << daemon_->out();
    }

    int cli(std::vector<std::string> args) {
        std::vector<std::string> argv = {TARVO_CLI_BINARY, "--socket", (layout_->root() / "var/run/tarvo.sock").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::optional<int> status;
        run(std::move(argv), &status);
        return status.value_or(-1);
    }

    TempDir out_;
    std::unique_ptr<Testbed> bed_;
    std::unique_ptr<DaemonLayout> layout_;
    std::unique_ptr<Process> http_;
    std::unique_ptr<Process> daemon_;
    int serial_ = 0;
};

// One request per curl, over IPv4 and IPv6; one datagram per short-lived UDP client that
// never binds; and a server's accepted connections: each packet names its program and PID.
TEST_F(KernelSocketsE2E, ShortLivedConnectionsAreAttributed) {
    start_daemon();
    EXPECT_THAT(daemon_->out(), HasSubstr("Kernel socket attribution enabled"));
    std::set<int> curls;
    for (int i = 0; i < 30; ++i) {
        std::optional<int> status;
        curls.insert(run({curl(), "-s", "-o", "/dev/null", i % 2 == 0 ? url4() : url6()}, &status));
        ASSERT_EQ(status, std::optional<int>(0));
    }
    std::set<int> senders;
    const std::string send_one = fmt::format(
        "import ctypes, socket\nctypes.CDLL(None).prctl(15, b'tvdns', 0, 0, 0)\n"
        "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'q', ('{}', {}))\n",
        bed_->ns4(), kUdpPort);
    for (int i = 0; i < 10; ++i) senders.insert(run({"/usr/bin/python3", "-c", send_one}));

    // A server of the host that started after the daemon, and peers connecting to it.
    auto server = host_server("tvserver");
    ASSERT_NE(server, nullptr);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(bed_->python(fmt::format("import socket\ns = socket.create_connection(('{}', {}))\n"
                                           "s.recv(16)\ns.close()\n",
                                           bed_->host4(), kServerPort)),
                  0);
    }

    const auto settled = [&](const std::string& endpoint, std::size_t at_least) {
        return poll_until([&] { return owners_in(alerts(), endpoint, "", {}).lines >= at_least; }, 10s);
    };
    EXPECT_TRUE(settled(fmt::format("{}:{}", bed_->ns4(), kUdpPort), 10));
    EXPECT_TRUE(settled(fmt::format("{}:{}", bed_->host4(), kServerPort), 5 * 6));
    stop_daemon();
    const std::string log = alerts();

    struct Flow {
        std::string endpoint, name;
        const std::set<int>& pids;
        std::size_t min_lines;
    };
    const std::set<int> server_pid = {server->pid()};
    const Flow flows[] = {
        {fmt::format("{}:{}", bed_->ns4(), kHttpPort), "curl", curls, 15 * 6},
        {fmt::format("{}:{}", bed_->ns6(), kHttpPort), "curl", curls, 15 * 6},
        {fmt::format("{}:{}", bed_->ns4(), kUdpPort), "tvdns", senders, 10},
        {fmt::format("{}:{}", bed_->host4(), kServerPort), "tvserver", server_pid, 5 * 6},
    };
    for (const Flow& f : flows) {
        SCOPED_TRACE(f.endpoint);
        const Owners o = owners_in(log, f.endpoint, f.name, f.pids);
        EXPECT_GE(o.lines, f.min_lines) << log;
        EXPECT_EQ(o.attributed, o.lines) << "not attributed: " << o.stray;
    }
}

// A listener older than the daemon is known from /proc, read at startup: its first
// connection after the daemon is ready is attributed from its first packet.
TEST_F(KernelSocketsE2E, ListenersOlderThanTheDaemonAreKnownFromTheStart) {
    auto server = host_server("tvold");
    ASSERT_NE(server, nullptr);
    start_daemon();
    ASSERT_EQ(bed_->python(fmt::format("import socket\ns = socket.create_connection(('{}', {}))\n"
                                       "s.recv(16)\ns.close()\n",
                                       bed_->host4(), kServerPort)),
              0);
    const std::string endpoint = fmt::format("{}:{}", bed_->host4(), kServerPort);
    ASSERT_TRUE(poll_until([&] { return owners_in(alerts(), endpoint, "", {}).lines >= 4; }, 10s)) << alerts();
    stop_daemon();
    const Owners o = owners_in(alerts(), endpoint, "tvold", {server->pid()});
    EXPECT_EQ(o.attributed, o.lines) << "not attributed: " << o.stray;
}

// block-exe, block-hash and block-pid: the program's connects fail from the first one after
// the command, started before or after it, and go through again once the block is lifted.
TEST_F(KernelSocketsE2E, BlockedProgramsAreRefusedInTheKernel) {
    start_daemon();
    ASSERT_THAT(daemon_->out(), HasSubstr("Kernel socket attribution enabled"));
    // Copies of curl of this test's own, so that no other program on the machine is refused.
    const auto exe_copy = out_ / "tvcurl";
    std::filesystem::copy_file(curl(), exe_copy);
    const auto hash_copy = out_ / "tvcurl-h";
    {
        std::filesystem::copy_file(curl(), hash_copy);
        std::ofstream(hash_copy, std::ios::app) << "tarvo e2e " << ::getpid();  // a digest of its own
    }
    const auto fetch = [&](const std::filesystem::path& program) {
        std::optional<int> status;
        run({program.string(), "-s", "-o", "/dev/null", "--max-time", "5", url4()}, &status);
        return status;
    };
    ASSERT_EQ(fetch(exe_copy), std::optional<int>(0));

    ASSERT_EQ(cli({"block-exe", exe_copy.string()}), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch(exe_copy), std::optional<int>(7)) << "curl: could not connect";
    EXPECT_EQ(fetch(hash_copy), std::optional<int>(0)) << "another file is not refused";
    ASSERT_EQ(cli({"unblock-exe", exe_copy.string()}), 0);
    EXPECT_EQ(fetch(exe_copy), std::optional<int>(0));

    std::string digest;
    {
        Process sum(plain_child({"/usr/bin/sha256sum", hash_copy.string()}, out_ / "sum"));
        ASSERT_EQ(sum.wait_exit(20s), std::optional<int>(0));
        digest = sum.out().substr(0, 64);
    }
    ASSERT_EQ(cli({"block-hash", digest}), 0);
    EXPECT_EQ(fetch(hash_copy), std::optional<int>(7));
    ASSERT_EQ(cli({"unblock-hash", digest}), 0);
    EXPECT_EQ(fetch(hash_copy), std::optional<int>(0));

    // A running program, by PID: it reports each attempt on a line.
    Process looper(plain_child({"/usr/bin/python3", "-u", "-c",
                                fmt::format("import socket, time\n"
                                            "while True:\n"
                                            "    try:\n"
                                            "        socket.create_connection(('{}', {}), timeout=2).close(); print('ok')\n"
                                            "    except OSError as e:\n"
                                            "        print('errno', e.errno)\n"
                                            "    time.sleep(0.05)\n",
                                            bed_->ns4(), kHttpPort)},
                               out_ / "looper"));
    ASSERT_TRUE(looper.wait_for_output("ok\n", 10s)) << looper.err();
    ASSERT_EQ(cli({"block-pid", std::to_string(looper.pid())}), 0);
    EXPECT_TRUE(looper.wait_for_output("errno 1\n", 10s)) << looper.out();
    ASSERT_EQ(cli({"unblock-pid", std::to_string(looper.pid())}), 0);
    const auto refused_at = looper.out().size();
    EXPECT_TRUE(poll_until([&] { return looper.out().find("ok\n", refused_at) != std::string::npos; }, 10s));
    stop_daemon();
}

// The programs need CAP_BPF and CAP_PERFMON besides what the daemon had: with the unit's
// capabilities they load; without either, the daemon says so once and attributes from /proc.
TEST_F(KernelSocketsE2E, CapabilitiesDecideBetweenTheKernelAndProc) {
    struct Case {
        const char* caps;
        const char* expected;
    } const cases[] = {
        {"+net_raw,+net_admin,+bpf,+perfmon,+dac_read_search,+sys_ptrace", "Kernel socket attribution enabled"},
        {"+net_raw,+net_admin,+perfmon,+dac_read_search,+sys_ptrace", "Kernel socket attribution unavailable"},
        {"+net_raw,+net_admin,+bpf,+dac_read_search,+sys_ptrace", "Kernel socket attribution unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caps);
        start_daemon({"/usr/bin/setpriv", fmt::format("--bounding-set=-all,{}", c.caps), "--inh-caps=-all"});
        EXPECT_THAT(daemon_->out(), HasSubstr(c.expected));
        // A long-lived client: /proc alone finds it within a second or two.
        Process client(plain_child({"/usr/bin/python3", "-c",
                                    fmt::format("import ctypes, socket, time\nctypes.CDLL(None).prctl(15, b'tvlong', 0, 0, 0)\n"
                                                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                                "for _ in range(200):\n    s.sendto(b'x', ('{}', {}))\n    time.sleep(0.05)\n",
                                                bed_->ns4(), kUdpPort)},
                                   out_ / fmt::format("long{}", serial_++)));
        const std::string wanted = fmt::format("proc=tvlong({})", client.pid());
        EXPECT_TRUE(poll_until([&] { return alerts().find(wanted) != std::string::npos; }, 10s)) << alerts();
        stop_daemon();
    }
}

// The daemon's programs are gone once it is, whether it ends as asked or is killed.
TEST_F(KernelSocketsE2E, ProgramsGoWithTheDaemon) {
    // The programs a process holds, by ID: its descriptors' fdinfo names them.
    const auto programs_of = [](int pid) {
        std::set<std::string> ids;
        const std::regex prog(R"(prog_id:\s+(\d+))");
        for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fdinfo", pid))) {
            const std::string text = read_file(entry.path());
            std::smatch m;
            if (std::regex_search(text, m, prog)) ids.insert(m[1]);
        }
        return ids;
    };
    const auto loaded = [&](const std::string& id) {
        Process show(plain_child({"/usr/sbin/bpftool", "prog", "show", "id", id}, out_ / fmt::format("show{}", serial_++)));
        return show.wait_exit(20s) == std::optional<int>(0);
    };
    for (const int signal : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(signal);
        start_daemon();
        ASSERT_THAT(daemon_->out(), HasSubstr("Kernel socket attribution enabled"));
        const auto held = programs_of(daemon_->pid());
        ASSERT_EQ(held.size(), 9U);
        ASSERT_TRUE(loaded(*held.begin()));
        daemon_->send(signal);
        daemon_->wait_exit(20s);
        for (const auto& id : held) {
            EXPECT_TRUE(poll_until([&] { return !loaded(id); }, 10s)) << "program " << id << " outlived the daemon";
        }
    }
}

}  // namespace
}  // namespace tarvo::test

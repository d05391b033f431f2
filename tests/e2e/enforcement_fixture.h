#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/daemon.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/temp_dir.h"

// The test bed of the enforcement end-to-end tests: a daemon with the real nft in a network
// namespace of the test's own, peers to connect from, and tarvo-cli to drive it.
namespace tarvo::test {

inline constexpr int kPort = 45021;
inline constexpr int kPeerPort = 45022;
inline constexpr const char* kHostAddr = "192.0.2.1";
inline constexpr const char* kBlockedPeer = "192.0.2.2";
inline constexpr const char* kOtherPeer = "192.0.2.3";
inline constexpr const char* kIp = "/usr/bin/ip";
inline constexpr const char* kNsenter = "/usr/bin/nsenter";

inline int sh(const std::string& command) {
    const int rc = std::system(command.c_str());  // NOLINT(concurrency-mt-unsafe): one thread
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Standard output of `command`, and its exit status.
inline std::pair<std::string, int> output_of(const std::string& command) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return {"", -1};
    std::string text;
    std::array<char, 4096> buf{};
    while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get()))
        text.append(buf.data(), n);
    const int rc = ::pclose(pipe.release());
    return {text, WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
}

// Two network namespaces of this run joined by a veth pair: the daemon's host (192.0.2.1)
// and its peers (192.0.2.2 and 192.0.2.3). The daemon's nftables table then lives in a
// ruleset of the test's own, never in the machine's. Each pair has names of its own (the
// process id and a counter); a namespace of that name that exists already is left alone,
// and the ones this pair made are deleted at scope end.
class NamespacePair {
public:
    NamespacePair() {
        static unsigned serial = 0;
        const unsigned n = serial++;
        host_ = fmt::format("tvfwh{}_{}", ::getpid(), n);
        peer_ = fmt::format("tvfwp{}_{}", ::getpid(), n);
        const std::string in_host = fmt::format("{} -n {} ", kIp, host_);
        const std::string in_peer = fmt::format("{} -n {} ", kIp, peer_);
        made_host_ = sh(fmt::format("{} netns add {}", kIp, host_)) == 0;
        made_peer_ = made_host_ && sh(fmt::format("{} netns add {}", kIp, peer_)) == 0;
        ok_ = made_peer_ &&
              sh(in_host + "link add tvfw0 type veth peer name tvfw1 netns " + peer_) == 0 &&
              sh(in_host + "link set lo up") == 0 && sh(in_peer + "link set lo up") == 0 &&
              sh(fmt::format("{}addr add {}/24 dev tvfw0", in_host, kHostAddr)) == 0 &&
              sh(fmt::format("{}addr add {}/24 dev tvfw1", in_peer, kBlockedPeer)) == 0 &&
              sh(fmt::format("{}addr add {}/24 dev tvfw1", in_peer, kOtherPeer)) == 0 &&
              sh(in_host + "link set tvfw0 up") == 0 && sh(in_peer + "link set tvfw1 up") == 0;
    }
    ~NamespacePair() {
        if (made_host_) sh(fmt::format("{} netns del {}", kIp, host_));
        if (made_peer_) sh(fmt::format("{} netns del {}", kIp, peer_));
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    bool ok() const { return ok_; }
    const std::string& host() const { return host_; }
    const std::string& peer() const { return peer_; }
    std::string in_host(const std::string& command) const {
        return fmt::format("{} netns exec {} {}", kIp, host_, command);
    }
    std::string in_peer(const std::string& command) const {
        return fmt::format("{} netns exec {} {}", kIp, peer_, command);
    }

private:
    std::string host_;
    std::string peer_;
    bool made_host_ = false;
    bool made_peer_ = false;
    bool ok_ = false;
};

// A daemon in the host namespace of a NamespacePair, a TCP listener on the host's address,
// and the means to reach it from either peer address, to drive the daemon through
// tarvo-cli and to read its table.
class EnforcementE2E : public ::testing::Test {
protected:
    struct Reply {
        std::optional<int> status;
        nlohmann::json json;  // discarded when the output was no JSON
        std::string text;     // standard output and error, for failure messages
    };

    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "needs root for network namespaces and nft";
        net_ = std::make_unique<NamespacePair>();
        ASSERT_TRUE(net_->ok()) << "the namespaces did not come up";

        // The daemon's /run is a stand-in, where `ip netns exec` finds no namespace: it
        // joins the host namespace through a process already inside it.
        holder_ = std::make_unique<Process>(
            plain_child({kIp, "netns", "exec", net_->host(), "sleep", "300"}, work_ / "holder"));
        host_netns_ = fmt::format("/proc/{}/ns/net", holder_->pid());
        ASSERT_TRUE(poll_until(
            [&] {
                return output_of("readlink " + host_netns_).first ==
                       output_of(net_->in_host("readlink /proc/self/ns/net")).first;
            },
            std::chrono::seconds(10)));

        listener_ = std::make_unique<Process>(
            plain_child({kIp, "netns", "exec", net_->host(), "python3", "-c",
                         fmt::format("import socket\n"
                                     "l = socket.create_server(('{}', {}))\n"
                                     "while True:\n"
                                     "    c, _ = l.accept()\n"
                                     "    c.close()\n",
                                     kHostAddr, kPort)},
                        work_ / "listener"));
        ASSERT_TRUE(poll_until([&] { return listening(net_->in_host(""), kPort); },
                               std::chrono::seconds(10)))
            << listener_->err();
        write_file(work_ / "connect.py", fmt::format("import socket, sys\n"
                                                     "s = socket.socket()\n"
                                                     "s.settimeout(2)\n"
                                                     "s.bind((sys.argv[1], 0))\n"
                                                     "try:\n"
                                                     "    s.connect(('{}', {}))\n"
                                                     "except OSError:\n"
                                                     "    sys.exit(1)\n",
                                                     kHostAddr, kPort));
        ASSERT_TRUE(connects_from(kBlockedPeer))
            << "the peer cannot reach the host even without the daemon";
    }

    // Whether a listening TCP socket on `port` shows in the namespace `in_ns` prefixes.
    static bool listening(const std::string& in_ns, int port) {
        return sh(fmt::format("{}ss -Hltn sport = :{} | grep -q LISTEN", in_ns, port)) == 0;
    }

    // A fresh TCP connect from `source`, a peer address, to the host's listener; false when
    // it is not answered within 2 seconds.
    bool connects_from(const char* source) const {
        return sh(net_->in_peer(
                   fmt::format("python3 {} {}", (work_ / "connect.py").string(), source))) == 0;
    }

    // `nft list table inet tarvo` inside the host namespace: the listing and its status.
    std::pair<std::string, int> table() const {
        return output_of(net_->in_host("nft list table inet tarvo 2>/dev/null"));
    }

    // Starts the daemon in the host namespace with the real nft and waits for its signal
    // handlers, the last step of its startup.
    void start_daemon(const std::string& rules = "[]\n",
                      const std::string& config = config_for("tvfw0")) {
        layout_ = std::make_unique<DaemonLayout>(config, rules);
        ASSERT_NO_FATAL_FAILURE(restart_daemon());
    }
    // Starts the daemon again in the same layout, with its logs and its /var/lib/tarvo.
    void restart_daemon() {
        daemon_.reset();
        // The child truncates them only once it runs: the last run's lines must not count.
        std::filesystem::remove(layout_->root() / "stdout.txt");
        std::filesystem::remove(layout_->root() / "stderr.txt");
        daemon_ =
            layout_->start({"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                           std::nullopt, {}, {kNsenter, "--net=" + host_netns_});
        ASSERT_TRUE(daemon_->wait_for_output("Signal handlers installed", std::chrono::seconds(20)))
            << daemon_->out() << daemon_->err();
        EXPECT_THAT(daemon_->out(), ::testing::HasSubstr("nftables TARVO table ready"));
    }
    Process& daemon() const { return *daemon_; }
    const DaemonLayout& layout() const { return *layout_; }

    // Sends SIGINT and expects the orderly exit.
    void stop_daemon() {
        daemon_->send(SIGINT);
        ASSERT_EQ(daemon_->wait_exit(std::chrono::seconds(20)), std::optional<int>(0))
            << daemon_->out() << daemon_->err();
    }

    // tarvo-cli --json `args`, against the socket in the daemon's private /var/run.
    Reply cli(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {TARVO_CLI_BINARY, "--socket",
                                         (layout_->root() / "var/run/tarvo.sock").string(),
                                         "--json"};
        argv.insert(argv.end(), args.begin(), args.end());
        Process p(plain_child(std::move(argv), work_ / fmt::format("cli{}", cli_runs_++)));
        Reply r;
        r.status = p.wait_exit(std::chrono::seconds(20));
        r.text = p.out() + p.err();
        r.json = nlohmann::json::parse(p.out(), nullptr, false);
        return r;
    }

    // The rows of list_blocked; a failed listing is a test failure and gives no rows.
    std::vector<nlohmann::json> blocked_rows() {
        const Reply r = cli({"list-blocked"});
        if (r.status != std::optional<int>(0) || !r.json.is_object() ||
            !r.json["data"].is_object() || !r.json["data"]["rules"].is_array()) {
            ADD_FAILURE() << "list-blocked failed: " << r.text;
            return {};
        }
        return r.json["data"]["rules"].get<std::vector<nlohmann::json>>();
    }
    // The list_blocked row of `ip`, or null.
    nlohmann::json blocked_row(const char* ip) {
        for (auto& row : blocked_rows()) {
            if (row["ip"] == ip) return row;
        }
        return nullptr;
    }

    std::unique_ptr<NamespacePair> net_;
    TempDir work_;
    std::unique_ptr<Process> holder_;
    std::string host_netns_;  // the host namespace, as a path the daemon can join
    std::unique_ptr<Process> listener_;

private:
    std::unique_ptr<DaemonLayout> layout_;
    std::unique_ptr<Process> daemon_;  // ended before its layout is removed
    int cli_runs_ = 0;
};

}  // namespace tarvo::test

#include "resolver/kernel_sockets.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/poll.h"
#include "support/temp_dir.h"
#include "util/unique_fd.h"

namespace tarvo::resolver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool is_root() { return ::geteuid() == 0; }

// Loopback is the interface under watch here, so its sockets are recorded.
std::unique_ptr<KernelSockets> open_on_loopback() {
    KernelSockets::Options options;
    options.interface = "lo";
    auto opened = KernelSockets::open(std::move(options));
    if (!opened) ADD_FAILURE() << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
}

struct Endpoint {
    IpAddr address;
    std::uint16_t port = 0;
};

sockaddr_storage sockaddr_of(const IpAddr& a, std::uint16_t port, socklen_t& len) {
    sockaddr_storage ss{};
    if (a.is_v4()) {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        std::memcpy(&s4->sin_addr, a.bytes().data(), 4);
        len = sizeof(sockaddr_in);
    } else {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        std::memcpy(&s6->sin6_addr, a.bytes().data(), 16);
        len = sizeof(sockaddr_in6);
    }
    return ss;
}

Endpoint endpoint_of(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
        return {IpAddr::v4_bytes(reinterpret_cast<const std::uint8_t*>(&s4->sin_addr)), ntohs(s4->sin_port)};
    }
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    return {IpAddr::v6_bytes(reinterpret_cast<const std::uint8_t*>(&s6->sin6_addr)), ntohs(s6->sin6_port)};
}

// A server socket of this process on `address`, port chosen by the kernel.
struct Server {
    UniqueFd fd;
    Endpoint at;
};

Server serve(const IpAddr& address, bool tcp) {
    Server s;
    s.fd = UniqueFd(::socket(address.is_v4() ? AF_INET : AF_INET6, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    socklen_t len = 0;
    sockaddr_storage ss = sockaddr_of(address, 0, len);
    EXPECT_EQ(::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
    if (tcp) {
        EXPECT_EQ(::listen(s.fd.get(), 16), 0);
    }
    len = sizeof ss;
    ::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    s.at = endpoint_of(ss);
    return s;
}

// A child named `name` that connects (TCP) or sends one datagram without binding (UDP) to
// `to`, then exits at once: the socket lives for a few milliseconds. Returns its PID after
// it has exited with the errno of its attempt (0: it went through).
struct Child {
    pid_t pid = -1;
    int error = -1;
};

Child short_lived_client(const char* name, const Endpoint& to, bool tcp) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_NAME, name, 0, 0, 0);
        const int fd = ::socket(to.address.is_v4() ? AF_INET : AF_INET6, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        socklen_t len = 0;
        sockaddr_storage ss = sockaddr_of(to.address, to.port, len);
        int rc = 0;
        if (tcp) {
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
            if (rc == 0) rc = static_cast<int>(::send(fd, "x", 1, 0)) == 1 ? 0 : -1;
        } else {
            rc = static_cast<int>(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len)) == 1 ? 0 : -1;
        }
        ::_exit(rc == 0 ? 0 : (errno & 0x7F));
    }
    Child c;
    c.pid = pid;
    int status = 0;
    ::waitpid(pid, &status, 0);
    c.error = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return c;
}

// Where the client's packets came from, as the server saw it.
Endpoint peer_of(const Server& server, bool tcp) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (tcp) {
        const UniqueFd conn(::accept4(server.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
        char b;
        (void)::recv(conn.get(), &b, 1, 0);
    } else {
        char b;
        (void)::recvfrom(server.fd.get(), &b, 1, 0, reinterpret_cast<sockaddr*>(&ss), &len);
    }
    return endpoint_of(ss);
}

const ProcessEntry* find_after_poll(KernelSockets& k, std::uint8_t klass, const Endpoint& src, const Endpoint& dst) {
    const ProcessEntry* e = nullptr;
    test::poll_until([&] {
        k.poll(Clock::now());
        e = k.find(klass, src.address, src.port, dst.address, dst.port);
        return e != nullptr;
    }, 2s);
    return e;
}

// A client that lives for milliseconds is known by its packets' endpoints in both
// directions, and the server's accepted connection by the server's process.
TEST(KernelSockets, ShortLivedClientsAreAttributedFromTheirFirstPacket) {
    if (!is_root()) GTEST_SKIP() << "loading eBPF programs needs root";
    auto k = open_on_loopback();
    ASSERT_NE(k, nullptr);
    struct Case {
        const char* address;
        bool tcp;
    } const cases[] = {{"127.0.0.1", true}, {"::1", true}, {"127.0.0.1", false}, {"::1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.address, c.tcp ? "tcp" : "udp"));
        const std::uint8_t klass = c.tcp ? 6 : 17;
        const Server server = serve(*IpAddr::parse(c.address), c.tcp);
        const Child client = short_lived_client("tvshort", server.at, c.tcp);
        ASSERT_EQ(client.error, 0);
        const Endpoint peer = peer_of(server, c.tcp);

        // Outgoing from the client: its own socket.
        const ProcessEntry* out = find_after_poll(*k, klass, peer, server.at);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->name, "tvshort");
        EXPECT_EQ(out->pid, static_cast<std::uint32_t>(client.pid));
        if (c.tcp) {
            // The server's answer: the accepted connection belongs to whoever listened.
            const ProcessEntry* in = k->find(klass, server.at.address, server.at.port, peer.address, peer.port);
            ASSERT_NE(in, nullptr);
            EXPECT_EQ(in->pid, static_cast<std::uint32_t>(::getpid()));
        }
        // The kernel's map answers the same, through a system call.
        const auto mapped = k->read_map(klass, peer.address, peer.port, server.at.address, server.at.port);
        ASSERT_TRUE(mapped.has_value());
        EXPECT_EQ(mapped->pid, static_cast<std::uint32_t>(client.pid));
    }
}

// Thousands of connections between two addresses differ only in their ports: they still
// spread over the copy's index.
TEST(KernelSockets, OneHostsConnectionsSpreadOverTheIndex) {
    if (!is_root()) GTEST_SKIP() << "loading eBPF programs needs root";
    auto k = open_on_loopback();
    ASSERT_NE(k, nullptr);
    const Server sink = serve(*IpAddr::parse("127.0.0.1"), false);
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 3000; ++i) {
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        socklen_t len = 0;
        sockaddr_storage ss = sockaddr_of(sink.at.address, sink.at.port, len);
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
        ASSERT_EQ(::send(fd.get(), "x", 1, 0), 1);
        clients.push_back(std::move(fd));
    }
    ASSERT_TRUE(test::poll_until([&] {
        k->poll(Clock::now());
        return k->live_sockets() >= 3000;
    }, 5s));
    EXPECT_LE(k->longest_probe(), 32U);
}

// A child that waits for a byte on `go`, then connects to `to` and reports errno on `done`.
struct WaitingClient {
    pid_t pid = -1;
    UniqueFd go, done;

    int attempt() {
        char b = 'g';
        EXPECT_EQ(::write(go.get(), &b, 1), 1);
        int err = -1;
        EXPECT_EQ(::read(done.get(), &err, sizeof err), static_cast<ssize_t>(sizeof err));
        return err;
    }
    ~WaitingClient() {
        go.reset();
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

std::unique_ptr<WaitingClient> waiting_client(const Endpoint& to) {
    int go[2], done[2];
    if (::pipe(go) != 0 || ::pipe(done) != 0) return nullptr;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(go[1]);
        ::close(done[0]);
        char b;
        while (::read(go[0], &b, 1) == 1) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            socklen_t len = 0;
            sockaddr_storage ss = sockaddr_of(to.address, to.port, len);
            const int err = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
            ::close(fd);
            (void)!::write(done[1], &err, sizeof err);
        }
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    auto c = std::make_unique<WaitingClient>();
    c->pid = pid;
    c->go = UniqueFd(go[1]);
    c->done = UniqueFd(done[0]);
    return c;
}

std::optional<std::uint64_t> start_ticks(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 22) return std::stoull(field);
    }
    return std::nullopt;
}

// A refused process's connect fails with EPERM from the call after the refusal, and goes
// through again the moment it is lifted; a refusal for another process under the same PID
// (another start time) and one that expired refuse nothing; the daemon itself is never refused.
TEST(KernelSockets, RefusedProcessesCannotConnect) {
    if (!is_root()) GTEST_SKIP() << "loading eBPF programs needs root";
    auto k = open_on_loopback();
    ASSERT_NE(k, nullptr);
    const Server server = serve(*IpAddr::parse("127.0.0.1"), true);
    auto client = waiting_client(server.at);
    ASSERT_NE(client, nullptr);
    const auto pid = static_cast<std::uint32_t>(client->pid);
    const auto ticks = start_ticks(client->pid);
    ASSERT_TRUE(ticks.has_value());

    EXPECT_EQ(client->attempt(), 0);
    k->refuse_pid(pid, ticks, std::nullopt);
    EXPECT_EQ(client->attempt(), EPERM);
    EXPECT_GE(k->refusals(), 1U);
    k->allow_pid(pid);
    EXPECT_EQ(client->attempt(), 0);

    k->refuse_pid(pid, *ticks + 5, std::nullopt);  // started later: another process
    EXPECT_EQ(client->attempt(), 0);
    k->refuse_pid(pid, ticks, Clock::now() - 1s);  // expired
    EXPECT_EQ(client->attempt(), 0);
    k->refuse_pid(pid, ticks, Clock::now() + 1h);
    EXPECT_EQ(client->attempt(), EPERM);
    k->allow_pid(pid);

    // The test process stands for the daemon: it is never refused. (Its file is not tried:
    // other tests run the same binary meanwhile, and the programs are the host's.)
    k->refuse_pid(static_cast<std::uint32_t>(::getpid()), std::nullopt, std::nullopt);
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t len = 0;
    sockaddr_storage ss = sockaddr_of(server.at.address, server.at.port, len);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
}

// A file refusal holds every process executing the file, started before or after it.
TEST(KernelSockets, RefusedFilesCannotConnect) {
    if (!is_root()) GTEST_SKIP() << "loading eBPF programs needs root";
    auto k = open_on_loopback();
    ASSERT_NE(k, nullptr);
    const Server server = serve(*IpAddr::parse("127.0.0.1"), true);
    test::TempDir dir;
    // A copy of bash of our own: refusing its file touches no other test's programs.
    const auto shell = dir / "tvshell";
    std::filesystem::copy_file("/bin/bash", shell);
    const auto file = KernelSockets::file_of(shell.string());
    ASSERT_TRUE(file.has_value());
    const std::string script = fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}", server.at.port);
    const auto run = [&] {
        const std::string cmd = fmt::format("{} -c '{}' 2>/dev/null", shell.string(), script);
        return std::system(cmd.c_str());
    };
    EXPECT_EQ(run(), 0);
    k->refuse_file(*file);
    EXPECT_NE(run(), 0);
    k->allow_file(*file);
    EXPECT_EQ(run(), 0);
}

// Destroying the object (or the process ending) leaves no program of ours in the kernel.
TEST(KernelSockets, ProgramsAreReleased) {
    if (!is_root()) GTEST_SKIP() << "loading eBPF programs needs root";
    auto k = open_on_loopback();
    ASSERT_NE(k, nullptr);
    const auto ids = k->program_ids();
    ASSERT_EQ(ids.size(), 9U);
    k.reset();
    // The kernel frees a program after a grace period of its own, not at the last close.
    const auto loaded = [](std::uint32_t id) {
        const int fd = bpf_prog_get_fd_by_id(id);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    };
    for (const std::uint32_t id : ids) {
        EXPECT_TRUE(test::poll_until([&] { return !loaded(id); }, 10s)) << "program " << id << " is still loaded";
    }
}

// A mount namespace with a sysfs of its own and no cgroup hierarchy on it (as `ip netns exec`
// makes one) still finds the hierarchy.
TEST(KernelSockets, OpensFromAMountNamespaceWithoutTheHierarchy) {
    if (!is_root()) GTEST_SKIP() << "loading eBPF programs needs root";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::umount2("/sys", MNT_DETACH) != 0 || ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
            ::_exit(2);
        }
        KernelSockets::Options options;
        options.interface = "lo";
        auto opened = KernelSockets::open(std::move(options));
        if (!opened) {
            (void)!::write(2, opened.error().message().data(), opened.error().message().size());
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(KernelSockets, OpeningWithoutACgroupHierarchyFailsWithTheReason) {
    if (!is_root()) GTEST_SKIP() << "loading eBPF programs needs root";
    KernelSockets::Options options;
    options.cgroup_root = "/nonexistent-cgroup";
    auto opened = KernelSockets::open(std::move(options));
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().message().find("/nonexistent-cgroup"), std::string::npos) << opened.error().message();
}

}  // namespace
}  // namespace tarvo::resolver

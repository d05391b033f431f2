/*
 * Tests the resolver that finds which process owns a socket, given its protocol number, local
 * address and port. Most tests build a fake /proc tree of socket tables and file-descriptor links,
 * so each case is known in advance. The resolver reads that tree in refresh jobs it hands to an
 * executor. `ManualExecutor` holds those jobs until a test runs them, and `Clock` sets the wall
 * time that limits how often refreshes start. The last test uses the real /proc and a thread pool,
 * so reading happens while lookups go on.
 */
#include "resolver/resolver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_proc.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "util/net.h"
#include "util/unique_fd.h"

namespace tarvo::resolver {
namespace {

// IP protocol numbers, the class a lookup is keyed by.
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kIcmp = 1;
// One second in the nanoseconds the injected clock returns; the steps below use `kSecond / 2` for
// half a second.
constexpr std::uint64_t kSecond = 1'000'000'000;

using test::FakeProc;
using test::line;
using test::sock;

// Collects posted refreshes so a test runs them when it wants.
struct ManualExecutor {
    // Refreshes posted but not yet run; `posted` counts every post ever made and is never reset,
    // so tests assert how many refreshes have started.
    std::vector<std::function<void()>> jobs;
    std::size_t posted = 0;
    // The returned executor captures `this`, so this object must outlive any resolver that holds
    // it.
    ProcessResolver::Executor executor() {
        return [this](std::function<void()> job) {
            ++posted;
            jobs.push_back(std::move(job));
        };
    }
    // Moves the queue out before running it: a job that posts again lands in `jobs` for the next
    // call instead of growing the vector being iterated. The `clear` leaves `jobs` empty, since a
    // moved-from vector's state is not guaranteed.
    void run_all() {
        auto pending = std::move(jobs);
        jobs.clear();
        for (auto& job : pending) job();
    }
};

// Starts at 10,000 s so a step back of an hour (3,600 s) stays far above zero in this unsigned
// count.
struct Clock {
    std::uint64_t now = 10'000 * kSecond;
    ProcessResolver::WallClock clock() {
        return [this] { return now; };
    }
};

// Returns only name and PID, so cases compare with one `EXPECT_EQ`. `address` must parse, because
// the result is dereferenced unchecked.
std::optional<std::pair<std::string, std::uint32_t>> who(const ProcessResolver& r,
                                                         std::uint8_t klass, const char* address,
                                                         std::uint16_t port) {
    const auto e = r.lookup(klass, *IpAddr::parse(address), port);
    if (!e) return std::nullopt;
    return std::pair{e->name, e->pid};
}

// The hex forms below are what a little-endian host writes.
TEST(ProcessResolver, AttributesSocketsFromTheTables) {
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "little-endian forms";
    FakeProc proc;
    // In the raw line, the inode field "3x" is not a number, so process 700's `sock(3)` matches
    // nothing (the "bad inode" case, port 0x18 = 24).
    proc.table(
        "tcp",
        line("0100007F:1F90", 11) +       // 127.0.0.1:8080
            line("0A00A8C0:0035", 12) +   // 192.168.0.10:53
            line("0100007F:1B58", 13) +   // 127.0.0.1:7000
            line("00000000:1B58", 14) +   // 0.0.0.0:7000
            "   9: garbage\n" +           // malformed lines, each skipped alone
            line("0100007:0016", 90) +    // seven hex digits
            line("0100007F:00016", 91) +  // five-digit port
            line("0100007G:0017", 92) +   // not hex
            "   1: 0100007F:0018 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 3x\n" +
            line("0100007F:0021", 33) +  // 127.0.0.1:33, held by no socket link
            line("0100007F:0019", 15));  // 127.0.0.1:25 after the malformed ones
    // Each 32-bit word of an IPv6 address is also in host order, so ::1 ends in "01000000".
    proc.table("tcp6",
               line("00000000000000000000000001000000:0050", 21) +      // [::1]:80
                   line("B80D0120000000000000000001000000:01BB", 22) +  // [2001:db8::1]:443
                   line("0000000000000000FFFF0000010200C0:1388", 23) +  // [::ffff:192.0.2.1]:5000
                   line("00000000000000000000000000000000:1388", 24) +  // [::]:5000
                   line("00000000000000000000000000000000:01BB", 25));  // [::]:443
    proc.table("udp", line("0A00A8C0:0035", 31) +      // 192.168.0.10:53, beside the TCP one
                          line("00000000:2328", 32));  // 0.0.0.0:9000
    proc.table("udp6", line("00000000000000000000000000000000:2328", 41));  // [::]:9000
    // A process's links tie socket inodes to it; "/dev/null" and "pipe:[31]" show that links other
    // than sockets are passed over.
    proc.process(100, "web", {sock(11), "/dev/null", sock(21), sock(22)});
    proc.process(200, "tcpdns", {sock(12)});
    proc.process(201, "udpdns", {"pipe:[31]", sock(31)});
    proc.process(300, "exact", {sock(13)});
    proc.process(301, "any", {sock(14)});
    proc.process(400, "dual", {sock(23)});
    proc.process(401, "any6", {sock(24), sock(25)});
    proc.process(500, "any4", {sock(32)});
    // With no readable name, the resolver names the process "pid:501", as the cases expect.
    proc.process(501, "", {sock(41)});  // stat unreadable
    proc.process(600, "my (odd) name", {sock(15)});
    proc.process(700, "bad", {sock(90), sock(91), sock(92), sock(3)});
    // Inode 33 appears in the tcp table, but only under pipe and anon_inode links, so it is never
    // attributed.
    proc.process(800, "piper", {"pipe:[33]", "anon_inode:[33]"});  // no socket link

    // No clock is passed here, so refresh pacing uses the resolver's own clock. Only one refresh
    // runs in this test.
    ManualExecutor jobs;
    ProcessResolver resolver(jobs.executor(), proc.root());
    EXPECT_FALSE(who(resolver, kTcp, "127.0.0.1", 8080));  // empty until the first refresh
    // Runs the refresh posted by the lookup above; only after this do lookups find anything.
    jobs.run_all();

    using Who = std::optional<std::pair<std::string, std::uint32_t>>;
    const auto is = [](const char* name, std::uint32_t pid) { return Who{{name, pid}}; };
    struct Case {
        const char* name;
        std::uint8_t klass;
        const char* address;
        std::uint16_t port;
        Who expected;
    };
    // The cases fix the precedence order: an exact address beats a wildcard bind, an IPv4 wildcard
    // beats an IPv6 one, and an IPv4 peer also matches its ::ffff: mapped form. TCP and UDP never
    // answer for each other.
    const Case cases[] = {
        {"ipv4 hex", kTcp, "127.0.0.1", 8080, is("web", 100)},
        {"ipv4 word in host order", kTcp, "192.168.0.10", 53, is("tcpdns", 200)},
        {"ipv6 loopback", kTcp, "::1", 80, is("web", 100)},
        {"ipv6 words in host order", kTcp, "2001:db8::1", 443, is("web", 100)},
        {"udp on the port of a tcp socket", kUdp, "192.168.0.10", 53, is("udpdns", 201)},
        {"tcp not found in the udp tables", kTcp, "0.0.0.0", 9000, std::nullopt},
        {"icmp never matches", kIcmp, "127.0.0.1", 8080, std::nullopt},
        {"other class never matches", 2, "127.0.0.1", 8080, std::nullopt},
        {"other port", kTcp, "127.0.0.1", 8081, std::nullopt},
        {"exact before the wildcard", kTcp, "127.0.0.1", 7000, is("exact", 300)},
        {"ipv4 wildcard bind", kTcp, "192.0.2.9", 7000, is("any", 301)},
        {"ipv4 wildcard before the ipv6 one", kUdp, "192.0.2.9", 9000, is("any4", 500)},
        {"stat unreadable", kUdp, "::", 9000, is("pid:501", 501)},
        {"ipv6 wildcard bind", kUdp, "2001:db8::7", 9000, is("pid:501", 501)},
        {"mapped form of an ipv4 peer", kTcp, "192.0.2.1", 5000, is("dual", 400)},
        {"mapped form exact", kTcp, "::ffff:192.0.2.1", 5000, is("dual", 400)},
        {"ipv6 wildcard for an ipv4 packet", kTcp, "192.0.2.2", 5000, is("any6", 401)},
        {"ipv6 wildcard for an ipv6 packet", kTcp, "2001:db8::2", 443, is("any6", 401)},
        {"exact ipv6 before the wildcard", kTcp, "2001:db8::1", 443, is("web", 100)},
        {"no wildcard of the other class", kUdp, "192.0.2.2", 5000, std::nullopt},
        {"name with parentheses and spaces", kTcp, "127.0.0.1", 25, is("my (odd) name", 600)},
        {"five-digit port", kTcp, "127.0.0.1", 22, std::nullopt},
        {"bad inode", kTcp, "127.0.0.1", 24, std::nullopt},
        {"pipe with a socket's inode", kTcp, "127.0.0.1", 33, std::nullopt},
    };
    // `build_table` afterwards must hold 13 entries. That is five held TCP and five TCP6 sockets,
    // two UDP and one UDP6; the malformed lines and the unheld inode 33 add nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(who(resolver, c.klass, c.address, c.port), c.expected);
    }
    // Malformed lines and sockets nobody holds add nothing.
    EXPECT_EQ(ProcessResolver::build_table(proc.root()).size(), 13U);
}

TEST(ProcessResolver, HandlesOutliveTheSwapAndReadersFollowIt) {
    FakeProc proc;
    proc.table("tcp", line("0100007F:1F90", 11));
    proc.process(100, "first", {sock(11)});
    ManualExecutor jobs;
    Clock clock;
    ProcessResolver resolver(jobs.executor(), proc.root(), clock.clock());
    (void)resolver.lookup(kTcp, *IpAddr::parse("127.0.0.1"), 8080);
    // `before` is a shared handle into this first snapshot; `reader` keeps a snapshot of its own
    // and hands out raw pointers into it.
    jobs.run_all();
    const auto before = resolver.lookup(kTcp, *IpAddr::parse("127.0.0.1"), 8080);
    ASSERT_TRUE(before);
    ProcessResolver::Reader reader(resolver);
    const auto* entry = reader.lookup(kTcp, *IpAddr::parse("127.0.0.1"), 8080);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, "first");

    // Replaces process 100 with the same socket under a new name, so a second refresh yields a
    // different entry for the same key.
    std::filesystem::remove_all(proc.root() / "100");
    proc.process(100, "second", {sock(11)});
    // A new refresh starts only a second after the last one, so the clock must move before the
    // lookup below posts it.
    clock.now += kSecond;
    (void)resolver.lookup(kTcp, *IpAddr::parse("127.0.0.1"), 8080);
    jobs.run_all();
    // The handle from the old snapshot outlives the swap.
    EXPECT_EQ(before->name, "first");
    // A reader that keeps its snapshot picks up the newer one.
    entry = reader.lookup(kTcp, *IpAddr::parse("127.0.0.1"), 8080);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, "second");
    EXPECT_EQ(who(resolver, kTcp, "127.0.0.1", 8080),
              (std::pair<std::string, std::uint32_t>{"second", 100}));
}

// Each step sets the clock, looks up, and checks the running count of posted refreshes. The first
// refresh runs at t0+5 s, so the next can start from t0+6 s and not 1 ns before. After the clock
// moves back an hour, nothing starts until it is again a full second past that last refresh.
TEST(ProcessResolver, RefreshStartsAtMostOnceASecondAndOneAtATime) {
    FakeProc proc;
    proc.table("tcp", line("0100007F:1F90", 11));
    proc.process(100, "web", {sock(11)});
    ManualExecutor jobs;
    Clock clock;
    const std::uint64_t t0 = clock.now;
    ProcessResolver resolver(jobs.executor(), proc.root(), clock.clock());

    struct Step {
        const char* name;
        std::uint64_t at;
        std::size_t posted;  // refreshes started so far, after a lookup at `at`
        bool run;            // run the pending refresh at `at` afterwards
    };
    const std::uint64_t hour = 3600 * kSecond;
    const Step steps[] = {
        {"first lookup starts one", t0, 1, false},
        {"same instant, none", t0, 1, false},
        {"a second later while it runs, none", t0 + 5 * kSecond, 1, true},
        {"0.5 s after its end", t0 + 5 * kSecond + kSecond / 2, 1, false},
        {"just under 1 s after", t0 + 6 * kSecond - 1, 1, false},
        {"1 s after the end", t0 + 6 * kSecond, 2, true},
        {"clock back an hour", t0 + 6 * kSecond - hour, 2, false},
        {"still behind the last refresh", t0 + 6 * kSecond - 1, 2, false},
        {"caught up, but less than 1 s", t0 + 6 * kSecond + kSecond / 2, 2, false},
        {"1 s past the last refresh", t0 + 7 * kSecond, 3, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        clock.now = s.at;
        (void)resolver.lookup(kTcp, *IpAddr::parse("127.0.0.1"), 8080);
        EXPECT_EQ(jobs.posted, s.posted);
        if (s.run) jobs.run_all();
    }
    EXPECT_EQ(who(resolver, kTcp, "127.0.0.1", 8080),
              (std::pair<std::string, std::uint32_t>{"web", 100}));
}

// Many sockets of one address (a busy server, a host's outgoing connections) spread over
// the index: a lookup reads a few slots, not a cluster of them.
TEST(ProcessResolver, SocketsOfOneAddressSpreadOverTheIndex) {
    struct Case {
        const char* address;
        std::uint16_t first_port;
        std::uint16_t step;
        std::uint16_t sockets;  // past Snapshot::kSparseUpTo the index is packed twice as tight
        std::size_t longest_probe;
    } const cases[] = {{"127.0.0.1", 32768, 1, 4000, 32},
                       {"10.1.2.3", 1024, 7, 4000, 32},
                       {"2001:db8::5", 40000, 1, 4000, 32},
                       {"10.9.8.7", 1, 1, 20000, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const IpAddr address = *IpAddr::parse(c.address);
        // Ports stay in range for every case; the widest is 1 + 19,999 × 1 = 20,000.
        const auto port_of = [&](std::uint16_t i) { return static_cast<std::uint16_t>(c.first_port + i * c.step); };
        ProcessResolver::Table table;
        for (std::uint16_t i = 0; i < c.sockets; ++i) {
            // Alternates TCP and UDP on one address, so keys differ only in port and class, the
            // case most likely to cluster in a hash index.
            table.emplace(SocketKey{i % 2 == 0 ? kTcp : kUdp, address, port_of(i)},
                          ProcessEntry{"p" + std::to_string(i), i, 0});
        }
        const ProcessResolver::Snapshot snapshot(std::move(table));
        EXPECT_EQ(snapshot.size(), c.sockets);
        EXPECT_LE(snapshot.longest_probe(), c.longest_probe);
        // Every socket is found with its own entry; its port in the other class, or on
        // another address, is not.
        IpAddr other = address;
        // A neighbouring address with the same ports must miss, so the index compares whole keys,
        // not only hashes.
        if (address.is_v4()) other = IpAddr::v4(address.v4_value() + 1);
        if (address.is_v6()) other = *IpAddr::parse("2001:db8::6");
        for (std::uint16_t i = 0; i < c.sockets; ++i) {
            const std::uint8_t klass = i % 2 == 0 ? kTcp : kUdp;
            const ProcessEntry* e = snapshot.get(SocketKey{klass, address, port_of(i)});
            ASSERT_NE(e, nullptr) << i;
            ASSERT_EQ(e->pid, i);
            ASSERT_EQ(e->name, "p" + std::to_string(i));
            // The same port under the other class must miss; its pair socket sits one port away,
            // not on this one.
            ASSERT_EQ(snapshot.get(SocketKey{klass == kTcp ? kUdp : kTcp, address, port_of(i)}), nullptr);
            ASSERT_EQ(snapshot.get(SocketKey{klass, other, port_of(i)}), nullptr);
        }
    }
}

// Priming reads /proc before any packet asks: the first lookup then finds what was there,
// and starts no second reading.
TEST(ProcessResolver, PrimingReadsBeforeTheFirstLookup) {
    FakeProc proc;
    proc.table("tcp", line("0100007F:1F90", 11));
    proc.process(100, "web", {sock(11)});
    ManualExecutor jobs;
    Clock clock;
    ProcessResolver resolver(jobs.executor(), proc.root(), clock.clock());
    // The second `prime` finds a reading still pending and posts nothing.
    resolver.prime();
    EXPECT_EQ(jobs.posted, 1U);
    resolver.prime();
    EXPECT_EQ(jobs.posted, 1U) << "one reading at a time";
    jobs.run_all();
    EXPECT_EQ(who(resolver, kTcp, "127.0.0.1", 8080), (std::pair<std::string, std::uint32_t>{"web", 100}));
    // The lookup after the reading must not post: the clock has not moved a second past the
    // refresh that just ran.
    EXPECT_EQ(jobs.posted, 1U);
}

std::string own_name() {
    auto name = test::read_file("/proc/self/comm");
    // The kernel ends /proc/self/comm with a newline, which the resolver's names do not carry.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// A listener this test opens, found in the real /proc through a refresh on a thread pool
// while lookups keep running.
TEST(ProcessResolver, AttributesOwnListenerFromRealProc) {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel pick a free port; `getsockname` below reads which one.
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd.get(), 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const auto port = ntohs(addr.sin_port);

    net::thread_pool pool(1);
    ProcessResolver resolver(ProcessResolver::pool_executor(pool));
    std::shared_ptr<const ProcessEntry> found;
    // Each lookup may post a refresh to the pool, at most one a second, until the listener
    // appears; ten seconds allows several refreshes.
    EXPECT_TRUE(test::poll_until(
        [&] {
            found = resolver.lookup(kTcp, IpAddr::v4(0x7F000001U), port);
            return found != nullptr;
        },
        std::chrono::seconds(10)));
    // Waits for any refresh still running on the pool before the results are checked and the
    // resolver is destroyed.
    pool.join();
    ASSERT_TRUE(found);
    // The name comes from the process's stat, which matches /proc/self/comm for this process.
    EXPECT_EQ(found->name, own_name());
    EXPECT_EQ(found->pid, static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace tarvo::resolver

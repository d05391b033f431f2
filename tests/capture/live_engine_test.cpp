#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "capture/filter.h"
#include "capture/live_engine.h"
#include "packet_loop.h"
#include "support/poll.h"
#include "support/testbed.h"

namespace tarvo::capture {
namespace {

using namespace std::chrono_literals;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// Sends `n` UDP datagrams to HOST:PORT from the namespace.
std::string udp_sender(const test::Testbed& bed, int n, int port) {
    return replace_all(replace_all(replace_all(R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(@COUNT@):
    s.sendto(b"tarvo", ("@HOST@", @PORT@))
)", "@HOST@", bed.host4()), "@PORT@", std::to_string(port)), "@COUNT@", std::to_string(n));
}

class LiveCapture : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "live capture on a veth pair needs root";
        bed_ = std::make_unique<test::Testbed>("tvcap");
        ASSERT_TRUE(bed_->ok()) << "test bed did not come up: " << bed_->error();
    }

    std::unique_ptr<LinuxCaptureEngine> start(std::optional<std::string> filter) {
        CaptureSettings s;
        s.interface = bed_->host_if();
        s.filter = std::move(filter);
        s.buffer_size_mb = 8;
        s.promiscuous = true;
        auto engine = LinuxCaptureEngine::create(s);
        EXPECT_TRUE(engine.has_value());
        if (!engine) return nullptr;
        auto started = (*engine)->start();
        EXPECT_TRUE(started.has_value()) << started.error().message();
        return std::move(*engine);
    }

    std::unique_ptr<test::Testbed> bed_;
};

TEST_F(LiveCapture, CountsWhatTheFilterLetsThrough) {
    auto engine = start(std::string("udp dst port 40000"));
    ASSERT_TRUE(engine);
    // What the filter must hold back goes first: by the time the fiftieth datagram to
    // 40000 arrives, any of it let through would have arrived too.
    ASSERT_EQ(bed_->python(udp_sender(*bed_, 20, 40001)), 0);
    // TCP to the same port must not pass a UDP filter (the connects are refused).
    ASSERT_EQ(bed_->python(replace_all(R"(
import socket
for i in range(3):
    try:
        socket.create_connection(("@HOST@", 40000), timeout=1).close()
    except OSError:
        pass
)", "@HOST@", bed_->host4())), 0);
    ASSERT_EQ(bed_->python(udp_sender(*bed_, 50, 40000)), 0);

    std::vector<PacketInfo> got;
    const auto take_ready = [&] {
        PacketInfo p;
        while (engine->next_packet(p) == Poll::Packet) got.push_back(p);
        return got.size() >= 50;
    };
    EXPECT_TRUE(test::poll_until(take_ready, 10s));
    ASSERT_EQ(got.size(), 50U);
    for (const auto& p : got) {
        EXPECT_EQ(p.protocol, Protocol::udp());
        EXPECT_EQ(p.dst_port, 40000);
        EXPECT_EQ(p.src_ip.to_string(), bed_->ns4());
        EXPECT_EQ(p.dst_ip.to_string(), bed_->host4());
    }
    // The kernel's figures are read about once a second while the capture runs, also on a
    // link that has gone quiet.
    EXPECT_TRUE(test::poll_until([&] { return engine->counters().received >= 50; }, 5s))
        << "received " << engine->counters().received;
    EXPECT_TRUE(engine->stop().has_value());
    // And once more as the thread ends: every frame the filter let through was received,
    // none dropped.
    const CaptureCounters figures = engine->counters();
    EXPECT_GE(figures.received, 50U);
    EXPECT_EQ(figures.kernel_drops, 0U);
}

// The auto-built filter on a live socket, where the kernel has moved the outer tag of a
// frame into the metadata before the filter runs: IPv4 and IPv6 with no tag, an 802.1Q
// tag, or an 802.1ad tag over an 802.1Q one all reach the engine, from and to a blocked
// address none do, and tagged ARP stays out (with nothing blocked too, where libpcap's own
// `vlan` would read a stripped frame 4 bytes off). The frames go to a MAC address the host
// does not own, so its IP stack ignores them and only the promiscuous capture sees them.
// Each frame's source port tells its tags; the blocked frames go first in every round, so
// by the time all the others have arrived, any blocked one let through would have too.
TEST_F(LiveCapture, AutoFilterTakesTaggedIpAndKeepsBlockedHostsOut) {
    const std::string net4 = bed_->ns4().substr(0, bed_->ns4().rfind('.') + 1);
    const std::string net6 = bed_->ns6().substr(0, bed_->ns6().rfind(':') + 1);
    const std::string blocked4 = net4 + "3";
    const std::string blocked6 = net6 + "3";
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "two addresses blocked" : "nothing blocked");
        const std::vector<std::string> preblock =
            blocking ? std::vector<std::string>{blocked4, blocked6} : std::vector<std::string>{};
        auto engine = start(build_auto_filter(preblock));
        ASSERT_TRUE(engine);

        const std::string sender = replace_all(replace_all(replace_all(replace_all(
            replace_all(replace_all(R"(
import socket, struct
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("@IFACE@", 0))
mac = s.getsockname()[4]
other = bytes.fromhex("020000007a01")
def sum16(b):
    t = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while t >> 16:
        t = (t & 0xFFFF) + (t >> 16)
    return ~t & 0xFFFF
def v4(src, dst, sport):
    udp = struct.pack("!HHHH", sport, 40000, 12, 0) + b"tarv"
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                    socket.inet_aton(src), socket.inet_aton(dst))
    return 0x0800, h[:10] + struct.pack("!H", sum16(h)) + h[12:] + udp
def v6(src, dst, sport):
    udp = struct.pack("!HHHH", sport, 40000, 12, 0) + b"tarv"
    h = struct.pack("!IHBB16s16s", 0x60000000, len(udp), 17, 64,
                    socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst))
    return 0x86DD, h + udp
def arp():
    return 0x0806, (bytes.fromhex("0001080006040001") + mac + socket.inet_aton("@NS4@") +
                    b"\x00" * 6 + socket.inet_aton("@HOST4@"))
tag_sets = ([], [(0x8100, 10)], [(0x88A8, 20), (0x8100, 10)])
def send(tags, built):
    frame = other + mac
    for tpid, vid in tags:
        frame += struct.pack("!HH", tpid, vid)
    s.send(frame + struct.pack("!H", built[0]) + built[1])
for src4, src6, dst4, dst6 in (("@B4@", "@B6@", "@HOST4@", "@HOST6@"),
                               ("@HOST4@", "@HOST6@", "@B4@", "@B6@"),
                               ("@NS4@", "@NS6@", "@HOST4@", "@HOST6@")):
    for n, tags in enumerate(tag_sets):
        if src4 == "@NS4@":
            send(tags, arp())
        send(tags, v4(src4, dst4, 1000 + n))
        send(tags, v6(src6, dst6, 1000 + n))
)", "@IFACE@", bed_->ns_if()), "@NS4@", bed_->ns4()), "@NS6@", bed_->ns6()),
            "@HOST4@", bed_->host4()), "@HOST6@", bed_->host6()), "@B4@", blocked4);
        const std::string send_round = replace_all(sender, "@B6@", blocked6);

        // (source, destination, tags) of each datagram to port 40000 the engine took.
        std::set<std::tuple<std::string, std::string, int>> seen;
        std::uint64_t datagrams = 0;
        const auto take_ready = [&] {
            PacketInfo p;
            for (Poll r = engine->next_packet(p); r != Poll::Empty; r = engine->next_packet(p)) {
                if (r != Poll::Packet || p.protocol != Protocol::udp() || p.dst_port != 40000) continue;
                ++datagrams;
                seen.emplace(p.src_ip.to_string(), p.dst_ip.to_string(), p.src_port - 1000);
            }
            return seen.size() >= (blocking ? 6U : 18U);
        };
        EXPECT_TRUE(test::poll_until(
            [&] {
                if (take_ready()) return true;
                EXPECT_EQ(bed_->python(send_round), 0);
                return false;
            },
            10s));
        std::set<std::tuple<std::string, std::string, int>> want;
        for (int tags = 0; tags <= 2; ++tags) {
            want.emplace(bed_->ns4(), bed_->host4(), tags);
            want.emplace(bed_->ns6(), bed_->host6(), tags);
            if (blocking) continue;
            want.emplace(blocked4, bed_->host4(), tags);
            want.emplace(blocked6, bed_->host6(), tags);
            want.emplace(bed_->host4(), blocked4, tags);
            want.emplace(bed_->host6(), blocked6, tags);
        }
        EXPECT_EQ(seen, want);
        // Nothing that is not IP came through: tagged ARP is not read as IP 4 bytes on.
        EXPECT_EQ(engine->undecodable(), 0U);
        EXPECT_GE(datagrams, want.size());
    }
}

// Regression: a burst of frames that do not decode (here ARP) must not hold back the
// IP packets behind it.
TEST_F(LiveCapture, NonIpFloodDoesNotStallTheLoop) {
    auto engine = start(std::nullopt);
    ASSERT_TRUE(engine);
    auto counters = std::make_shared<GlobalCounters>();
    PacketLoop loop(counters);
    std::atomic<bool> run_flag{true};
    net::io_context io;
    net::co_spawn(io, run_packet_loop(*engine, loop, run_flag), net::detached);
    std::thread runner([&io] { io.run(); });

    const std::string flood = replace_all(replace_all(R"(
import socket
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("@IFACE@", 0))
mac = s.getsockname()[4]
bcast = b"\xff" * 6
arp = (bcast + mac + b"\x08\x06" + bytes.fromhex("0001080006040001") + mac +
       socket.inet_aton("@NS4@") + b"\x00" * 6 + socket.inet_aton("192.0.2.77"))
for i in range(5000):
    s.send(arp)
ip = (bytes.fromhex("4500001c00004000401100000a0000010a000002") +
      bytes.fromhex("9c4100070008" "0000"))
for i in range(200):
    s.send(bcast + mac + b"\x08\x00" + ip)
)", "@IFACE@", bed_->ns_if()), "@NS4@", bed_->ns4());
    ASSERT_EQ(bed_->python(flood), 0);
    // Read on the loop's own thread, between its turns.
    const auto all_seen = [&] {
        auto seen = std::make_shared<std::promise<bool>>();
        auto answer = seen->get_future();
        net::post(io, [&, seen] {
            seen->set_value(engine->undecodable() >= 5000 && loop.packets() >= 200);
        });
        return answer.wait_for(1s) == std::future_status::ready && answer.get();
    };
    EXPECT_TRUE(test::poll_until(all_seen, 10s));
    run_flag = false;
    runner.join();
    EXPECT_GE(engine->undecodable(), 5000U);
    EXPECT_GE(loop.packets(), 200U);
}

}  // namespace
}  // namespace tarvo::capture

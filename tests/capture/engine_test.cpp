/*
 * Tests the capture engines end to end on capture files written into a temporary directory, along
 * with the frame ring that carries frames between threads and a few engine helpers. Most tests
 * read the same file through two engines: PcapFileSource reads it on the calling thread, and
 * LinuxCaptureEngine::replay reads it through the live engine's capture thread and ring. Replay
 * results arrive asynchronously, so reads poll next_packet in loops bounded by a deadline or by
 * exhaustion. Each engine must be started before it yields packets, and a repeated start or stop
 * is refused. The fixture's write() numbers IP packets by UDP destination port, so one port list
 * checks both count and order.
 */
#include <array>
#include <gtest/gtest.h>

#include <thread>

#include "capture/file_source.h"
#include "capture/frame_ring.h"
#include "capture/live_engine.h"
#include "packet_loop.h"
#include "support/frames.h"
#include "support/temp_dir.h"

namespace tarvo::capture {
namespace {

using namespace tarvo::test;
using namespace std::chrono_literals;

TEST(FrameRing, KeepsOrderAcrossArenaWrapAndReportsFull) {
    // A ring of 4 slots over a 100-byte arena, so it fills either on slots or on bytes.
    FrameRing ring(4, 100);
    const Bytes a(40, 'a');
    const Bytes b(40, 'b');
    const Bytes c(40, 'c');
    EXPECT_EQ(ring.try_push(a), FrameRing::Push::Ok);
    EXPECT_EQ(ring.try_push(b), FrameRing::Push::Ok);
    EXPECT_EQ(ring.try_push(c), FrameRing::Push::Full);  // 120 bytes do not fit in 100
    ASSERT_TRUE(ring.front().has_value());
    EXPECT_EQ((*ring.front())[0], 'a');
    ring.pop();
    // With a gone, its 40 bytes at the arena's start are free again, so c fits there while b sits
    // at 40-79.
    EXPECT_EQ(ring.try_push(c), FrameRing::Push::Ok);  // wraps to the arena's start
    EXPECT_EQ((*ring.front())[0], 'b');
    ring.pop();
    const auto f = ring.front();
    ASSERT_TRUE(f.has_value());
    // The frame read back after wrapping must be all 40 bytes of c, not only its first byte.
    EXPECT_EQ(Bytes(f->begin(), f->end()), c);
    ring.pop();
    EXPECT_FALSE(ring.front().has_value());

    // Four 1-byte frames use all 4 slots while using only 4 of the 100 bytes.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ring.try_push(Bytes(1, 'x')), FrameRing::Push::Ok);
    EXPECT_EQ(ring.try_push(Bytes(1, 'x')), FrameRing::Push::Full);  // out of slots
    ring.close();
    // Once closed, pushes report Closed rather than Full, even though a slot may be free.
    EXPECT_EQ(ring.try_push(Bytes(1, 'x')), FrameRing::Push::Closed);
}

class CaptureFile : public ::testing::Test {
protected:
    // `non_ip` ARP frames, then `ip` UDP packets.
    std::filesystem::path write(std::size_t non_ip, std::size_t ip) {
        // The ARP frames come first, then UDP packets whose destination port is their index 0, 1,
        // 2, ..., which tests use as a sequence number.
        std::vector<Bytes> frames(non_ip, eth(0x0806, arp()));
        for (std::size_t i = 0; i < ip; ++i) {
            frames.push_back(eth(0x0800, ipv4(17, udp(1000, static_cast<std::uint16_t>(i)))));
        }
        const auto path = dir_ / "capture.pcap";
        write_pcap(path, frames);
        return path;
    }

    // `path` read by both engines, started: straight from the file, and through the capture
    // thread as live capture does.
    struct Started {
        // Reads the file directly on the calling thread.
        std::unique_ptr<PcapFileSource> source;
        // Reads the same file on the capture thread, as live capture would.
        std::unique_ptr<LinuxCaptureEngine> replay;
        std::array<CaptureEngine*, 2> engines() const { return {source.get(), replay.get()}; }
        // Each engine type has its own exhausted(), so the pointer decides which one to ask.
        bool exhausted(const CaptureEngine* engine) const {
            return engine == source.get() ? source->exhausted() : replay->exhausted();
        }
    };
    static Started start_both(const std::filesystem::path& path) {
        Started s;
        auto source = PcapFileSource::open(path);
        EXPECT_TRUE(source.has_value());
        // On a failed open it returns an empty Started; callers must check both pointers before
        // use.
        if (!source) return {};
        s.source = std::move(*source);
        // replay() returns the engine directly; any open or filter error appears only at start().
        s.replay = LinuxCaptureEngine::replay(path);
        EXPECT_TRUE(s.source->start().has_value());
        EXPECT_TRUE(s.replay->start().has_value());
        return s;
    }

    TempDir dir_;
};

TEST_F(CaptureFile, StartAndStopTwice) {
    // The same sequence runs on both engines: a poll before start, then two starts and two stops.
    const auto path = write(0, 1);
    auto source = PcapFileSource::open(path);
    ASSERT_TRUE(source.has_value());
    auto replay = LinuxCaptureEngine::replay(path);
    for (CaptureEngine* engine : {static_cast<CaptureEngine*>(source->get()),
                                  static_cast<CaptureEngine*>(replay.get())}) {
        PacketInfo p;
        // Before start there is nothing to read, and the poll reports Empty rather than an error.
        EXPECT_EQ(engine->next_packet(p), Poll::Empty);  // not started
        ASSERT_TRUE(engine->start().has_value());
        const auto again = engine->start();
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind, CaptureError::Kind::AlreadyStarted);
        ASSERT_TRUE(engine->stop().has_value());
        const auto stopped = engine->stop();
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error().kind, CaptureError::Kind::NotStarted);
    }
    // A missing file fails at open, with the PcapError kind.
    EXPECT_EQ(PcapFileSource::open(dir_ / "missing.pcap").error().kind, CaptureError::Kind::PcapError);
}

// The file source opens the stream itself (its own buffer, no stdio lock): a file several
// buffers long, with frames of every size straddling the buffer's refills, reads whole and
// in order through both engines, and one cut inside its last record ends without a frame.
TEST_F(CaptureFile, ReadsAFileManyStreamBuffersLongInOrder) {
    std::vector<Bytes> frames;
    std::size_t bytes = 0;
    // Each record costs a 16-byte header plus its frame, and frames are added until the total
    // passes three stream buffers.
    for (std::uint16_t i = 0; bytes < 3 * PcapHandle::kFileBufferBytes; ++i) {
        // Frame sizes cycle through 60 to 1514 bytes: i=1 gives 60+37=97, and i=40 gives 60+(1480
        // mod 1455)=85. Record edges therefore land at many points in the buffer.
        frames.push_back(padded(eth(0x0800, ipv4(17, udp(1000, i))), 60 + (i * 37U) % 1455));
        bytes += 16 + frames.back().size();
    }
    const auto whole = dir_ / "long.pcap";
    write_pcap(whole, frames);
    const auto cut = dir_ / "cut.pcap";
    std::filesystem::copy_file(whole, cut);
    // Cutting 10 bytes leaves the last record incomplete, so that file must yield one frame fewer.
    std::filesystem::resize_file(cut, std::filesystem::file_size(whole) - 10);

    for (const auto& [path, expected] : {std::pair{whole, frames.size()}, std::pair{cut, frames.size() - 1}}) {
        SCOPED_TRACE(path.filename().string());
        const Started started = start_both(path);
        ASSERT_TRUE(started.source && started.replay);
        for (CaptureEngine* engine : started.engines()) {
            std::vector<std::uint16_t> ports;
            PacketInfo p;
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            // Stops when every frame is read, when the engine is exhausted, or after 10 s, so a
            // stalled engine fails the count instead of hanging.
            while (ports.size() < frames.size() && std::chrono::steady_clock::now() < deadline) {
                const Poll r = engine->next_packet(p);
                if (r == Poll::Packet) ports.push_back(p.dst_port);
                if (started.exhausted(engine)) break;
            }
            ASSERT_EQ(ports.size(), expected);
            // Each port equals its index, so any dropped, repeated or reordered frame fails here.
            for (std::size_t i = 0; i < ports.size(); ++i) ASSERT_EQ(ports[i], i);
            // The truncated record ends the stream and is not counted as an undecodable frame.
            EXPECT_EQ(engine->undecodable(), 0U);
        }
    }

    // Not a capture file: refused with libpcap's word on it; a missing one names the file.
    const auto junk = dir_ / "junk.pcap";
    // 64 bytes of text cannot carry a capture file header.
    write_file(junk, std::string(64, 'x'));
    const auto refused = PcapFileSource::open(junk);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CaptureError::Kind::PcapError);
    EXPECT_FALSE(refused.error().text.empty());
    const auto missing = PcapFileSource::open(dir_ / "missing.pcap");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().text.find("missing.pcap"), std::string::npos);
}

TEST_F(CaptureFile, FilterRestrictsAndBadFilterFails) {
    const auto path = write(3, 10);
    // Of 3 ARP frames and 10 UDP packets, only the one sent to port 4 matches.
    auto source = PcapFileSource::open(path, std::string("udp dst port 4"));
    ASSERT_TRUE(source.has_value());
    ASSERT_TRUE((*source)->start().has_value());
    PacketInfo p;
    std::vector<std::uint16_t> ports;
    // The file source reads on this thread, so it is drained until exhausted with no deadline.
    while (!(*source)->exhausted()) {
        if ((*source)->next_packet(p) == Poll::Packet) ports.push_back(p.dst_port);
    }
    EXPECT_EQ(ports, std::vector<std::uint16_t>{4});

    // An invalid filter on the replay engine is found at start(), not at construction.
    auto bad = LinuxCaptureEngine::replay(path, std::string("udp port ("));
    const auto started = bad->start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, CaptureError::Kind::InvalidFilter);
}

// Each link type's capture, read by the direct file source and by the replay engine (the
// live engine's thread and ring), with its auto-built filter installed: the IP packet
// decodes, the ARP frame is filtered out.
TEST_F(CaptureFile, ReadsEveryLinkTypeTarvoCapturesOn) {
    const Bytes v4 = ipv4(17, udp(1000, 4));
    const Bytes v6 = ipv6(17, udp(1000, 6));
    struct Row {
        const char* name;
        int link_type;
        Bytes ip;
        Bytes non_ip;
        std::uint16_t port;
    };
    // Each row holds one IP frame and one non-IP frame for its link type, and the port the IP
    // frame must yield. RAW, IPV4 and IPV6 have no type field, so their non-IP frame is 20 zero
    // bytes that cannot decode.
    const Row rows[] = {
        {"EN10MB", 1, eth(0x0800, v4), eth(0x0806, arp()), 4},
        {"RAW", 12, v6, Bytes(20, 0), 6},
        {"IPV4", 228, v4, Bytes(20, 0), 4},
        {"IPV6", 229, v6, Bytes(20, 0), 6},
        {"LINUX_SLL", 113, sll(0x86DD, v6), sll(0x0806, arp()), 6},
        {"LINUX_SLL2", 276, sll2(0x0800, v4), sll2(0x0806, arp()), 4},
        {"NULL", 0, loopback(2, false, v4), loopback(7, false, v4), 4},
        {"LOOP", 108, loopback(24, true, v6), loopback(7, true, v6), 6},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto path = dir_ / (std::string(r.name) + ".pcap");
        write_pcap(path, {r.non_ip, r.ip}, r.link_type);
        // Each file is read once with no filter and once with the auto filter's base text.
        for (const std::optional<std::string>& filter : {std::optional<std::string>(),
                                                        std::optional<std::string>("(ip or ip6)")}) {
            auto source = PcapFileSource::open(path, filter);
            ASSERT_TRUE(source.has_value()) << source.error().message();
            auto replay = LinuxCaptureEngine::replay(path, filter);
            // The replay engine starts before the file source; the two are independent, so the
            // order does not matter.
            ASSERT_TRUE(replay->start().has_value());
            ASSERT_TRUE((*source)->start().has_value());
            for (CaptureEngine* engine : {static_cast<CaptureEngine*>(source->get()),
                                          static_cast<CaptureEngine*>(replay.get())}) {
                std::vector<std::uint16_t> ports;
                PacketInfo p;
                const auto deadline = std::chrono::steady_clock::now() + 5s;
                // On IPV4 and IPV6 the filter's "ip" tests nothing, so the non-IP frame
                // may pass it; without a filter it is read and found undecodable.
                while ((ports.empty() || (!filter && engine->undecodable() == 0)) &&
                       std::chrono::steady_clock::now() < deadline) {
                    if (engine->next_packet(p) == Poll::Packet) ports.push_back(p.dst_port);
                }
                EXPECT_EQ(ports, std::vector<std::uint16_t>{r.port});
                if (!filter) {
                    // Without a filter the non-IP frame reaches the decoder and is counted once.
                    EXPECT_EQ(engine->undecodable(), 1U);
                }
            }
        }
    }
}

// Both engines count each refused frame under its reason, read from any thread; the
// undecodable total is their sum.
TEST_F(CaptureFile, CountsDecodeFailuresByReason) {
    // These frames give ARP and type 0x88CC, two unknown Ethernet types; an IPv4 TCP packet with
    // only 10 payload bytes, less than a TCP header; 13 bytes, shorter than the 14-byte Ethernet
    // header; and one valid UDP packet.
    std::vector<Bytes> frames = {eth(0x0806, arp()), eth(0x88CC, Bytes(30, 0)),
                                 eth(0x0800, ipv4(6, Bytes(10, 0))), Bytes(13, 0),
                                 eth(0x0800, ipv4(17, udp(1, 2)))};
    const auto path = dir_ / "malformed.pcap";
    write_pcap(path, frames);
    const Started started = start_both(path);
    ASSERT_TRUE(started.source && started.replay);
    for (CaptureEngine* engine : started.engines()) {
        PacketInfo p;
        int packets = 0;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Polls until the one good packet and all four failures are seen, or 5 s pass.
        while ((packets < 1 || engine->undecodable() < 4) && std::chrono::steady_clock::now() < deadline) {
            if (engine->next_packet(p) == Poll::Packet) ++packets;
        }
        EXPECT_EQ(packets, 1);
        DecodeFailureTotals totals;
        // The totals are read on another thread and joined, to show the counters can be read
        // outside the capture thread.
        std::thread([&] { totals = engine->decode_failures(); }).join();
        EXPECT_EQ(totals[DecodeFailure::UnknownEtherType], 2U);
        EXPECT_EQ(totals[DecodeFailure::TruncatedTcpHeader], 1U);
        EXPECT_EQ(totals[DecodeFailure::TruncatedLinkHeader], 1U);
        EXPECT_EQ(totals.total(), 4U);
        EXPECT_EQ(engine->undecodable(), 4U);
    }
}

TEST_F(CaptureFile, RefusesALinkTypeWithoutADecoder) {
    const auto path = dir_ / "can.pcap";
    // Link type 227 has no decoder.
    write_pcap(path, {Bytes(16, 0)}, 227);  // SocketCAN
    const std::string want = "Unsupported link type: Capture file '" + path.string() +
                             "' has link type CAN_SOCKETCAN (227); Tarvo captures on " +
                             std::string(kSupportedLinkTypes);
    const auto source = PcapFileSource::open(path);
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().kind, CaptureError::Kind::UnsupportedLinkType);
    EXPECT_EQ(source.error().message(), want);
    auto replay = LinuxCaptureEngine::replay(path);
    // The replay engine reports the same message, but only when started, and must be left not
    // running.
    const auto started = replay->start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), want);
    EXPECT_FALSE(replay->running());
}

// Regression: every undecodable frame used to cost the loop a 10 ms pause, so a steady
// trickle of ARP or LLDP frames stalled capture. 5000 of them must not delay the IP
// packets behind them by more than a fraction of a second.
TEST_F(CaptureFile, NonIpFloodDoesNotStallTheLoop) {
    // 5000 ARP frames precede 300 UDP packets.
    auto engine = LinuxCaptureEngine::replay(write(5000, 300));
    ASSERT_TRUE(engine->start().has_value());
    auto counters = std::make_shared<GlobalCounters>();
    PacketLoop loop(counters);
    std::atomic<bool> run_flag{true};
    net::io_context io;
    // The packet loop runs as a coroutine on io until run_flag is cleared.
    net::co_spawn(io, run_packet_loop(*engine, loop, run_flag), net::detached);
    net::steady_timer deadline(io, 1s);
    // After one second the timer clears run_flag, which ends the loop and lets io.run() return.
    // All 300 packets must be counted by then.
    deadline.async_wait([&](auto) { run_flag = false; });
    io.run();
    EXPECT_EQ(loop.packets(), 300U);
    EXPECT_EQ(counters->packet_count.load(), 300U);
    EXPECT_EQ(engine->undecodable(), 5000U);
}

// libpcap's counters are 32 bits: a total must keep growing across their wrap.
TEST(LinuxCaptureEngine, KernelCountersGrowAcrossTheWrap) {
    // Deltas are taken modulo 2^32. From 0xFFFFFFF0 it is 0x10 to the wrap and 0x10 after it, so
    // 0x20. Equal readings give 0.
    EXPECT_EQ(wrapped_delta(10, 15), 5U);
    EXPECT_EQ(wrapped_delta(0xFFFFFFF0U, 0x10U), 0x20U);
    EXPECT_EQ(wrapped_delta(7, 7), 0U);
}

TEST(LinuxCaptureEngine, ConstructionResolvesTheInterface) {
    const DeviceLister lister = [] {
        Device d;
        d.name = "eth0";
        d.up = true;
        return Expected<std::vector<Device>, CaptureError>(std::vector<Device>{d});
    };
    CaptureSettings s;
    s.interface = "eth7";
    // create() resolves the name through the lister, so an unknown name fails with
    // resolve_interface's message before any capture is opened.
    const auto missing = LinuxCaptureEngine::create(s, lister);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "Network interface 'eth7' not found");
    s.interface = "eth0";
    EXPECT_TRUE(LinuxCaptureEngine::create(s, lister).has_value());
}

TEST(LinuxCaptureEngine, LiveStartAndStopTwice) {
    // Opening a live device needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    CaptureSettings s;
    s.interface = "lo";
    s.promiscuous = false;
    // A 1 MB buffer, which buffer_bytes turns into 1,048,576 bytes.
    s.buffer_size_mb = 1;
    auto engine = LinuxCaptureEngine::create(s);
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    ASSERT_TRUE((*engine)->start().has_value());
    EXPECT_EQ((*engine)->start().error().kind, CaptureError::Kind::AlreadyStarted);
    EXPECT_TRUE((*engine)->stop().has_value());
    EXPECT_EQ((*engine)->stop().error().kind, CaptureError::Kind::NotStarted);
    ASSERT_TRUE((*engine)->start().has_value());  // restartable after a stop
    EXPECT_TRUE((*engine)->stop().has_value());
}

}  // namespace
}  // namespace tarvo::capture

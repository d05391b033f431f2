/*
 * Tests the helpers that choose a capture interface, list local addresses, format capture errors,
 * size the capture buffer and build or check BPF filters. Device lists come from the dev() builder
 * and reach the helpers through lister lambdas, so no real interface is touched, and one lister
 * per helper returns an error to exercise the failure path. The filter tests compile text with
 * libpcap for a given link type. The last test compiles the auto-built Ethernet filter on a dead
 * handle and runs it over hand-built tagged frames with pcap_offline_filter.
 */
#include "capture/devices.h"

#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include <memory>

#include "capture/filter.h"
#include "capture/pcap_handle.h"
#include "support/frames.h"

namespace tarvo::capture {
namespace {

// Builds a Device from just the three inputs the cases vary: name, up flag, and whether it carries
// one IPv4 address.
Device dev(std::string name, bool up, bool with_address) {
    Device d;
    d.name = std::move(name);
    d.up = up;
    // The literal always parses, so dereferencing the parse result is sound here.
    if (with_address) d.addresses.push_back(*IpAddr::parse("192.0.2.10"));
    return d;
}

TEST(AutoSelect, PicksTheLastOfTheBestScores) {
    struct Case {
        const char* name;
        std::vector<Device> devices;
        std::optional<std::string> chosen;
    };
    // Each row pairs a device list with the name auto_select must return, or nullopt when none
    // qualifies. Equal scores go to the later device, and a device with addresses beats one
    // without. Down devices are refused, and so are names matching lo, docker, veth, bridges,
    // "any" or "loopback", compared lower-cased. A bare "lo" prefix as in lowan is allowed.
    const Case cases[] = {
        {"two up with addresses: the later", {dev("eth0", true, true), dev("eth1", true, true)}, "eth1"},
        {"only the first has addresses", {dev("eth0", true, true), dev("eth1", true, false)}, "eth0"},
        {"address-less when alone", {dev("wlan0", true, false)}, "wlan0"},
        {"down is rejected", {dev("eth0", false, true)}, std::nullopt},
        {"only lo and docker0", {dev("lo", true, true), dev("docker0", true, true)}, std::nullopt},
        {"names compared lower-cased", {dev("Docker0", true, true), dev("VETH1", true, true)}, std::nullopt},
        {"any and loopback anywhere",
         {dev("company0", true, true), dev("myloopback", true, true), dev("lo:1", true, true)},
         std::nullopt},
        {"bridges rejected, dummy0 accepted",
         {dev("virbr0", true, true), dev("br-1234", true, true), dev("dummy0", true, false)},
         "dummy0"},
        {"lo prefix alone is not rejected", {dev("lowan", true, false)}, "lowan"},
        {"empty list", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Tags any failure with the row's name, since every row runs in this one loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(auto_select(c.devices), c.chosen);
    }
}

TEST(CandidateInterfaces, ListingDiffersFromSelection) {
    const std::vector<Device> devices = {
        dev("lo", true, true),     dev("lowan", true, false), dev("dummy0", true, false),
        dev("veth9", true, true),  dev("eth0", false, true),  dev("eth1", true, true),
        dev("xvirbr", true, true), dev("docker0", true, true),
    };
    // The lister hands back a copy of the fixed list wrapped in the Expected that
    // candidate_interfaces consumes.
    const auto listed = candidate_interfaces([&] { return Expected<std::vector<Device>, CaptureError>(devices); });
    ASSERT_TRUE(listed.has_value());
    std::vector<std::pair<std::string, int>> got;
    for (const auto& c : *listed) got.emplace_back(c.device.name, c.score);
    // The listing keeps a different set from auto_select: lo, lowan, dummy0, xvirbr and docker0
    // are left out, while veth9 and the down eth0 are kept with score -1. Only the up eth1 with an
    // address scores 3.
    const std::vector<std::pair<std::string, int>> want = {{"veth9", -1}, {"eth0", -1}, {"eth1", 3}};
    EXPECT_EQ(got, want);

    // A failing lister's error passes through unchanged, and its message gains the "PCAP error: "
    // prefix.
    const auto failed = candidate_interfaces(
        [] { return Expected<std::vector<Device>, CaptureError>(Unexpected(CaptureError::pcap("boom"))); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "PCAP error: boom");
}

TEST(ResolveInterface, NamesAndErrors) {
    const DeviceLister lister = [] {
        return Expected<std::vector<Device>, CaptureError>(
            std::vector<Device>{dev("lo", true, true), dev("eth0", true, true)});
    };
    // "auto" skips lo and picks eth0. An explicit name is looked up as given, so "lo" is returned
    // even though it is loopback.
    EXPECT_EQ(resolve_interface("auto", lister).value(), "eth0");
    EXPECT_EQ(resolve_interface("lo", lister).value(), "lo");  // only "auto" rejects loopback
    auto missing = resolve_interface("eth9", lister);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "Network interface 'eth9' not found");
    // With only lo present, auto-selection fails and its text is wrapped inside the not-found
    // message, which the test pins word for word.
    auto none = resolve_interface("auto", [] {
        return Expected<std::vector<Device>, CaptureError>(std::vector<Device>{dev("lo", true, true)});
    });
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(),
              "Network interface 'No suitable interface found for auto-selection' not found");
}

TEST(LocalAddresses, SortedAndEmptyOnFailure) {
    std::vector<Device> devices = {dev("eth0", true, false), dev("eth1", true, false)};
    devices[0].addresses = {*IpAddr::parse("2001:db8::1"), *IpAddr::parse("10.0.0.2")};
    devices[1].addresses = {*IpAddr::parse("10.0.0.1"), *IpAddr::parse("10.0.0.2")};
    const auto addrs = local_addresses([&] { return Expected<std::vector<Device>, CaptureError>(devices); });
    ASSERT_EQ(addrs.size(), 3U);
    EXPECT_EQ(addrs[0].to_string(), "10.0.0.1");
    EXPECT_EQ(addrs[2].to_string(), "2001:db8::1");
    EXPECT_TRUE(std::is_sorted(addrs.begin(), addrs.end()));
    // A lister error yields an empty list rather than an error value.
    EXPECT_TRUE(local_addresses([] {
                    return Expected<std::vector<Device>, CaptureError>(Unexpected(CaptureError::pcap("x")));
                }).empty());
}

TEST(CaptureError, DisplayTexts) {
    // Each error kind puts its own prefix before the detail text; the two start/stop kinds take no
    // detail.
    EXPECT_EQ(CaptureError::permission_denied("Run as root (or grant CAP_NET_RAW) for packet capture").message(),
              "Permission denied: Run as root (or grant CAP_NET_RAW) for packet capture");
    EXPECT_EQ(CaptureError::invalid_filter("syntax error").message(), "Invalid BPF filter: syntax error");
    EXPECT_EQ(CaptureError::already_started().message(), "Capture already started");
    EXPECT_EQ(CaptureError::not_started().message(), "Capture not started");
}

TEST(BufferBytes, MebibytesUpToTheIntLimit) {
    // Megabytes become bytes by multiplying by 1,048,576. For example, 64 gives 67,108,864 and
    // 2047 gives 2,146,435,072. 2048 would be 2,147,483,648, one past the largest int, so it and
    // anything larger clamp to 2,147,483,647.
    EXPECT_EQ(buffer_bytes(0), 0);
    EXPECT_EQ(buffer_bytes(64), 67'108'864);
    EXPECT_EQ(buffer_bytes(2047), 2'146'435'072);
    EXPECT_EQ(buffer_bytes(2048), 2'147'483'647);
    EXPECT_EQ(buffer_bytes(~0ULL), 2'147'483'647);
}

// A configured filter is judged on the device's own link type: one that reads Ethernet
// fields falls back on raw IP, and the auto-built filter compiles on every link type that
// has a decoder.
TEST(Filter, ValidatedOnTheDevicesLinkType) {
    // Link type 12 is raw IP, where frames carry no Ethernet header.
    constexpr int kRaw = 12;
    EXPECT_TRUE(validate_filter("ether host 02:00:00:00:00:01").has_value());
    // The same Ethernet-field filter that compiles on the default link type is refused on raw IP.
    EXPECT_FALSE(validate_filter("ether host 02:00:00:00:00:01", kRaw).has_value());
    EXPECT_EQ(choose_filter(std::string("ether broadcast"), {}), "ether broadcast");
    // On raw IP the configured Ethernet filter cannot compile, so the auto-built filter for the
    // blocked host replaces it.
    EXPECT_EQ(choose_filter(std::string("ether broadcast"), {"203.0.113.5"}, kRaw),
              "(ip or ip6) and not (host 203.0.113.5)");
    EXPECT_EQ(choose_filter(std::string("tcp port 22"), {}, kRaw), "tcp port 22");
    // Every listed link type must have a decoder, and its auto-built filter for one IPv4 and one
    // IPv6 address must compile on it.
    for (const int link_type : {0, 1, 12, 108, 113, 228, 229, 276}) {
        SCOPED_TRACE(link_type);
        ASSERT_NE(decoder_for(link_type), nullptr);
        const auto ok =
            validate_filter(build_auto_filter({"203.0.113.5", "2001:db8::5"}, link_type), link_type);
        EXPECT_TRUE(ok.has_value()) << ok.error();
    }
}

TEST(Filter, ValidationAndAutoBuiltText) {
    EXPECT_TRUE(validate_filter("tcp port 80").has_value());
    EXPECT_TRUE(validate_filter("(ip or ip6) and not (host 203.0.113.5)").has_value());
    // A filter that fails to compile is reported with its own text quoted, followed by libpcap's
    // message.
    const auto bad = validate_filter("tcp port nonsense(");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("Invalid BPF filter 'tcp port nonsense(': ")) << bad.error();

    constexpr int kEth = 1;
    constexpr int kRaw = 12;
    constexpr int kSll = 113;
    // Bytes 12-13 hold the Ethernet type field. These clauses match any of the three tag
    // identifiers there, and tags16 checks the same four bytes further on, after one tag.
    const std::string tags12 = "(ether[12:2] = 0x8100 or ether[12:2] = 0x88a8 or ether[12:2] = 0x9100)";
    const std::string tags16 = "(ether[16:2] = 0x8100 or ether[16:2] = 0x88a8 or ether[16:2] = 0x9100)";
    // What Ethernet's filter lets through behind one and behind two tags.
    const auto tagged = [&](const std::string& one, const std::string& two) {
        return " or (" + tags12 + " and (" + one + " or (" + tags16 + " and " + two + ")))";
    };
    // Behind one 4-byte tag the IPv4 header starts at byte 18, so its source address is at
    // 18+12=30 and its destination at 34. Behind two tags everything moves 4 bytes, to 34 and 38.
    const std::string v4_at16 = "ether[30:4] = 0xcb007105 or ether[34:4] = 0xcb007105";
    const std::string v4_at20 = "ether[34:4] = 0xcb007105 or ether[38:4] = 0xcb007105";
    // An IPv6 address is matched as four 32-bit words. Behind one tag the source starts at 18+8=26
    // and the destination at 18+24=42; the at20 form adds 4 to each.
    const std::string v6_at16 =
        "(ether[26:4] = 0x20010db8 and ether[30:4] = 0x00000000 and ether[34:4] = 0x00000000 and "
        "ether[38:4] = 0x00000005) or (ether[42:4] = 0x20010db8 and ether[46:4] = 0x00000000 and "
        "ether[50:4] = 0x00000000 and ether[54:4] = 0x00000005)";
    const std::string v6_at20 =
        "(ether[30:4] = 0x20010db8 and ether[34:4] = 0x00000000 and ether[38:4] = 0x00000000 and "
        "ether[42:4] = 0x00000005) or (ether[46:4] = 0x20010db8 and ether[50:4] = 0x00000000 and "
        "ether[54:4] = 0x00000000 and ether[58:4] = 0x00000005)";
    struct Case {
        const char* name;
        std::vector<std::string> preblock;
        int link_type;
        std::string want;
    };
    // Ethernet filters get the untagged host test plus the tagged byte-offset tests. Raw IP and
    // cooked captures get only the host test. Entries that are not addresses are dropped, and "(ip
    // or ip6)" alone remains when nothing is left to block.
    const Case cases[] = {
        {"ethernet, nothing blocked", {}, kEth,
         "(ip or ip6)" + tagged("(ether[16:2] = 0x0800 or ether[16:2] = 0x86dd)",
                                "(ether[20:2] = 0x0800 or ether[20:2] = 0x86dd)")},
        {"ethernet, one IPv4 address", {"203.0.113.5"}, kEth,
         "((ip or ip6) and not (host 203.0.113.5))" +
             tagged("((ether[16:2] = 0x0800 and not (" + v4_at16 + ")) or ether[16:2] = 0x86dd)",
                    "((ether[20:2] = 0x0800 and not (" + v4_at20 + ")) or ether[20:2] = 0x86dd)")},
        {"ethernet, both families", {"203.0.113.5", "2001:db8::5"}, kEth,
         "((ip or ip6) and not (host 203.0.113.5 or host 2001:db8::5))" +
             tagged("((ether[16:2] = 0x0800 and not (" + v4_at16 +
                        ")) or (ether[16:2] = 0x86dd and not (" + v6_at16 + ")))",
                    "((ether[20:2] = 0x0800 and not (" + v4_at20 +
                        ")) or (ether[20:2] = 0x86dd and not (" + v6_at20 + ")))")},
        // A word would be looked up as a host name, or fail to compile and stop capture.
        {"raw IP, a word left out", {"evil", "203.0.113.5"}, kRaw,
         "(ip or ip6) and not (host 203.0.113.5)"},
        {"raw IP, only a word", {"evil"}, kRaw, "(ip or ip6)"},
        {"cooked, both families", {"203.0.113.5", "2001:db8::5"}, kSll,
         "(ip or ip6) and not (host 203.0.113.5 or host 2001:db8::5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each built text is both compared exactly and compiled on its own link type, so a wanted
        // string that libpcap rejects also fails.
        const std::string built = build_auto_filter(c.preblock, c.link_type);
        EXPECT_EQ(built, c.want);
        const auto ok = validate_filter(built, c.link_type);
        EXPECT_TRUE(ok.has_value()) << ok.error();
    }

    // A configured filter that compiles is kept even when addresses are to be blocked.
    EXPECT_EQ(choose_filter(std::string("udp"), {"203.0.113.5"}), "udp");
    // A filter that does not compile falls back to the auto-built one for the same link type.
    EXPECT_EQ(choose_filter(std::string("udp port ("), {"203.0.113.5"}, kRaw),
              "(ip or ip6) and not (host 203.0.113.5)");
    // Without a link type argument the fallback is the Ethernet form of the auto-built filter.
    EXPECT_EQ(choose_filter(std::string("udp port ("), {"203.0.113.5"}),
              build_auto_filter({"203.0.113.5"}));
    // No configured filter and nothing to block leaves just the IP test.
    EXPECT_EQ(choose_filter(std::nullopt, {}, kRaw), "(ip or ip6)");
}

// The auto-built Ethernet filter run over frames as a capture file holds them, every tag in
// the bytes: IP with no tag, one or two passes, unless it is to or from a blocked address;
// what is not IP stays out. (A live socket's view, the outer tag in the metadata, is tested
// on a veth pair by LiveCapture.AutoFilterTakesTaggedIpAndKeepsBlockedHostsOut.)
TEST(Filter, AutoBuiltFilterOnTaggedFrames) {
    using test::Bytes;
    // A dead Ethernet handle with a 65535-byte snapshot length lets filters compile with no
    // device; the unique_ptr closes it on every exit from the test.
    const std::unique_ptr<pcap_t, decltype(&pcap_close)> dead(pcap_open_dead(DLT_EN10MB, 65535),
                                                              &pcap_close);
    ASSERT_TRUE(dead);
    // "not-an-address" must be dropped by the builder, or compiling would look it up as a host
    // name or fail.
    const std::string filter = build_auto_filter({"203.0.113.5", "2001:db8::5", "not-an-address"});
    bpf_program program{};
    // Compiled with optimization on and a zero netmask; on failure the handle's message is shown.
    ASSERT_EQ(pcap_compile(dead.get(), &program, filter.c_str(), 1, 0), 0) << pcap_geterr(dead.get());
    const auto passes = [&](const Bytes& frame) {
        pcap_pkthdr header{};
        // Both lengths are the whole frame, so the filter sees every byte of it.
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
        return pcap_offline_filter(&program, &header, frame.data()) != 0;
    };
    // Wraps a payload in 0, 1 or 2 tags. Case 3 is also two tags, but with 0x9100 as the outer
    // identifier instead of 0x88a8.
    const auto in_tags = [](int tags, std::uint16_t type, const Bytes& payload) {
        switch (tags) {
            case 0: return test::eth(type, payload);
            case 1: return test::eth(0x8100, test::vlan(type, payload));
            case 2: return test::eth(0x88a8, test::vlan(0x8100, test::vlan(type, payload)));
            default: return test::eth(0x9100, test::vlan(0x8100, test::vlan(type, payload)));
        }
    };
    struct Peer {
        const char* name;
        bool v6;
        std::string src;
        std::string dst;
        bool blocked;
    };
    const Peer peers[] = {
        {"v4", false, "198.51.100.7", "192.0.2.1", false},
        {"v4 from blocked", false, "203.0.113.5", "192.0.2.1", true},
        {"v4 to blocked", false, "192.0.2.1", "203.0.113.5", true},
        {"v4 near blocked", false, "203.0.113.6", "192.0.2.1", false},
        {"v6", true, "2001:db8::7", "2001:db8::1", false},
        {"v6 from blocked", true, "2001:db8::5", "2001:db8::1", true},
        {"v6 to blocked", true, "2001:db8::1", "2001:db8::5", true},
        {"v6 sharing 3 words with blocked", true, "2001:db8::6", "2001:db8::1", false},
    };
    for (int tags = 0; tags <= 3; ++tags) {
        for (const auto& p : peers) {
            SCOPED_TRACE(testing::Message() << p.name << " behind " << tags << " tags");
            const Bytes udp = test::udp(1000, 53);
            const Bytes frame = p.v6 ? in_tags(tags, 0x86dd, test::ipv6(17, udp, p.src, p.dst))
                                     : in_tags(tags, 0x0800, test::ipv4(17, udp, p.src, p.dst));
            // A frame must pass exactly when neither of its addresses is blocked, at every tag
            // depth.
            EXPECT_EQ(passes(frame), !p.blocked);
        }
        SCOPED_TRACE(testing::Message() << "ARP behind " << tags << " tags");
        // ARP is not IP, so it is dropped at every tag depth.
        EXPECT_FALSE(passes(in_tags(tags, 0x0806, test::arp())));
    }
    // Releases the compiled program's instructions; the handle itself is closed by its unique_ptr.
    pcap_freecode(&program);
}

}  // namespace
}  // namespace tarvo::capture

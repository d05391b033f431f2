/*
 * Defines what a detection is made of: its category, its severity, and fixed text for each kind.
 * ThreatDetection bundles these with the source address. The tracker fills description from the
 * text constants below, whose storage lasts for the program, so the view stays valid.
 */
#pragma once

#include <cstdint>
#include <string_view>

#include "util/ip.h"

namespace tarvo::detector {

// The explicit values leave gaps, so they cannot serve as array indices. The tracker's
// cooldown_slot maps each one to a dense slot from 0 to 10.
enum class ThreatCategory : std::uint8_t {
    PingSweep = 0,
    PingFlood = 1,
    SynScan = 2,
    ConnectScan = 3,
    NullScan = 4,
    FinScan = 5,
    XmasScan = 6,
    AckScan = 7,
    UdpScan = 10,
    OsScan = 11,
    SynFlood = 14,
};

// Each of the 11 categories appears once, in value order. Loop over this array rather than a
// numeric range, which would hit the missing values.
inline constexpr ThreatCategory kThreatCategories[] = {
    ThreatCategory::PingSweep, ThreatCategory::PingFlood, ThreatCategory::SynScan,
    ThreatCategory::ConnectScan, ThreatCategory::NullScan, ThreatCategory::FinScan,
    ThreatCategory::XmasScan, ThreatCategory::AckScan, ThreatCategory::UdpScan,
    ThreatCategory::OsScan, ThreatCategory::SynFlood};

// Ordered so that a larger value means more severe, from 1 to 4.
enum class Severity : std::uint8_t { Low = 1, Medium = 2, High = 3, Critical = 4 };

// "SYN_SCAN", "PING_FLOOD", ...
std::string_view describe(ThreatCategory c);
// "LOW", "MEDIUM", "HIGH", "CRITICAL"
std::string_view describe(Severity s);
// "[~]", "[!]", "[!!]", "[!!!]"
std::string_view marker(Severity s);

struct ThreatDetection {
    std::string_view description;  // static text
    IpAddr source;
    Severity severity;
    ThreatCategory category;
};

namespace text {
inline constexpr std::string_view kPingFlood = "ICMP echo flood — potential DoS";
inline constexpr std::string_view kPingSweep = "ICMP echo sweep — host discovery scan";
inline constexpr std::string_view kAckScan = "ACK scan (firewall mapping) — nmap -sA";
// Reported under ConnectScan: the tracker fires that category with this text when a port history
// holds a sequential run.
inline constexpr std::string_view kSequentialScan = "Sequential port scan — automated tool";
inline constexpr std::string_view kSynScan = "SYN scan (half-open) — nmap -sS";
inline constexpr std::string_view kUdpScan = "UDP scan — nmap -sU";
inline constexpr std::string_view kNullScan = "NULL scan (no TCP flags) — nmap -sN";
inline constexpr std::string_view kXmasScan = "XMAS scan (FIN+PSH+URG) — nmap -sX";
inline constexpr std::string_view kConnectScan = "Connect scan (full TCP) — nmap -sT";
inline constexpr std::string_view kSynFlood = "SYN flood DoS — high-rate SYNs with no ACK";
inline constexpr std::string_view kOsScan = "OS fingerprinting — nmap -O / weird TCP flags";
inline constexpr std::string_view kFinScan = "FIN scan (FIN only) — nmap -sF";
}  // namespace text

}  // namespace tarvo::detector

#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "stats/live_stats.h"
#include "util/ip.h"
#include "util/saturating.h"

namespace tarvo::stats {

// A set of at most 256 addresses for one statistics window: open addressing in storage
// that clear() keeps, so a process's steady traffic allocates nothing once warm. The two
// addresses seen last are answered without hashing: a flow's packets alternate between
// the same two ends.
class AddressSet {
public:
    static constexpr std::size_t kMax = 256;
    // true when `a` was added; false when present or the set is full.
    bool insert(const IpAddr& a) {
        if (recent_count_ > 0 && a == recent_[0]) return false;
        if (recent_count_ > 1 && a == recent_[1]) return false;
        recent_[1] = recent_[0];
        recent_[0] = a;
        if (recent_count_ < 2) ++recent_count_;
        return insert_slot(a);
    }
    void clear();
    std::size_t size() const noexcept { return size_; }

private:
    bool insert_slot(const IpAddr& a);
    void grow();
    // What every insert reads first, then what only a new address needs.
    std::uint8_t recent_count_ = 0;
    IpAddr recent_[2];
    std::size_t size_ = 0;
    std::vector<IpAddr> slots_;
    std::vector<std::uint8_t> used_;
};

// Traffic per local process, owned by the packet loop (no lock). At most 512 processes:
// a full table first drops processes idle for more than 300 seconds, then those with
// nothing counted; a packet that still finds no room is left out of the statistics, and a
// WARN says so at most once every 10 seconds with the number left out since the last one.
class ProcStats {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxEntries = 512;
    static constexpr std::size_t kInitialEntries = 128;
    static constexpr std::size_t kMaxProtocols = 16;
    static constexpr auto kIdleLimit = std::chrono::seconds(300);
    static constexpr auto kFullReportInterval = std::chrono::seconds(10);
    static constexpr std::size_t kTopCount = 8;

    // What count_packet reads and writes fills the first two cache lines: the counts and
    // the first word of the protocols (TCP, UDP, ICMP and ICMPv6 all lie below 64), then the
    // destinations' two recent addresses.
    struct alignas(64) Entry {
        std::uint32_t pid = 0;
        bool named = false;  // name is not empty
        Clock::time_point last_seen;
        std::uint64_t window_packets = 0, window_bytes = 0;
        std::uint64_t packets = 0, bytes = 0;
        std::bitset<256> protocols;  // by IP protocol number: one label per number
        AddressSet destinations;
        std::uint64_t unique_dsts = 0;
        std::uint64_t window_blocked = 0, window_alerted = 0;
        std::uint64_t blocked = 0, alerted = 0;
        std::size_t protocol_count = 0;
        std::uint64_t protocol_cnt = 0;
        std::string name;
    };

    ProcStats();

    // false when the table had no room for a new process. Only destinations are counted
    // per window: a count of sources would be published nowhere and cost every packet.
    // Inline: it runs for every attributed packet, nearly always for a process counted
    // a moment ago.
    bool count_packet(std::uint32_t pid, std::string_view name, std::uint64_t length,
                      const IpAddr& /*src*/, const IpAddr& dst, std::uint8_t protocol,
                      Clock::time_point now) {
        Entry* e = recent_[pid & (kRecent - 1)];
        if (e == nullptr || e->pid != pid) [[unlikely]] {
            e = enter(pid, name, now);
            if (e == nullptr) return false;
        }
        if (!e->named) [[unlikely]] {
            e->name = name;
            e->named = !name.empty();
        }
        e->window_packets = saturating_add(e->window_packets, 1);
        e->window_bytes = saturating_add(e->window_bytes, length);
        e->packets = saturating_add(e->packets, 1);
        e->bytes = saturating_add(e->bytes, length);
        e->last_seen = now;
        if (e->destinations.insert(dst)) e->unique_dsts = saturating_add(e->unique_dsts, 1);
        if (!e->protocols.test(protocol)) [[unlikely]] count_new_protocol(*e, protocol);
        return true;
    }
    // Existing entries only.
    void count_alert(std::uint32_t pid, Clock::time_point now);
    void count_block(std::uint32_t pid, Clock::time_point now);

    // Empties every window, then drops processes idle for more than 300 seconds.
    void reset_window(Clock::time_point now);

    // The busiest processes: blocked, then alerted, then packets, all descending; entries
    // with nothing counted are never listed.
    std::vector<ProcSummary> top(std::size_t n = kTopCount) const;

    std::size_t size() const noexcept { return entries_.size(); }
    const Entry* find(std::uint32_t pid) const;
    std::uint64_t dropped_total() const noexcept { return dropped_total_; }

private:
    Entry* lookup(std::uint32_t pid);
    // The entry of `pid`, made when there is room; null when there is none.
    Entry* enter(std::uint32_t pid, std::string_view name, Clock::time_point now);
    static void count_new_protocol(Entry& e, std::uint8_t protocol);
    bool make_room(Clock::time_point now);
    void drop_idle(Clock::time_point now);
    void report_full(std::uint32_t pid, Clock::time_point now);

    std::unordered_map<std::uint32_t, Entry> entries_;
    // Entries of recently counted processes by the low bits of their PIDs: the map's find
    // costs a division and a chain walk for every packet. Cleared whenever entries go.
    static constexpr std::size_t kRecent = 256;
    std::array<Entry*, kRecent> recent_{};
    std::uint64_t dropped_since_report_ = 0;
    std::uint64_t dropped_total_ = 0;
    Clock::time_point next_full_report_ = Clock::time_point::min();
};

}  // namespace tarvo::stats

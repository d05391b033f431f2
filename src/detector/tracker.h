#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "detector/gate.h"
#include "detector/threat.h"
#include "util/ip.h"

namespace tarvo::detector {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Per-source detection state. The fields an established flow's packet reads come first:
// with the table's key and stamp they fill its slot's first cache line, and the vectors
// and cooldowns behind them are touched only by a new port, a SYN, ICMP or a detection.
struct SourceState {
    static constexpr std::size_t kMaxFlagCombos = 16;
    // Enough SYN times for the highest flood threshold (1000, for known applications):
    // a cap of 256 would make the 400 and 1000 thresholds unreachable.
    static constexpr std::size_t kMaxSynTimes = 1024;

    Instant last_seen{};
    std::uint64_t packet_count = 0;
    std::uint64_t flag_combos = 0;  // bit n: flag combination n was seen (n < 64)
    std::uint16_t last_port = 0;    // the history's newest port (while distinct_count > 0)
    std::uint8_t flag_combo_count = 0;
    std::uint8_t odd_flag_combos = 0;  // stored combinations among 0, 1, 41 and 63
    bool syn_only_seen = false;
    // The distinct ports hold 12 consecutive numbers: only then can the history be
    // sequential, so the sequential test is skipped while this is false.
    bool has_port_run = false;
    // Copies of last_port that arrived after its newest entry in port_history and are not
    // written there yet: a flow's repeated port is a count, not a write to the vector.
    std::uint8_t repeats = 0;
    std::uint8_t distinct_count = 0;  // distinct_ports.size(), at most 255

    // The destination ports in arrival order: port_history, then `repeats` copies of
    // last_port (history() spells them out). The history is empty exactly when the
    // distinct ports are.
    std::vector<std::uint16_t> port_history;
    std::vector<std::uint16_t> distinct_ports;  // sorted
    std::vector<Instant> syn_times;             // SYN without ACK
    std::vector<Instant> icmp_times;
    // Last detection per category (Instant{} = never), indexed by cooldown_slot().
    std::array<Instant, 11> cooldowns{};

    // Back to a new source's state, keeping the vectors' allocations for reuse.
    void reset();

    // Bounds the vectors again: newest 64 ports (or none once 65 distinct ports were
    // seen), newest kMaxSynTimes SYN times, newest 128 ICMP times.
    void compact();

    // The whole port history, held-back repeats included.
    std::vector<std::uint16_t> history() const;
};

// The per-source states: an open-addressing index over a slab of slots. Each slot carries
// the table's clock at its last use, so a hit costs one store to a line the lookup read
// anyway; eviction takes the least recently used source from a list of the oldest slots,
// gathered by a scan once that list is used up (a scan per capacity/16 evictions). Never
// holds more than its capacity.
class SourceTable {
public:
    explicit SourceTable(std::size_t capacity);

    // The source's state, created when absent (a full table first evicts the least
    // recently used source); the source becomes the most recently used.
    SourceState& get_or_create(const IpAddr& src) {
        std::uint32_t slot = find(src);
        if (slot == kNil) slot = insert(src);
        Slot& s = slots_[slot];
        s.stamp = ++clock_;
        return s.state;
    }
    bool contains(const IpAddr& src) const { return find(src) != kNil; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }

    // Removes every source for which `remove(state)` is true; calls `keep(state)` on the rest.
    template <typename Remove, typename Keep>
    void sweep(Remove remove, Keep keep) {
        for (std::uint32_t i = 0; i < slots_.size(); ++i) {
            if (!slots_[i].live) continue;
            if (remove(slots_[i].state)) {
                erase(i);
            } else {
                keep(slots_[i].state);
            }
        }
    }

private:
    static constexpr std::uint32_t kNil = 0xFFFFFFFFU;
    // Key, stamp and the state's first fields share the first cache line.
    struct alignas(64) Slot {
        IpAddr key;
        bool live = false;
        std::uint64_t stamp = 0;  // clock_ at the last use: unique, larger is more recent
        SourceState state;
    };
    struct Candidate {
        std::uint64_t stamp;
        std::uint32_t slot;
    };

    std::size_t home(const IpAddr& a) const { return std::hash<IpAddr>{}(a) & mask_; }
    std::uint32_t find(const IpAddr& src) const {
        for (std::size_t i = home(src);; i = (i + 1) & mask_) {
            const std::uint32_t entry = index_[i];
            if (entry == 0) return kNil;
            if (slots_[entry - 1].key == src) return entry - 1;
        }
    }
    std::uint32_t insert(const IpAddr& src);
    void erase(std::uint32_t slot);
    std::uint32_t least_recent();
    void gather_oldest();

    std::size_t capacity_;
    std::size_t mask_;
    std::vector<std::uint32_t> index_;  // slot + 1, or 0 for an empty position
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::size_t size_ = 0;
    std::uint64_t clock_ = 0;
    // The oldest live slots as last gathered, oldest last; an entry whose slot was used or
    // erased since no longer matches its stamp and is skipped. Every live slot outside the
    // list is younger than every entry in it, so the oldest matching entry is the least
    // recently used source.
    std::vector<Candidate> oldest_;
};

// Classifies each source's recent TCP, UDP and ICMP behaviour into scan and flood
// categories. Owned by the packet loop (no locking). The number of sources is capped:
// when the map is full, the source seen longest ago makes room for a new one, so a
// flood of spoofed addresses cannot grow memory without bound.
class ScanTracker {
public:
    // Sized so that even sources at their largest (about 10 KiB each, mostly SYN times)
    // keep the whole daemon below 256 MB.
    static constexpr std::size_t kDefaultCapacity = 16'384;

    explicit ScanTracker(Instant now, std::size_t capacity = kDefaultCapacity);

    // `cls` is the class of the packet's process (classify_process).
    std::optional<ThreatDetection> observe_udp(const IpAddr& src, std::uint16_t dst_port,
                                               ProcessClass cls, bool inbound_to_inside, Instant now);
    // `flags` packed FIN=1, SYN=2, RST=4, PSH=8, ACK=16, URG=32.
    std::optional<ThreatDetection> observe_tcp(const IpAddr& src, std::uint16_t dst_port,
                                               std::uint8_t flags, ProcessClass cls,
                                               bool inbound_to_inside, Instant now);
    std::optional<ThreatDetection> observe_icmp(const IpAddr& src, ProcessClass cls,
                                                bool inbound_to_inside, Instant now);

    // Called on the loop's clock, with traffic or without; collects idle sources at most
    // once every 60 seconds.
    void maintenance_tick(Instant now);

    // The source's state, created (evicting the least recently seen source when full).
    SourceState& entry(const IpAddr& src);

    std::size_t size() const noexcept { return sources_.size(); }
    std::size_t capacity() const noexcept { return sources_.capacity(); }
    bool contains(const IpAddr& src) const { return sources_.contains(src); }

private:
    void collect_garbage(Instant now);

    SourceTable sources_;
    Instant last_gc_;
};

// Sequential-scan test: the newest distinct ports (up to 64) hold a run of at
// least 12 neighbours that differ by exactly 1.
bool is_sequential(const std::vector<std::uint16_t>& port_history);

}  // namespace tarvo::detector

/*
 * Implements the per-process table: an unordered_map of entries keyed by PID, with a 256-slot
 * array of entry pointers as a cache in front of it. Every path that erases entries clears that
 * cache, because erasing leaves its pointers dangling. Inserting does not clear it, since map
 * elements keep their addresses across rehashing. When the table is full, make_room frees space
 * and report_full counts the drops and rate-limits the warning.
 */
#include "stats/proc_stats.h"

#include <algorithm>

#include "logger/logger.h"
#include "util/saturating.h"

namespace tarvo::stats {
namespace {

constexpr std::string_view kTarget = "tarvo";

bool idle_too_long(const ProcStats::Entry& e, ProcStats::Clock::time_point now) {
    return now - e.last_seen > ProcStats::kIdleLimit;
}

}  // namespace

bool AddressSet::insert_slot(const IpAddr& a) {
    if (size_ >= kMax) return false;
    // Load stays at one half or less, so probing always meets a free slot. Example: with 8 slots
    // and 4 in use, (4 + 1) * 2 = 10 > 8, so the set grows to 16.
    if (slots_.empty() || (size_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<IpAddr>{}(a) & mask;; i = (i + 1) & mask) {
        if (!used_[i]) {
            slots_[i] = a;
            used_[i] = 1;
            ++size_;
            return true;
        }
        if (slots_[i] == a) return false;
    }
}

void AddressSet::clear() {
    std::fill(used_.begin(), used_.end(), std::uint8_t{0});
    size_ = 0;
    recent_count_ = 0;
}

void AddressSet::grow() {
    const std::size_t capacity = slots_.empty() ? 8 : slots_.size() * 2;
    std::vector<IpAddr> old_slots(capacity);
    std::vector<std::uint8_t> old_used(capacity, 0);
    old_slots.swap(slots_);
    old_used.swap(used_);
    // Reinsertion counts size_ up again. It cannot trigger a second grow, because the old count is
    // at most half the new capacity.
    size_ = 0;
    for (std::size_t i = 0; i < old_slots.size(); ++i) {
        if (old_used[i]) insert_slot(old_slots[i]);
    }
}

ProcStats::ProcStats() { entries_.reserve(kInitialEntries); }

ProcStats::Entry* ProcStats::lookup(std::uint32_t pid) {
    Entry*& slot = recent_[pid & (kRecent - 1)];
    if (slot != nullptr && slot->pid == pid) return slot;
    const auto it = entries_.find(pid);
    if (it == entries_.end()) return nullptr;
    slot = &it->second;
    return slot;
}

const ProcStats::Entry* ProcStats::find(std::uint32_t pid) const {
    const auto it = entries_.find(pid);
    return it == entries_.end() ? nullptr : &it->second;
}

void ProcStats::drop_idle(Clock::time_point now) {
    std::erase_if(entries_, [&](const auto& kv) { return idle_too_long(kv.second, now); });
    recent_.fill(nullptr);
}

bool ProcStats::make_room(Clock::time_point now) {
    drop_idle(now);
    if (entries_.size() < kMaxEntries) return true;
    std::erase_if(entries_, [](const auto& kv) {
        const Entry& e = kv.second;
        // These are the entries that top() never lists.
        return e.packets == 0 && e.blocked == 0 && e.alerted == 0;
    });
    recent_.fill(nullptr);
    return entries_.size() < kMaxEntries;
}

void ProcStats::report_full(std::uint32_t pid, Clock::time_point now) {
    dropped_since_report_ = saturating_add(dropped_since_report_, 1);
    dropped_total_ = saturating_add(dropped_total_, 1);
    // next_full_report_ starts at the clock's minimum, so the first drop logs at once. Example:
    // drops at 0 s, 3 s, 5 s and 10 s give one warning at 0 s reporting 1 and another at 10 s
    // reporting 3.
    if (now < next_full_report_) return;
    logger::warn(kTarget, "proc_stats full — dropping attribution",
                 {{"pid", std::uint64_t{pid}},
                  {"max", std::uint64_t{kMaxEntries}},
                  {"dropped", dropped_since_report_}});
    dropped_since_report_ = 0;
    next_full_report_ = now + kFullReportInterval;
}

ProcStats::Entry* ProcStats::enter(std::uint32_t pid, std::string_view name, Clock::time_point now) {
    if (const auto it = entries_.find(pid); it != entries_.end()) {
        recent_[pid & (kRecent - 1)] = &it->second;
        return &it->second;
    }
    if (entries_.size() >= kMaxEntries && !make_room(now)) {
        report_full(pid, now);
        return nullptr;
    }
    Entry& e = entries_.try_emplace(pid).first->second;
    e.pid = pid;
    e.name = name;
    e.named = !name.empty();
    recent_[pid & (kRecent - 1)] = &e;
    return &e;
}

void ProcStats::count_new_protocol(Entry& e, std::uint8_t protocol) {
    // The cap is per window, since protocol_count resets with the window. A protocol skipped here
    // stays unset, so later packets of it come back here and return.
    if (e.protocol_count >= kMaxProtocols) return;
    e.protocols.set(protocol);
    ++e.protocol_count;
    // protocol_cnt is never reset, so a protocol first seen in each of three windows adds three.
    e.protocol_cnt = saturating_add(e.protocol_cnt, 1);
}

void ProcStats::count_alert(std::uint32_t pid, Clock::time_point now) {
    if (Entry* e = lookup(pid)) {
        e->window_alerted = saturating_add(e->window_alerted, 1);
        e->alerted = saturating_add(e->alerted, 1);
        e->last_seen = now;
    }
}

void ProcStats::count_block(std::uint32_t pid, Clock::time_point now) {
    if (Entry* e = lookup(pid)) {
        e->window_blocked = saturating_add(e->window_blocked, 1);
        e->blocked = saturating_add(e->blocked, 1);
        e->last_seen = now;
    }
}

void ProcStats::reset_window(Clock::time_point now) {
    for (auto& [pid, e] : entries_) {
        e.window_packets = e.window_bytes = e.window_blocked = e.window_alerted = 0;
        e.destinations.clear();
        e.protocols.reset();
        e.protocol_count = 0;
    }
    // Totals such as packets, blocked and unique_dsts are kept, so unique_dsts sums each window's
    // distinct destinations.
    drop_idle(now);
}

std::vector<ProcSummary> ProcStats::top(std::size_t n) const {
    std::vector<const Entry*> listed;
    listed.reserve(entries_.size());
    for (const auto& [pid, e] : entries_) {
        if (e.packets > 0 || e.blocked > 0 || e.alerted > 0) listed.push_back(&e);
    }
    const auto busier = [](const Entry* a, const Entry* b) {
        if (a->blocked != b->blocked) return a->blocked > b->blocked;
        if (a->alerted != b->alerted) return a->alerted > b->alerted;
        return a->packets > b->packets;
    };
    const std::size_t kept = std::min(n, listed.size());
    // partial_sort is not stable, so entries equal in all three keys come out in no set order;
    // kept caps n at the number listed.
    std::partial_sort(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(kept), listed.end(),
                      busier);
    std::vector<ProcSummary> out;
    out.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        const Entry& e = *listed[i];
        out.push_back({e.pid, e.name, e.packets, e.bytes, e.blocked, e.alerted, e.unique_dsts,
                       e.protocol_cnt});
    }
    return out;
}

}  // namespace tarvo::stats

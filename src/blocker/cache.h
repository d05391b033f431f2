#pragma once

#include <cstddef>
#include <unordered_set>

#include "util/ip.h"

namespace tarvo::blocker {

// The already-blocked pre-check in front of the blocker's map: a bounded set of addresses.
// Not thread-safe; the blocker guards it with its own reader/writer lock. When full, an
// insert drops half of it in the set's own order; the dropped addresses stay blocked.
class BlockCache {
public:
    static constexpr std::size_t kMaxEntries = 65'536;
    static constexpr std::size_t kInitialCapacity = 7'168;

    explicit BlockCache(std::size_t max_entries = kMaxEntries);

    bool contains(const IpAddr& ip) const { return set_.contains(ip); }
    // Makes room first when the set holds `max_entries` addresses (logs the count evicted).
    void insert(const IpAddr& ip);
    void remove(const IpAddr& ip) { set_.erase(ip); }
    // Keeps the allocation.
    void clear();
    std::size_t size() const noexcept { return set_.size(); }

private:
    std::size_t max_entries_;
    std::unordered_set<IpAddr> set_;
};

}  // namespace tarvo::blocker

#include "blocker/cache.h"

#include <algorithm>

#include "logger/logger.h"

namespace tarvo::blocker {
namespace {
constexpr std::string_view kTarget = "tarvo::blocker::cache";
}  // namespace

BlockCache::BlockCache(std::size_t max_entries) : max_entries_(max_entries) {
    set_.reserve(kInitialCapacity);
}

void BlockCache::insert(const IpAddr& ip) {
    if (set_.size() >= max_entries_) {
        // Half, but never fewer than it takes to stay within the bound (tiny bounds).
        const std::size_t n =
            std::min(std::max(max_entries_ / 2, set_.size() + 1 - max_entries_), set_.size());
        auto it = set_.begin();
        for (std::size_t i = 0; i < n; ++i) it = set_.erase(it);
        logger::debug(kTarget, "Block cache evicted entries", {{"evicted", n}});
    }
    set_.insert(ip);
}

void BlockCache::clear() {
    // unordered_set::clear keeps the bucket array.
    set_.clear();
    logger::debug(kTarget, "Block cache cleared");
}

}  // namespace tarvo::blocker

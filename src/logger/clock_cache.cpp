#include "logger/clock_cache.h"

#include <algorithm>
#include <cstring>

namespace tarvo::logger {

ClockCache::ClockCache() { refresh(); }

void ClockCache::refresh() {
    const Text t = local_clock_text();
    std::array<std::uint64_t, 3> words{};
    std::memcpy(words.data(), t.buf.data(), t.buf.size());
    words[2] = t.len;
    // Release stores and acquire loads of the words instead of fences, which the thread
    // sanitizer cannot follow: a reader that sees any new word also sees the odd count.
    std::lock_guard lock(refresh_mutex_);
    const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < words.size(); ++i) words_[i].store(words[i], std::memory_order_release);
    sequence_.store(sequence + 2, std::memory_order_release);
}

ClockCache::Text ClockCache::text() const {
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    std::array<std::uint64_t, 3> words{};
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = words_[i].load(std::memory_order_acquire);
    if ((before & 1U) != 0 || sequence_.load(std::memory_order_relaxed) != before) {
        return local_clock_text();
    }
    Text t;
    std::memcpy(t.buf.data(), words.data(), t.buf.size());
    t.len = std::min<std::size_t>(words[2], t.buf.size());
    return t;
}

}  // namespace tarvo::logger

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "util/ip.h"

namespace tarvo::dashboard {

enum class RateClass { Read, Write };

// Requests per client address in fixed 60-second windows, reads and writes budgeted apart.
// One instance shared by every request handler; safe from any thread.
class RateLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr auto kWindow = std::chrono::seconds(60);
    static constexpr std::uint32_t kReadBudget = 120;
    static constexpr std::uint32_t kWriteBudget = 30;
    static constexpr std::size_t kMaxTracked = 8192;
    static constexpr auto kSweepInterval = std::chrono::seconds(120);

    explicit RateLimiter(Clock clock = std::chrono::steady_clock::now);

    // Counts the request and says whether it may go on. Denied requests count too. A new
    // address is denied while kMaxTracked others are tracked (with one WARN line each time).
    bool allow(const IpAddr& client, RateClass cls);

    // Addresses tracked now.
    std::size_t tracked() const noexcept { return size_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        std::chrono::steady_clock::time_point window_end;
        std::uint32_t read_count = 0;
        std::uint32_t write_count = 0;
    };
    struct Shard {
        std::mutex mutex;
        std::unordered_map<IpAddr, Entry> entries;  // guarded by mutex
    };
    static constexpr std::size_t kShards = 16;

    void sweep_if_due(std::chrono::steady_clock::time_point now);
    Shard& shard_of(const IpAddr& client);

    Clock clock_;
    std::array<Shard, kShards> shards_;
    std::atomic<std::size_t> size_{0};
    mutable std::shared_mutex sweep_mutex_;
    std::chrono::steady_clock::time_point last_sweep_;  // guarded by sweep_mutex_
};

}  // namespace tarvo::dashboard

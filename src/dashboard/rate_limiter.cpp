/*
 * Counts each client's requests in fixed windows across sixteen mutex-guarded shards picked by
 * address hash. Every allow call first lets sweep_if_due drop expired entries, at most once per
 * sweep interval, then finds or creates the client's entry and bumps one counter. An atomic total
 * enforces the tracked-address cap without a global lock.
 */
#include "dashboard/rate_limiter.h"

#include <utility>

#include "logger/logger.h"

namespace tarvo::dashboard {
namespace {
constexpr std::string_view kTarget = "tarvo::dashboard::server";
}  // namespace

RateLimiter::RateLimiter(Clock clock) : clock_(std::move(clock)), last_sweep_(clock_()) {}

RateLimiter::Shard& RateLimiter::shard_of(const IpAddr& client) {
    return shards_[std::hash<IpAddr>{}(client) % kShards];
}

void RateLimiter::sweep_if_due(std::chrono::steady_clock::time_point now) {
    {
        const std::shared_lock lock(sweep_mutex_);
        // A cheap shared-lock check; only a caller that finds a sweep due goes on to take the
        // exclusive lock.
        if (now - last_sweep_ < kSweepInterval) return;
    }
    {
        const std::unique_lock lock(sweep_mutex_);
        // Another request may have swept between the two locks.
        if (now - last_sweep_ < kSweepInterval) return;
        // Set before sweeping, so requests arriving during the sweep return early instead of
        // sweeping again.
        last_sweep_ = now;
    }
    for (auto& shard : shards_) {
        const std::lock_guard lock(shard.mutex);
        std::erase_if(shard.entries, [&](const auto& item) {
            // Entries whose window is still open stay; each removed one also leaves the tracked
            // total.
            if (item.second.window_end > now) return false;
            size_.fetch_sub(1, std::memory_order_relaxed);
            return true;
        });
    }
}

bool RateLimiter::allow(const IpAddr& client, RateClass cls) {
    const auto now = clock_();
    sweep_if_due(now);

    Shard& shard = shard_of(client);
    const std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(client);
    if (it == shard.entries.end()) {
        // Reserve a place first, so that racing shards cannot together pass the cap.
        if (size_.fetch_add(1, std::memory_order_relaxed) >= kMaxTracked) {
            size_.fetch_sub(1, std::memory_order_relaxed);
            logger::warn(kTarget, "Rate limiter at capacity — denying",
                         {{"ip", client.to_string()}, {"max", kMaxTracked}});
            return false;
        }
        it = shard.entries.emplace(client, Entry{now + kWindow, 0, 0}).first;
    } else if (it->second.window_end <= now) {
        // An expired window restarts in place, so the address keeps the slot it already holds in
        // size_.
        it->second = Entry{now + kWindow, 0, 0};
    }
    Entry& e = it->second;
    // Saturating: a client hammering for a whole window cannot wrap its count back to zero.
    if (cls == RateClass::Write) {
        const std::uint32_t before = e.write_count;
        if (before != UINT32_MAX) ++e.write_count;
        // The count before this request decides: the 30th write sees 29 and passes, the 31st sees
        // 30 and is denied.
        return before < kWriteBudget;
    }
    const std::uint32_t before = e.read_count;
    if (before != UINT32_MAX) ++e.read_count;
    return before < kReadBudget;
}

}  // namespace tarvo::dashboard

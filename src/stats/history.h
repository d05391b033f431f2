#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/net.h"

namespace tarvo::stats {

// The last hour of two run-wide totals, from one reading a second: packets per second and
// blocks per minute. Fixed memory; safe from any thread.
class TrafficHistory {
public:
    static constexpr std::size_t kSeconds = 3600;
    static constexpr std::size_t kMinutes = 60;

    // One reading of the totals. `second` counts on a clock that never steps (it places the
    // reading); `wall` is the Unix time of the same instant (it labels the result).
    struct Reading {
        std::int64_t second = 0;
        std::int64_t wall = 0;
        std::uint64_t packets = 0;
        std::uint64_t blocks = 0;
    };

    // What the history holds, oldest first; the last entry of each list is the period of the
    // last reading. Periods before the first reading are left out.
    struct View {
        bool sampled = false;
        std::int64_t last_wall = 0;
        // Seconds from the start of the last minute to the last reading, 0..59.
        std::int64_t minute_offset = 0;
        std::vector<std::uint64_t> packets_per_second;
        std::vector<std::uint64_t> blocks_per_minute;
    };

    // The first reading only sets the base: what the totals held before it is not history.
    // Packets that came over several seconds without a reading are spread evenly over them;
    // blocks count in the minute of the reading that saw them. A total that goes down is
    // taken as the new base. A reading from before the last one counts in the last one's
    // second.
    void record(const Reading& reading);

    View view() const;
    // {"last": Unix seconds of the last reading or null, "minute_offset": n,
    //  "pps": [...], "blocks_per_minute": [...]}
    std::string json() const;

private:
    void add_packets(std::int64_t from, std::int64_t to, std::uint64_t count);
    void advance_minutes(std::int64_t minute);

    mutable std::mutex mutex_;
    std::array<std::uint64_t, kSeconds> seconds_{};  // indexed by second % kSeconds
    std::array<std::uint64_t, kMinutes> minutes_{};  // indexed by minute % kMinutes
    bool sampled_ = false;
    std::int64_t first_second_ = 0;
    std::int64_t last_second_ = 0;
    std::int64_t last_wall_ = 0;
    // Minutes are counted from here, so that they start where the wall clock's minutes did
    // at the first reading.
    std::int64_t minute_origin_ = 0;
    std::int64_t first_minute_ = 0;
    std::int64_t last_minute_ = 0;
    std::uint64_t packets_ = 0;
    std::uint64_t blocks_ = 0;
};

using TrafficHistoryPtr = std::shared_ptr<TrafficHistory>;

struct Totals {
    std::uint64_t packets = 0;
    std::uint64_t blocks = 0;
};

// Reads `totals` once a second into `history` until the executor stops.
net::awaitable<void> run_history_sampler(TrafficHistoryPtr history, std::function<Totals()> totals);

}  // namespace tarvo::stats

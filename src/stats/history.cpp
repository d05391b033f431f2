/*
 * Keeps an hour of per-second packet counts and per-minute block counts in two rings indexed by
 * floor modulo, so any second or minute, negative ones included, has a slot. record turns each
 * reading of the run-wide totals into deltas against the previous reading and writes them in. view
 * lists the filled periods back from the last reading, and json serialises that view; both take
 * the same mutex as record. run_history_sampler feeds record once a second.
 */
#include "stats/history.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarvo::stats {
namespace {

constexpr std::int64_t kSecondsPerMinute = 60;

// Division that rounds toward negative infinity: floor_div(-7, 60) has q = 0, a nonzero remainder
// and differing signs, so it returns -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

template <std::size_t N>
std::size_t slot(std::int64_t index) {
    return static_cast<std::size_t>(floor_mod(index, static_cast<std::int64_t>(N)));
}

}  // namespace

void TrafficHistory::record(const Reading& reading) {
    const std::lock_guard lock(mutex_);
    if (!sampled_) {
        sampled_ = true;
        seconds_.fill(0);
        minutes_.fill(0);
        first_second_ = last_second_ = reading.second;
        last_wall_ = reading.wall;
        // Puts the minute boundary where the wall clock's was: with second 1000 and wall time 125
        // (125 mod 60 = 5), the origin is 995, so minute 0 covers steady seconds 995..1054.
        minute_origin_ = reading.second - floor_mod(reading.wall, kSecondsPerMinute);
        first_minute_ = last_minute_ = floor_div(reading.second - minute_origin_, kSecondsPerMinute);
        packets_ = reading.packets;
        blocks_ = reading.blocks;
        return;
    }
    const std::int64_t second = std::max(reading.second, last_second_);
    // A total below the stored one gives a delta of 0, and the assignments at the end make it the
    // new base.
    const std::uint64_t packets = reading.packets >= packets_ ? reading.packets - packets_ : 0;
    const std::uint64_t blocks = reading.blocks >= blocks_ ? reading.blocks - blocks_ : 0;
    if (second == last_second_) {
        seconds_[slot<kSeconds>(second)] += packets;
    } else {
        add_packets(last_second_ + 1, second, packets);
    }
    const std::int64_t minute = floor_div(second - minute_origin_, kSecondsPerMinute);
    advance_minutes(minute);
    minutes_[slot<kMinutes>(minute)] += blocks;
    // A reading placed later than it was taken keeps the wall time of the place.
    last_wall_ = reading.wall + (second - reading.second);
    last_second_ = second;
    packets_ = reading.packets;
    blocks_ = reading.blocks;
}

// Seconds `from`..`to` (both included, all after the last reading) get `count` between them,
// the remainder one each to the earliest.
void TrafficHistory::add_packets(std::int64_t from, std::int64_t to, std::uint64_t count) {
    const auto span = static_cast<std::uint64_t>(to - from + 1);
    const std::uint64_t share = count / span;
    const std::uint64_t extra = count % span;
    // Only the last kSeconds seconds are written, because earlier ones share slots with them;
    // gets_extra is still measured from `from`. Example: 7 packets over 3 seconds give share 2 and
    // extra 1, so the seconds get 3, 2, 2.
    const std::int64_t start = std::max(from, to - static_cast<std::int64_t>(kSeconds) + 1);
    for (std::int64_t s = start; s <= to; ++s) {
        const bool gets_extra = static_cast<std::uint64_t>(s - from) < extra;
        seconds_[slot<kSeconds>(s)] = share + (gets_extra ? 1U : 0U);
    }
}

void TrafficHistory::advance_minutes(std::int64_t minute) {
    if (minute <= last_minute_) return;
    const std::int64_t start = std::max(last_minute_ + 1, minute - static_cast<std::int64_t>(kMinutes) + 1);
    // Each minute entered is zeroed before blocks are added, which clears counts left from an hour
    // earlier; however long the gap, at most kMinutes slots are touched.
    for (std::int64_t m = start; m <= minute; ++m) minutes_[slot<kMinutes>(m)] = 0;
    last_minute_ = minute;
}

TrafficHistory::View TrafficHistory::view() const {
    const std::lock_guard lock(mutex_);
    View v;
    if (!sampled_) return v;
    v.sampled = true;
    v.last_wall = last_wall_;
    v.minute_offset = floor_mod(last_second_ - minute_origin_, kSecondsPerMinute);
    // The first reading's own second holds no count of its own: it is the base.
    const auto seconds = std::min<std::int64_t>(last_second_ - first_second_, kSeconds);
    v.packets_per_second.reserve(static_cast<std::size_t>(seconds));
    for (std::int64_t s = last_second_ - seconds + 1; s <= last_second_; ++s) {
        v.packets_per_second.push_back(seconds_[slot<kSeconds>(s)]);
    }
    // The first reading's minute is listed, because blocks from later readings in that minute
    // count in it. Example: first_minute_ 0 and last_minute_ 2 give three entries, oldest first.
    const auto minutes = std::min<std::int64_t>(last_minute_ - first_minute_ + 1, kMinutes);
    v.blocks_per_minute.reserve(static_cast<std::size_t>(minutes));
    for (std::int64_t m = last_minute_ - minutes + 1; m <= last_minute_; ++m) {
        v.blocks_per_minute.push_back(minutes_[slot<kMinutes>(m)]);
    }
    return v;
}

std::string TrafficHistory::json() const {
    View v = view();
    nlohmann::ordered_json j;
    j["last"] = v.sampled ? nlohmann::ordered_json(v.last_wall) : nlohmann::ordered_json(nullptr);
    j["minute_offset"] = v.minute_offset;
    j["pps"] = std::move(v.packets_per_second);
    j["blocks_per_minute"] = std::move(v.blocks_per_minute);
    return j.dump();
}

net::awaitable<void> run_history_sampler(TrafficHistoryPtr history, std::function<Totals()> totals) {
    using namespace std::chrono;
    net::steady_timer tick(co_await net::this_coro::executor);
    // Readings half way through each second, so that a late wake-up stays in its second.
    auto next = floor<seconds>(steady_clock::now()) + milliseconds(500);
    for (;;) {
        tick.expires_at(next);
        boost::system::error_code ec;
        co_await tick.async_wait(net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
        const auto steady_now = steady_clock::now();
        const auto wall_now = system_clock::now();
        const Totals t = totals();
        history->record({duration_cast<seconds>(steady_now.time_since_epoch()).count(),
                         duration_cast<seconds>(wall_now.time_since_epoch()).count(), t.packets,
                         t.blocks});
        next += seconds(1);
        // After a stall, the next reading in the coming second rather than a burst of them.
        if (next <= steady_now) next = floor<seconds>(steady_now) + seconds(1) + milliseconds(500);
    }
}

}  // namespace tarvo::stats

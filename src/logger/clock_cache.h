#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "logger/local_time.h"

namespace tarvo::logger {

// "HH:MM:SS.mmm" local time, refreshed every millisecond by one task and read by the
// packet loop without formatting a time per packet.
class ClockCache {
public:
    using Text = ClockText;

    ClockCache();
    void refresh();
    // Never waits for the refresher: a read that meets a refresh in progress formats the
    // time itself.
    Text text() const;

private:
    // A sequence lock over the text: odd while a refresh writes it.
    std::mutex refresh_mutex_;  // one refresher at a time
    std::atomic<std::uint64_t> sequence_{0};
    std::array<std::atomic<std::uint64_t>, 3> words_{};  // the 16 text bytes, then the length
};

}  // namespace tarvo::logger

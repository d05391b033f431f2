#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::logger {

// Texts of the local time. Each thread formats the current second once and reuses it for
// the rest of that second: localtime_r and strftime cost thousands of instructions, while
// the clock refresher asks every millisecond and the security-log writer once per line.

// "HH:MM:SS.mmm" in a buffer of its own, copied without allocating.
struct ClockText {
    std::array<char, 16> buf{};
    std::size_t len = 0;
    std::string_view view() const { return {buf.data(), len}; }
};

// Local "%H:%M:%S%.3f" of the current time.
ClockText local_clock_text();

// Local "%Y-%m-%dT%H:%M:%S%.3f%z" of the current time.
std::string local_line_timestamp();

// Writes local "%Y-%m-%dT%H:%M:%S%.3f%z" of `at` to `out`, which has room for
// kLineTimestampBytes, and returns the end of the text.
inline constexpr std::size_t kLineTimestampBytes = 42;
char* put_line_timestamp(char* out, std::chrono::system_clock::time_point at) noexcept;

// Local "%Y%m%d-%H%M%S" of the current time.
std::string local_file_stamp();

}  // namespace tarvo::logger

/*
 * Formats local time for the clock cache, the security-log lines and file names. cached_now keeps
 * one SecondText per thread and runs localtime_r and strftime only when the whole second changes;
 * every caller then appends its own milliseconds. Each output is built from that thread's cached
 * date, zone and tm. The Now it returns refers to the thread's cache, so it holds only until that
 * thread calls cached_now again.
 */
#include "logger/local_time.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

namespace tarvo::logger {
namespace {

// The text of the current second, formatted once per second and thread.
struct SecondText {
    // The lowest time_t never matches a real second, so the first call on each thread always
    // formats.
    std::time_t secs = std::numeric_limits<std::time_t>::min();
    std::tm tm{};
    std::array<char, 32> date{};  // "%Y-%m-%dT%H:%M:%S"
    std::size_t date_len = 0;
    std::array<char, 8> zone{};   // "%z"
    std::size_t zone_len = 0;

    std::string_view clock() const {  // "%H:%M:%S", the tail of the date
        // The last eight bytes of "YYYY-MM-DDTHH:MM:SS" are "HH:MM:SS"; if strftime wrote nothing,
        // date_len is 0 and the clock text is empty.
        return date_len >= 8 ? std::string_view(date.data() + date_len - 8, 8) : std::string_view{};
    }
};

// The longest line timestamp: a full date, ".mmm" and a full zone.
static_assert(sizeof(SecondText::date) - 1 + 4 + sizeof(SecondText::zone) - 1 <= kLineTimestampBytes);

struct Now {
    const SecondText& second;
    unsigned millis;
};

Now cached_now(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
    thread_local SecondText cache;
    // floor rounds toward the earlier second even before the epoch, so now minus second always
    // gives 0 to 999 milliseconds.
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    const std::time_t secs = std::chrono::system_clock::to_time_t(second);
    if (secs != cache.secs) {
        localtime_r(&secs, &cache.tm);
        cache.date_len = std::strftime(cache.date.data(), cache.date.size(), "%Y-%m-%dT%H:%M:%S", &cache.tm);
        cache.zone_len = std::strftime(cache.zone.data(), cache.zone.size(), "%z", &cache.tm);
        cache.secs = secs;
    }
    return {cache, static_cast<unsigned>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(now - second).count())};
}

// ".mmm"
std::array<char, 4> millis_text(unsigned millis) {
    // Three digits with leading zeros: 7 gives ".007" and 250 gives ".250".
    return {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
            static_cast<char>('0' + millis % 10)};
}

char* put(char* out, std::string_view s) noexcept {
    std::memcpy(out, s.data(), s.size());
    return out + s.size();
}

}  // namespace

ClockText local_clock_text() {
    const Now n = cached_now();
    ClockText t;
    const std::string_view clock = n.second.clock();
    const auto millis = millis_text(n.millis);
    // At most eight clock bytes and four millisecond bytes, which fit the 16-byte buffer.
    auto* out = std::copy(clock.begin(), clock.end(), t.buf.begin());
    out = std::copy(millis.begin(), millis.end(), out);
    t.len = static_cast<std::size_t>(out - t.buf.begin());
    return t;
}

char* put_line_timestamp(char* out, std::chrono::system_clock::time_point at) noexcept {
    const Now n = cached_now(at);
    const auto millis = millis_text(n.millis);
    out = put(out, {n.second.date.data(), n.second.date_len});
    out = put(out, {millis.data(), millis.size()});
    return put(out, {n.second.zone.data(), n.second.zone_len});
}

std::string local_line_timestamp() {
    // The static_assert above ensures that the longest date, milliseconds and zone fit this
    // buffer.
    std::array<char, kLineTimestampBytes> buf{};
    const char* end = put_line_timestamp(buf.data(), std::chrono::system_clock::now());
    return {buf.data(), static_cast<std::size_t>(end - buf.data())};
}

std::string local_file_stamp() {
    const Now n = cached_now();
    char buf[32];
    const std::size_t len = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &n.second.tm);
    return {buf, len};
}

}  // namespace tarvo::logger

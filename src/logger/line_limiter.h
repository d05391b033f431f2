#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "logger/logger.h"

namespace tarvo::logger {

// What a field taken from outside (a request, a peer, a parser's message quoting it) may
// add to one line.
inline constexpr std::size_t kOutsideFieldBytes = 1024;

// At most `max` bytes of `text`, cut on a UTF-8 character boundary; a cut text ends in
// "… (N bytes)" with the whole length.
std::string cut_field(std::string_view text, std::size_t max = kOutsideFieldBytes);

// One kind of repeated line: let through at most once per interval, the one let through
// after others were held back says how many. Its owner keeps it, or guards it with a lock.
class LineGate {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // nullopt when this one is held back; otherwise how many were held back since the
    // previous one let through.
    std::optional<std::uint64_t> admit(TimePoint now, std::chrono::steady_clock::duration interval) noexcept;
    // Nothing held back and the interval over: forgetting the gate loses nothing.
    bool idle(TimePoint now) const noexcept { return suppressed_ == 0 && now >= next_; }

private:
    TimePoint next_ = TimePoint::min();
    std::uint64_t suppressed_ = 0;  // saturating
};

// Diagnostic lines about what others do (malformed requests, refused connections, failed
// accepts), each kind and peer at most once a second, so that nobody outside can make the
// log grow at their own pace. A line let through after others were held back carries a
// `suppressed` field. The peers it remembers are bounded; past the bound, peers it does
// not know share one gate per kind. Any thread.
class LineLimiter {
public:
    static constexpr std::chrono::seconds kInterval{1};
    static constexpr std::size_t kMaxPeers = 4096;

    explicit LineLimiter(std::chrono::steady_clock::duration interval = kInterval,
                         std::size_t max_peers = kMaxPeers)
        : interval_(interval), max_peers_(max_peers) {}

    // As LineGate::admit, for the gate of `kind` and `peer`.
    std::optional<std::uint64_t> admit(std::string_view kind, std::string_view peer,
                                       LineGate::TimePoint now = std::chrono::steady_clock::now());

    // Emits the event, kind being its message, when its gate lets it through.
    void emit(Level level, std::string_view peer, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields, const CallSite& loc = CallSite::current());
    void warn(std::string_view peer, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields, const CallSite& loc = CallSite::current()) {
        emit(Level::Warn, peer, target, message, fields, loc);
    }
    void error(std::string_view peer, std::string_view target, std::string_view message,
               std::initializer_list<Field> fields, const CallSite& loc = CallSite::current()) {
        emit(Level::Error, peer, target, message, fields, loc);
    }

private:
    std::chrono::steady_clock::duration interval_;
    std::size_t max_peers_;
    std::mutex mutex_;
    std::unordered_map<std::string, LineGate> gates_;  // guarded by mutex_
};

}  // namespace tarvo::logger

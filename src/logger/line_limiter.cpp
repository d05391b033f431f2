/*
 * Keeps outside text and repeated diagnostics from growing the log without bound. cut_field trims
 * one field to a UTF-8 boundary and notes its full length. LineGate lets one line through per
 * interval and counts the ones it holds back. LineLimiter keeps one gate per kind and peer under
 * its mutex; emit asks the level filter first and the gate second, so a disabled event neither
 * takes a gate nor counts as held back.
 */
#include "logger/line_limiter.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/saturating.h"

namespace tarvo::logger {

std::string cut_field(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
    return fmt::format("{}… ({} bytes)", text.substr(0, end), text.size());
}

std::optional<std::uint64_t> LineGate::admit(TimePoint now,
                                             std::chrono::steady_clock::duration interval) noexcept {
    // next_ starts at TimePoint::min(), so a new gate always lets its first line through.
    if (now < next_) {
        suppressed_ = saturating_add(suppressed_, 1);
        return std::nullopt;
    }
    next_ = now + interval;
    // With a one-second interval, lines at 0 s, 0.3 s, 0.6 s and 1.0 s give 0, nullopt, nullopt
    // and then 2, and the count starts again from zero.
    return std::exchange(suppressed_, 0);
}

std::optional<std::uint64_t> LineLimiter::admit(std::string_view kind, std::string_view peer,
                                                 LineGate::TimePoint now) {
    // The line feed keeps kind "ab" with peer "c" apart from kind "a" with peer "bc".
    std::string key = fmt::format("{}\n{}", kind, peer);
    const std::lock_guard lock(mutex_);
    auto it = gates_.find(key);
    if (it == gates_.end()) {
        if (gates_.size() >= max_peers_) {
            // Idle gates are swept only when an unknown key meets a full map, so a known peer's
            // lookup never pays for the sweep.
            std::erase_if(gates_, [now](const auto& entry) { return entry.second.idle(now); });
        }
        // Still full: a flood from many addresses. Unknown peers share their kind's gate;
        // the few shared gates may go past the bound.
        if (gates_.size() >= max_peers_) key = fmt::format("{}\n*", kind);
        it = gates_.try_emplace(std::move(key)).first;
    }
    return it->second.admit(now, interval_);
}

void LineLimiter::emit(Level level, std::string_view peer, std::string_view target,
                       std::string_view message, std::initializer_list<Field> fields,
                       const CallSite& loc) {
    if (!enabled(level, target)) return;
    // The message serves as the kind, so one call site's text shares a gate per peer whatever its
    // fields hold.
    const auto suppressed = admit(message, peer);
    if (!suppressed) return;
    if (*suppressed == 0) {
        logger::emit(level, target, message, fields, loc);
        return;
    }
    std::vector<Field> all(fields.begin(), fields.end());
    all.push_back({"suppressed", *suppressed});
    emit_fields(level, target, message, std::move(all), loc);
}

}  // namespace tarvo::logger

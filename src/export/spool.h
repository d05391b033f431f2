#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace tarvo::exports {

inline constexpr const char* kDefaultSpoolDir = "/var/lib/tarvo/spool";
inline constexpr std::uint64_t kDefaultSpoolLimit = 256ULL << 20;

// A random key of 32 lower-case hex digits from getrandom: a batch's Idempotency-Key and its
// spool segment's name.
std::string random_key();

// A directory of JSON-lines segment files "<20 digits>-<32 hex digits>.jsonl", oldest first,
// bounded in bytes. The sequence number orders the segments; the key stays with the batch
// across restarts. Only a directory that neither group nor others may write to is used, and
// only files the daemon's own user owns are read: what a local user plants is never sent.
//
// One thread owns a Spool; the four counters may also be read from any other thread.
class Spool {
public:
    struct Options {
        std::filesystem::path dir = kDefaultSpoolDir;
        std::uint64_t limit_bytes = kDefaultSpoolLimit;
        // First word of every log text: "<what> spool full — oldest events dropped", ...
        std::string what = "Webhook";
        std::string log_target = "tarvo::export::webhook";
    };
    struct Segment {
        std::filesystem::path path;
        std::string key;  // 32 lower-case hex digits
        std::uint64_t events = 0;
        std::uint64_t bytes = 0;
    };

    explicit Spool(Options options);
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Creates and checks the directory and loads the segments an earlier run left; logs what
    // it found. A directory that fails the check refuses every later write.
    void load();

    // Writes `lines` (one event each, ending in '\n'; one is added where missing, empty lines
    // are skipped) as one new segment named with `key`, or with a random key when `key` is
    // not 32 lower-case hex digits; evicts the oldest segments past the limit. Returns the
    // number of events written: 0 when refused or failed, the events then counted as dropped.
    std::uint64_t write(const std::vector<std::string>& lines, const std::string& key);

    bool empty() const noexcept { return segments_.empty(); }
    std::size_t size() const noexcept { return segments_.size(); }
    const Segment& front() const;  // precondition: !empty()

    // The oldest segment's lines, each ending in '\n'; an error text when it cannot be read
    // or the daemon no longer owns it.
    Expected<std::vector<std::string>, std::string> read_front() const;
    // Deletes the oldest segment's file: its events are the caller's now.
    void pop_front();
    // Deletes the oldest segment, which read_front() could not read, and counts its events
    // as dropped; logs `error`.
    void drop_front(std::string_view error);

    const std::filesystem::path& dir() const noexcept { return options_.dir; }
    std::uint64_t limit_bytes() const noexcept { return options_.limit_bytes; }

    std::uint64_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }
    // Events in all segments.
    std::uint64_t events() const noexcept { return events_.load(std::memory_order_relaxed); }
    // Events ever written.
    std::uint64_t spooled_total() const noexcept {
        return spooled_.load(std::memory_order_relaxed);
    }
    // Events lost for good: limit, refused directory, failed write, unreadable segment.
    std::uint64_t dropped_total() const noexcept {
        return dropped_.load(std::memory_order_relaxed);
    }

private:
    void remove_front();
    std::string text(std::string_view rest) const { return options_.what + std::string(rest); }

    Options options_;
    std::deque<Segment> segments_;  // oldest first
    bool refused_ = false;          // the directory failed the trust check
    std::uint64_t next_segment_ = 0;

    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> events_{0};
    std::atomic<std::uint64_t> spooled_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tarvo::exports

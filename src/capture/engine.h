#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/decode.h"
#include "capture/packet_info.h"
#include "util/expected.h"

namespace tarvo::capture {

// Capture failures with their display texts.
struct CaptureError {
    enum class Kind : std::uint8_t {
        InterfaceNotFound,
        PermissionDenied,
        InvalidFilter,
        AlreadyStarted,
        NotStarted,
        PcapError,
        UnsupportedLinkType,
    };
    Kind kind;
    std::string text;

    static CaptureError interface_not_found(std::string t) { return {Kind::InterfaceNotFound, std::move(t)}; }
    static CaptureError permission_denied(std::string t) { return {Kind::PermissionDenied, std::move(t)}; }
    static CaptureError invalid_filter(std::string t) { return {Kind::InvalidFilter, std::move(t)}; }
    static CaptureError already_started() { return {Kind::AlreadyStarted, {}}; }
    static CaptureError not_started() { return {Kind::NotStarted, {}}; }
    static CaptureError pcap(std::string t) { return {Kind::PcapError, std::move(t)}; }
    static CaptureError unsupported_link_type(std::string t) {
        return {Kind::UnsupportedLinkType, std::move(t)};
    }

    // "Network interface 'eth9' not found", "Capture already started", ...
    std::string message() const;
};

// What one poll of the engine gave.
enum class Poll : std::uint8_t {
    Packet,       // `out` holds a decoded packet
    Undecodable,  // a frame was taken and released; more may be queued
    Empty,        // nothing queued (or the engine is stopped)
};

// The kernel's figures for a live capture since it started, kept in 64 bits across the wrap
// of libpcap's 32-bit counters.
struct CaptureCounters {
    std::uint64_t received = 0;         // frames the capture socket saw
    std::uint64_t kernel_drops = 0;     // frames lost because the capture buffer was full
    std::uint64_t interface_drops = 0;  // frames the interface or its driver dropped
};

// Frames that did not decode, by reason.
struct DecodeFailureTotals {
    std::array<std::uint64_t, kDecodeFailureKinds + 1> counts{};  // by the reason's value; None unused

    std::uint64_t operator[](DecodeFailure f) const noexcept { return counts[static_cast<std::size_t>(f)]; }
    std::uint64_t total() const noexcept {
        std::uint64_t sum = 0;
        for (const std::uint64_t c : counts) sum += c;
        return sum;
    }
};

// An engine's running counts of refused frames: one writer, the side that takes frames;
// readers on any thread.
class DecodeFailureCounts {
public:
    void add(DecodeFailure f) noexcept {
        auto& c = counts_[static_cast<std::size_t>(f)];
        c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    DecodeFailureTotals totals() const noexcept {
        DecodeFailureTotals t;
        for (std::size_t i = 0; i < counts_.size(); ++i) t.counts[i] = counts_[i].load(std::memory_order_relaxed);
        return t;
    }

private:
    std::array<std::atomic<std::uint64_t>, kDecodeFailureKinds + 1> counts_{};
};

// Delivers captured packets to the packet loop. start, stop and next_packet are called
// from the main task only; capture itself may run on a thread of the engine's own.
class CaptureEngine {
public:
    virtual ~CaptureEngine() = default;

    virtual Expected<Ok, CaptureError> start() = 0;
    virtual Expected<Ok, CaptureError> stop() = 0;
    // Never waits.
    virtual Poll next_packet(PacketInfo& out) = 0;

    // Frames taken that did not decode, by reason. Any thread.
    virtual DecodeFailureTotals decode_failures() const = 0;
    // All of them.
    std::uint64_t undecodable() const { return decode_failures().total(); }
    // Any thread. Zero for a source without kernel figures (a capture file).
    virtual CaptureCounters counters() const { return {}; }
};

using CaptureEnginePtr = std::unique_ptr<CaptureEngine>;

}  // namespace tarvo::capture

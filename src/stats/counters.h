#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "util/saturating.h"

namespace tarvo {

// Counters of the whole run: the packet loop increments them; the statistics snapshot,
// the control plane and the final report read them.
struct GlobalCounters {
    SaturatingCounter packet_count;
    SaturatingCounter block_count;
    SaturatingCounter alert_count;
    // Detections by category, indexed by the category's number; counted only when a
    // detection fires, never per packet.
    std::array<SaturatingCounter, 16> detections;
    // Sources the scan tracker holds, refreshed with each statistics snapshot.
    std::atomic<std::uint64_t> tracked_sources{0};
};

using GlobalCountersPtr = std::shared_ptr<GlobalCounters>;

}  // namespace tarvo

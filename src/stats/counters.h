#pragma once

#include <memory>

#include "util/saturating.h"

namespace tarvo {

// Counters of the whole run: the packet loop increments them; the statistics snapshot,
// the control plane and the final report read them.
struct GlobalCounters {
    SaturatingCounter packet_count;
    SaturatingCounter block_count;
    SaturatingCounter alert_count;
};

using GlobalCountersPtr = std::shared_ptr<GlobalCounters>;

}  // namespace tarvo

#pragma once

#include <optional>

#include "config/settings.h"
#include "metrics/exposition.h"
#include "util/net.h"

namespace tarvo::metrics {

// Serves GET /metrics in the Prometheus text format on `executor` until the io_context
// stops; the figures are gathered on `blocking`, since listing the address blocks may wait
// for an nft run. The bound endpoint, or nothing when metrics are disabled, the address is
// not an IP literal with a port, or it cannot bind (each logged). Never fatal.
std::optional<net::ip::tcp::endpoint> start_metrics(const config::MetricsConfig& config,
                                                    Sources sources, net::any_io_executor executor,
                                                    net::any_io_executor blocking);

}  // namespace tarvo::metrics

#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "config/settings.h"
#include "control/context.h"
#include "dashboard/rate_limiter.h"
#include "util/net.h"

namespace tarvo::dashboard {

struct ServerOptions {
    // A request must arrive whole within this time (408 when it started, else just closed);
    // a reply must be written within it too.
    std::chrono::milliseconds read_limit{10'000};
    std::size_t body_limit = 64 * 1024;
    std::size_t header_limit = 8 * 1024;
    // Connections beyond these are closed at accept unless an idle one makes room: one
    // browser needs a handful.
    std::size_t max_connections = 256;
    std::size_t max_per_address = 16;
    // A kept-alive connection waits this long for its next request.
    std::chrono::milliseconds idle_limit{5'000};
    RateLimiter::Clock clock = std::chrono::steady_clock::now;
};

struct Started {
    net::ip::tcp::endpoint endpoint;
    // "http://host:port" for the banner.
    std::string address;
};

// Binds the dashboard from its configuration section and serves it on `executor` until
// the io_context stops. Nothing when it is disabled or cannot bind (both logged); never
// fatal. The token is the session's; `context` serves both the statistics reads and the
// commands, which go through the control handler as the control socket's do.
std::optional<Started> start_dashboard(const config::DashboardConfig& config,
                                       control::ControlContextPtr context, std::string token,
                                       net::any_io_executor executor, ServerOptions options = {});

// "http://{address}:{port}", IPv6 addresses in brackets. The allowed origin of a server
// bound to `endpoint` (an unspecified address read as 127.0.0.1).
std::string allowed_origin(const net::ip::tcp::endpoint& endpoint);

}  // namespace tarvo::dashboard

#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "blocker/ip_blocker.h"
#include "blocker/process.h"
#include "blocker/store.h"
#include "policy/engine.h"
#include "stats/history.h"
#include "stats/live_stats.h"
#include "util/ip.h"
#include "util/net.h"

namespace tarvo::control {

// The addresses of the host's interfaces as getifaddrs lists them (none when it fails).
std::vector<IpAddr> interface_addresses();

// What the command handler acts on. Built once at startup and shared, read-only, by the
// control socket and the dashboard; every member is itself safe to use from any thread.
struct ControlContext {
    blocker::LinuxBlockerPtr ip_blocker;
    blocker::ProcessBlockerPtr process_blocker;
    // Where operator address blocks are kept across restarts; null: they are not kept.
    blocker::BlockStorePtr block_store;
    policy::PolicyEnginePtr policy;
    // The rules file `reload_config` reads into `policy`.
    std::filesystem::path rules_path;
    stats::LiveStatsHolderPtr live_stats;
    // The last hour of packet and block rates; null: none is kept.
    stats::TrafficHistoryPtr history;
    std::chrono::steady_clock::time_point start;
    // Cleared by `shutdown`; the packet loop ends when it sees it false.
    std::shared_ptr<std::atomic<bool>> run_flag;
    // The host's own addresses, which `block_ip` refuses; asked at each block, as they
    // change while the daemon runs.
    std::function<std::vector<IpAddr>()> host_addresses = interface_addresses;
    // The fleet's state for `fleet`; empty: no fleet.
    std::function<nlohmann::json()> fleet_status;
    // Commands that run nft, walk /proc or hash files run here, never on an async worker.
    net::any_io_executor blocking;
    // The clocks `status` and `list_blocked` measure against; the wall clock also stamps
    // replies.
    std::function<std::chrono::steady_clock::time_point()> steady_clock =
        std::chrono::steady_clock::now;
    std::function<std::chrono::system_clock::time_point()> wall_clock =
        std::chrono::system_clock::now;
};

using ControlContextPtr = std::shared_ptr<const ControlContext>;

}  // namespace tarvo::control

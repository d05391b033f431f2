#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "blocker/ip_blocker.h"
#include "blocker/process.h"
#include "capture/engine.h"
#include "export/dispatcher.h"
#include "logger/security_log.h"
#include "policy/engine.h"
#include "resolver/kernel_sockets.h"
#include "fleet/fleet.h"
#include "response/responder.h"
#include "stats/counters.h"

namespace tarvo::metrics {

// Everything the figures are read from; a null member reads as zero.
struct Sources {
    GlobalCountersPtr counters;
    std::shared_ptr<capture::CaptureEngine> engine;
    logger::AlertLoggerPtr alerts;
    policy::PolicyEnginePtr policy;
    blocker::LinuxBlockerPtr ip_blocker;
    blocker::ProcessBlockerPtr process_blocker;
    exports::ExportDispatcherPtr exporter;
    std::chrono::system_clock::time_point start;
    response::ResponderPtr responder = nullptr;
    std::shared_ptr<resolver::KernelSockets> kernel_sockets = nullptr;  // null: not loaded
    fleet::FleetPtr fleet = nullptr;  // null: no fleet
};

// One reading of every figure.
struct Figures {
    std::uint64_t packets = 0;
    std::uint64_t blocks = 0;
    std::uint64_t alerts = 0;
    std::vector<std::pair<std::string, std::uint64_t>> detections;  // category label, count
    capture::CaptureCounters capture;
    capture::DecodeFailureTotals decode_failures;
    std::uint64_t security_log_dropped = 0;
    std::uint64_t reloads_ok = 0;
    std::uint64_t reloads_failed = 0;
    std::uint64_t rules_loaded = 0;
    bool kernel_attribution = false;
    std::uint64_t attribution_events_lost = 0;
    std::uint64_t process_refusals = 0;
    std::uint64_t blocked_manual = 0;
    std::uint64_t blocked_process = 0;
    std::uint64_t blocked_auto = 0;
    std::uint64_t blocked_fleet = 0;
    std::optional<fleet::FleetStatus> fleet;
    std::uint64_t auto_blocks = 0;        // put into the kernel by the active response
    std::uint64_t auto_would_block = 0;   // Monitor mode's reports
    std::vector<std::pair<std::string, std::uint64_t>> auto_refusals;  // reason label, count
    std::uint64_t process_blocks = 0;
    std::uint64_t export_clients = 0;
    std::uint64_t tracked_sources = 0;
    std::uint64_t webhook_delivered = 0;
    std::uint64_t webhook_spooled = 0;
    std::uint64_t webhook_dropped = 0;
    double start_time_seconds = 0;
};

// Reads the sources. The address listing may wait for an nft run in progress: call it
// off the async workers.
Figures gather(const Sources& sources);

// The text exposition format, version 0.0.4: HELP and TYPE before each family.
std::string render(const Figures& figures);

}  // namespace tarvo::metrics

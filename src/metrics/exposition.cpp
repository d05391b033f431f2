/*
 * Builds a metrics page in two steps. gather reads the current values from whichever Sources are
 * set into a plain Figures value. render then writes that value out in the Prometheus text
 * exposition format, without touching the sources again. Inside render, a local Writer appends
 * each family's "# HELP"/"# TYPE" header and its samples to one string. The fleet families appear
 * only when fleet status was gathered. The start time is appended last, after the Writer's text is
 * taken.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <iterator>
#include <variant>

#include "detector/threat.h"

namespace tarvo::metrics {

// Each source is optional. When a pointer is null, its fields keep the value Figures starts with,
// so a page can still be rendered from a partial set of sources.
Figures gather(const Sources& s) {
    Figures f;
    if (s.counters) {
        f.packets = s.counters->packet_count.load();
        f.blocks = s.counters->block_count.load();
        f.alerts = s.counters->alert_count.load();
        f.tracked_sources = s.counters->tracked_sources.load(std::memory_order_relaxed);
        // Adds one entry per category, in kThreatCategories order and labelled with its describe()
        // text. render emits the detection samples in this same order.
        for (const auto category : detector::kThreatCategories) {
            f.detections.emplace_back(
                detector::describe(category),
                s.counters->detections[static_cast<std::size_t>(category)].load());
        }
    }
    if (s.engine) {
        f.capture = s.engine->counters();
        f.decode_failures = s.engine->decode_failures();
    }
    if (s.alerts) f.security_log_dropped = s.alerts->drops();
    if (s.policy) {
        f.reloads_ok = s.policy->reloads_ok();
        f.reloads_failed = s.policy->reloads_failed();
        // Counts the rules of the policy snapshot current at this moment. A reload that lands
        // after this read shows up on the next gather.
        f.rules_loaded = s.policy->snapshot()->rules.size();
    }
    if (s.ip_blocker) {
        // Sorts each blocked entry by which alternative its origin variant holds. Anything that is
        // not manual, auto or fleet falls into blocked_process. A new origin alternative would
        // therefore be counted as process unless it gets its own branch here.
        for (const auto& entry : s.ip_blocker->list()) {
            if (std::holds_alternative<blocker::ManualOrigin>(entry.origin)) {
                ++f.blocked_manual;
            } else if (std::holds_alternative<blocker::AutoOrigin>(entry.origin)) {
                ++f.blocked_auto;
            } else if (std::holds_alternative<blocker::FleetOrigin>(entry.origin)) {
                ++f.blocked_fleet;
            } else {
                ++f.blocked_process;
            }
        }
    }
    // Fills one entry for every Refusal value, with a count of 0 when there is no responder, so
    // the refusal family always lists every reason. The cast from the index relies on Refusal's
    // values running from 0 to kRefusals - 1.
    for (std::size_t i = 0; i < response::kRefusals; ++i) {
        const auto reason = static_cast<response::Refusal>(i);
        f.auto_refusals.emplace_back(response::describe(reason),
                                     s.responder ? s.responder->refusals(reason) : 0);
    }
    if (s.responder) {
        f.auto_blocks = s.responder->blocks_total();
        f.auto_would_block = s.responder->would_block_total();
    }
    // The sum of the three list sizes, so a PID, an executable and a hash block each count as one.
    if (s.process_blocker) {
        f.process_blocks = s.process_blocker->list_pid_blocks().size() +
                           s.process_blocker->list_exe_blocks().size() +
                           s.process_blocker->list_hash_blocks().size();
    }
    // The presence of the kernel socket source alone sets the attribution gauge to 1; no other
    // check is made.
    if (s.kernel_sockets) {
        f.kernel_attribution = true;
        f.attribution_events_lost = s.kernel_sockets->events_lost();
        f.process_refusals = s.kernel_sockets->refusals();
    }
    if (s.exporter) {
        f.export_clients = s.exporter->socket_clients();
        f.webhook_delivered = s.exporter->webhook_delivered();
        f.webhook_spooled = s.exporter->webhook_spooled();
        f.webhook_dropped = s.exporter->webhook_drops();
    }
    if (s.fleet) f.fleet = s.fleet->status();
    // Converts the start instant to seconds as a double, keeping the fraction. render prints it
    // with three decimals.
    f.start_time_seconds = std::chrono::duration<double>(s.start.time_since_epoch()).count();
    return f;
}

namespace {

// Collects the exposition text in one string. family writes the two header lines, sample writes
// one sample line, and one does both for a family that has a single unlabelled sample.
class Writer {
public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    void sample(std::string_view name, std::uint64_t value) {
        fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
    }
    // The doubled braces are fmt's escape for literal braces. For example,
    // ("tarvo_rule_reloads_total", "result", "ok", 3) writes tarvo_rule_reloads_total{result="ok"}
    // 3.
    void sample(std::string_view name, std::string_view label, std::string_view label_value,
                std::uint64_t value) {
        // Label values here are fixed words of ours: nothing to escape.
        fmt::format_to(std::back_inserter(out_), "{}{{{}=\"{}\"}} {}\n", name, label, label_value, value);
    }
    void one(std::string_view name, std::string_view type, std::string_view help, std::uint64_t value) {
        family(name, type, help);
        sample(name, value);
    }
    // Moves the buffer out. Call it once, after the last sample, because the Writer's text is left
    // moved-from.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

}  // namespace

std::string render(const Figures& f) {
    Writer w;
    w.one("tarvo_packets_total", "counter", "Packets the packet loop processed.", f.packets);
    w.one("tarvo_blocks_total", "counter",
          "Block decisions (policy and process blocks); origin=auto: kernel blocks of the "
          "active response.",
          f.blocks);
    // A labelled sample under the tarvo_blocks_total header written just above, so that family
    // holds both an unlabelled total and an origin="auto" series.
    w.sample("tarvo_blocks_total", "origin", "auto", f.auto_blocks);
    w.one("tarvo_auto_would_block_total", "counter",
          "Blocks the active response would have made in Monitor mode.", f.auto_would_block);
    w.family("tarvo_auto_block_refusals_total", "counter",
             "Detections the active response did not block, by reason.");
    // Reasons arrive in the order gather filled them, which is the order of the Refusal values.
    for (const auto& [reason, count] : f.auto_refusals) {
        w.sample("tarvo_auto_block_refusals_total", "reason", reason, count);
    }
    w.one("tarvo_alerts_total", "counter", "Alert decisions and threat detections.", f.alerts);
    w.family("tarvo_detections_total", "counter", "Threat detections by category.");
    for (const auto& [category, count] : f.detections) {
        w.sample("tarvo_detections_total", "category", category, count);
    }
    w.one("tarvo_capture_received_total", "counter",
          "Frames that passed the capture filter, as the kernel counted them (dropped ones "
          "included).",
          f.capture.received);
    w.one("tarvo_capture_kernel_drops_total", "counter",
          "Frames the kernel dropped because the capture buffer was full.", f.capture.kernel_drops);
    w.one("tarvo_capture_interface_drops_total", "counter",
          "Frames the interface or its driver dropped.", f.capture.interface_drops);
    w.family("tarvo_decode_failures_total", "counter",
             "Captured frames that could not be decoded, by reason.");
    // Walks every decode failure reason from the capture list and looks its count up by reason, so
    // reasons with a count of 0 still get a line.
    for (const auto reason : capture::kDecodeFailures) {
        w.sample("tarvo_decode_failures_total", "reason", capture::describe(reason),
                 f.decode_failures[reason]);
    }
    w.one("tarvo_security_log_dropped_total", "counter",
          "Security log lines dropped because the writer's queue was full.", f.security_log_dropped);
    // A family with only labelled samples: the header comes from family() and then comes one
    // sample per result, with no unlabelled total.
    w.family("tarvo_rule_reloads_total", "counter", "Reloads of the rules file by outcome.");
    w.sample("tarvo_rule_reloads_total", "result", "ok", f.reloads_ok);
    w.sample("tarvo_rule_reloads_total", "result", "failed", f.reloads_failed);
    w.one("tarvo_rules_loaded", "gauge", "Policy rules in force.", f.rules_loaded);
    // Each origin gets its own line, including process, which gather filled with everything not
    // manual, auto or fleet.
    w.family("tarvo_blocked_addresses", "gauge", "Addresses blocked in the kernel by origin.");
    w.sample("tarvo_blocked_addresses", "origin", "manual", f.blocked_manual);
    w.sample("tarvo_blocked_addresses", "origin", "process", f.blocked_process);
    w.sample("tarvo_blocked_addresses", "origin", "auto", f.blocked_auto);
    w.sample("tarvo_blocked_addresses", "origin", "fleet", f.blocked_fleet);
    w.one("tarvo_process_blocks", "gauge", "Process blocks in force (PID, executable and hash).",
          f.process_blocks);
    // A gauge made from a bool: 1 when gather found the kernel socket source, 0 otherwise.
    w.one("tarvo_kernel_attribution", "gauge",
          "1 when the kernel's socket programs are loaded, 0 when attribution reads /proc alone.",
          f.kernel_attribution ? 1 : 0);
    w.one("tarvo_attribution_events_lost_total", "counter",
          "Socket and program-start events the kernel's ring buffers could not hold.",
          f.attribution_events_lost);
    w.one("tarvo_process_refusals_total", "counter",
          "connect() and sendmsg() calls of blocked programs refused in the kernel.", f.process_refusals);
    w.one("tarvo_export_clients", "gauge", "Clients connected to the event export socket.",
          f.export_clients);
    w.one("tarvo_tracked_sources", "gauge", "Source addresses the scan detector tracks.",
          f.tracked_sources);
    w.family("tarvo_webhook_events_total", "counter", "Events handled by webhook delivery by outcome.");
    w.sample("tarvo_webhook_events_total", "result", "delivered", f.webhook_delivered);
    w.sample("tarvo_webhook_events_total", "result", "spooled", f.webhook_spooled);
    w.sample("tarvo_webhook_events_total", "result", "dropped", f.webhook_dropped);
    // Without fleet status, none of the tarvo_fleet_* families appear on the page at all, instead
    // of appearing with zero values.
    if (f.fleet) {
        const auto& fl = *f.fleet;
        w.one("tarvo_fleet_connected", "gauge", "1 while connected to a server of the fleet.",
              fl.connected ? 1 : 0);
        w.one("tarvo_fleet_reconnects_total", "counter", "Reconnections to the fleet's servers.",
              fl.reconnects);
        w.one("tarvo_fleet_consumer_lag", "gauge",
              "Decisions in the fleet's stream this host has not applied yet.", fl.lag);
        w.family("tarvo_fleet_decisions_total", "counter",
                 "Fleet decisions: this host's published, the others' applied, skipped (expired "
                 "or in force already), refused, and this host's lost before publication.");
        w.sample("tarvo_fleet_decisions_total", "result", "published", fl.published);
        w.sample("tarvo_fleet_decisions_total", "result", "applied", fl.applied);
        w.sample("tarvo_fleet_decisions_total", "result", "skipped", fl.skipped);
        w.sample("tarvo_fleet_decisions_total", "result", "lost", fl.decisions_lost);
        w.family("tarvo_fleet_decisions_refused_total", "counter",
                 "Other hosts' decisions not applied here, by reason.");
        w.sample("tarvo_fleet_decisions_refused_total", "reason", "exempt", fl.refused_exempt);
        w.sample("tarvo_fleet_decisions_refused_total", "reason", "invalid", fl.refused_invalid);
        w.sample("tarvo_fleet_decisions_refused_total", "reason", "block_failed", fl.refused_failed);
        w.sample("tarvo_fleet_decisions_refused_total", "reason", "max_blocks", fl.refused_limit);
        w.family("tarvo_fleet_events_total", "counter",
                 "Export events for the fleet's event stream by outcome.");
        w.sample("tarvo_fleet_events_total", "result", "published", fl.events_published);
        w.sample("tarvo_fleet_events_total", "result", "spooled", fl.events_spooled);
        w.sample("tarvo_fleet_events_total", "result", "lost", fl.events_lost);
        // Declared with family() because its single sample has no label. Using one() would write
        // the same lines, but this keeps the header next to the help text.
        w.family("tarvo_fleet_events_waiting", "gauge",
                 "Export events queued for the fleet or in its spool, not yet acknowledged.");
        w.sample("tarvo_fleet_events_waiting", fl.events_waiting);
    }
    std::string text = w.take();
    // Written directly rather than through Writer::sample, which only takes uint64 values. The
    // "{:.3f}" format keeps millisecond precision, for example 1700000000.250 for a start a
    // quarter second past a whole second.
    fmt::format_to(std::back_inserter(text),
                   "# HELP tarvo_start_time_seconds Start of the daemon, seconds since the Unix epoch.\n"
                   "# TYPE tarvo_start_time_seconds gauge\ntarvo_start_time_seconds {:.3f}\n",
                   f.start_time_seconds);
    return text;
}

}  // namespace tarvo::metrics

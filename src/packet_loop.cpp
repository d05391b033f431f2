/*
 * Runs each captured packet through counting, socket attribution, scan detection, process
 * enforcement and rule policy, and drives the periodic statistics and maintenance from the clock.
 * process is the per-packet entry point. Its inlined steps stay cheap and pass rare outcomes to
 * out-of-line recorders. Those recorders write counters, security-log lines, the in-memory rings
 * and export events. The policy rule set is cached along with its version, and the per-rule event
 * limiter is resized each time the rules are refreshed. run_packet_loop polls the engine, pauses
 * only when the queue is empty, and ticks after empty polls and after long busy stretches.
 */
#include "packet_loop.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "util/saturating.h"

namespace tarvo {
namespace {

constexpr std::uint64_t kMaxNormalRing = 2048;
constexpr std::string_view kUnknown = "unknown";

// detect sends every kind that is not TCP or UDP to observe_icmp, so only ICMP and ICMPv6 may pass
// this test beside those two.
bool detectable(capture::Protocol::Kind k) {
    using K = capture::Protocol::Kind;
    return k == K::Tcp || k == K::Udp || k == K::Icmp || k == K::Icmpv6;
}

// The IPv4 address an IPv4-mapped IPv6 address carries; any other address unchanged.
IpAddr unmapped(const IpAddr& a) {
    const auto& b = a.bytes();
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (a.is_v6() && std::memcmp(b.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
        return IpAddr::v4_bytes(b.data() + 12);
    }
    return a;
}

// Loopback, unspecified, multicast or broadcast: no remote peer has such an address, and
// dropping it would cut the host off from itself or from its link.
bool never_blocked(const IpAddr& a) {
    if (a.is_v4()) {
        const std::uint32_t v = a.v4_value();
        return (v >> 24U) == 127 || v == 0 || (v >> 28U) == 0xE || v == 0xFFFFFFFFU;
    }
    const auto& b = a.bytes();
    if (b[0] == 0xFF) return true;  // multicast
    static constexpr std::uint8_t kZero[15] = {};
    // Fifteen zero bytes followed by 0 or 1 match exactly :: and ::1. An IPv4-mapped loopback does
    // not match here, which is why block_target unmaps both ends first.
    return std::memcmp(b.data(), kZero, sizeof kZero) == 0 && b[15] <= 1;  // :: and ::1
}

// An address's text in a stack buffer: lines are built without allocating.
struct AddrText {
    // view() points into this object's own buffer, so it is valid only while the AddrText lives.
    // handle_threat keeps it on the stack for the whole call.
    explicit AddrText(const IpAddr& a) : len(a.format_to(buf)) {}
    std::string_view view() const { return {buf, len}; }
    char buf[64];
    std::size_t len;
};

exports::ExportSeverity export_severity(detector::Severity s) {
    switch (s) {
        case detector::Severity::Low: return exports::ExportSeverity::Low;
        case detector::Severity::Medium: return exports::ExportSeverity::Medium;
        case detector::Severity::High: return exports::ExportSeverity::High;
        case detector::Severity::Critical: return exports::ExportSeverity::Critical;
    }
    // Reached only for a value outside the four enumerators, such as one cast from an integer.
    // Such a value exports as Medium.
    return exports::ExportSeverity::Medium;
}

}  // namespace

PacketLoop::PacketLoop(LoopOutputs outputs, detector::DetectionGate gate, LoopSettings settings,
                       std::chrono::steady_clock::time_point start)
    : out_(std::move(outputs)),
      gate_(std::move(gate)),
      settings_(settings),
      tracker_(start),
      normal_logs_(std::clamp<std::uint64_t>(settings.normal_ring_capacity, 1, kMaxNormalRing)),
      publication_(out_.counters, out_.stats, start) {
    if (settings_.normal_sample_divisor == 0) settings_.normal_sample_divisor = 1;
    // The reader exists only when a resolver was given. attribute and tick test owners_, not
    // out_.resolver.
    if (out_.resolver) owners_.emplace(*out_.resolver);
    // A single gate at position 0, which record_process_block always asks for.
    process_block_events_.reset(1);
}

// Every output but the counters is null, so packets are counted but get no owner, write no lines
// and meet no policy.
PacketLoop::PacketLoop(GlobalCountersPtr counters)
    : PacketLoop(LoopOutputs{std::move(counters), nullptr, nullptr, nullptr, nullptr, nullptr},
                 detector::DetectionGate{},
                 LoopSettings{}, std::chrono::steady_clock::now()) {}

logger::ClockCache::Text PacketLoop::time_text() const {
    return out_.clock ? out_.clock->text() : logger::local_clock_text();
}

std::optional<detector::ThreatDetection> PacketLoop::detect(const capture::PacketInfo& packet,
                                                            capture::Protocol::Kind kind,
                                                            const resolver::ProcessEntry* owner,
                                                            std::chrono::steady_clock::time_point now) {
    // Direction comes from the two addresses alone, unlike block_target, which first consults the
    // host's own addresses.
    const bool inbound = detector::inbound_to_inside(packet.src_ip, packet.dst_ip);
    // The resolver tags each name with its process-list class (process_class_tagger).
    const auto cls = owner ? static_cast<detector::ProcessClass>(owner->tag) : detector::ProcessClass::Neither;
    using K = capture::Protocol::Kind;
    // Only TCP passes flags, and only TCP and UDP pass a port. The last branch takes ICMP and
    // ICMPv6.
    if (kind == K::Tcp) {
        return tracker_.observe_tcp(packet.src_ip, packet.dst_port, packet.tcp_flags, cls,
                                    inbound, now);
    }
    if (kind == K::Udp) return tracker_.observe_udp(packet.src_ip, packet.dst_port, cls, inbound, now);
    return tracker_.observe_icmp(packet.src_ip, cls, inbound, now);
}

void RuleEventLimiter::reset(std::size_t rules) { gates_.assign(rules, logger::LineGate{}); }

logger::DecisionEvent RuleEventLimiter::admit(std::size_t rule,
                                              std::chrono::steady_clock::time_point now) {
    // A position past the gates, as from a rule set larger than the last reset, yields a default
    // event instead of an out-of-range read.
    if (rule >= gates_.size()) return {};
    const auto suppressed = gates_[rule].admit(now, kInterval);
    if (!suppressed) return {false, 0};
    return {true, *suppressed};
}

void PacketLoop::apply_policy(const capture::PacketInfo& packet, const resolver::ProcessEntry* owner,
                              std::chrono::steady_clock::time_point now) {
    const policy::PolicyRule* rule = nullptr;
    if (out_.policy) {
        // A version comparison costs one load per packet. A new snapshot is taken only on the
        // first packet or after the engine's version moves, so a reload takes effect on the next
        // packet.
        const std::uint64_t version = out_.policy->version();
        if (!rules_ || version != rules_version_) refresh_rules(version);
        // With an empty rule set the match is skipped, rule stays null, and the packet is handled
        // as allowed.
        if (!rules_->rules.empty()) rule = policy::PolicyEngine::first_match(*rules_, packet);
    }
    // An Allow match and no match are treated alike: both fall through to normal-traffic sampling.
    if (rule && rule->action != policy::RuleAction::Allow) {
        record_decision(packet, owner, *rule, now);
    } else if (settings_.log_normal_traffic &&
               ++normal_sample_counter_ >= settings_.normal_sample_divisor) {
        // The count stays below the divisor, so it cannot overflow; the write is out of line.
        normal_sample_counter_ = 0;
        // With divisor 100, allowed packets 1 to 99 only raise the count. The 100th is sampled and
        // resets it to 0.
        sample_normal(packet, owner ? std::string_view(owner->name) : kUnknown, now);
    }
}

bool PacketLoop::process_blocked(const capture::PacketInfo& packet,
                                 const resolver::ProcessEntry* owner,
                                 std::chrono::steady_clock::time_point now) {
    // Without an owner there is nothing to check. This covers every packet that is neither TCP nor
    // UDP, since those never get an owner.
    if (owner == nullptr || !out_.process_blocker) return false;
    // While no block exists this is two relaxed loads; the reason is built only for a block.
    auto reason = out_.process_blocker->check_packet(owner->pid, owner->name, now, &process_clean_);
    if (!reason) return false;
    record_process_block(packet, *owner, *reason, now);
    return true;
}

std::optional<IpAddr> PacketLoop::block_target(const capture::PacketInfo& packet) const {
    // Both ends are unmapped first, so an IPv4-mapped peer is compared, and blocked, as its IPv4
    // address.
    const IpAddr src = unmapped(packet.src_ip);
    const IpAddr dst = unmapped(packet.dst_ip);
    // The host's own addresses decide first: the inbound-to-inside flag alone names the
    // host itself for traffic to a public host address or from the LAN.
    IpAddr remote;
    if (gate_.is_local(dst)) {
        remote = src;
    } else if (gate_.is_local(src)) {
        remote = dst;
    } else {
        // When neither end is the host's, direction decides: the source of inbound traffic is
        // taken, otherwise the destination.
        remote = detector::inbound_to_inside(src, dst) ? src : dst;
    }
    // A remote that is still a host address, as when both ends belong to the host, or an address
    // that never_blocked rejects, gives no target, so no kernel block is asked for.
    if (gate_.is_local(remote) || never_blocked(remote)) return std::nullopt;
    return remote;
}

void PacketLoop::record_process_block(const capture::PacketInfo& packet,
                                      const resolver::ProcessEntry& owner, std::string_view reason,
                                      std::chrono::steady_clock::time_point now) {
    // The block is counted even when no kernel request is made or the request is dropped.
    out_.counters->block_count.add();
    if (out_.kernel_requests) {
        if (const auto remote = block_target(packet)) {
            // A full queue drops the request; the next packet of the flow asks again.
            (void)blocker::ProcessBlocker::request_kernel_block(
                *out_.kernel_requests,
                blocker::KernelBlockRequest{owner.name, std::nullopt, owner.pid, *remote});
        }
    }
    procs_.count_block(owner.pid, now);

    // Both views point into the address cache and stay valid until its next pair call, which this
    // method does not make again.
    const auto [src, dst] = address_texts_.pair(packet.src_ip, packet.dst_ip);
    const std::string_view label = packet.protocol.describe();
    char detail_buf[192];
    const auto written =
        fmt::format_to_n(detail_buf, sizeof detail_buf, "proc-block={}({}) reason={}", owner.name,
                         owner.pid, reason);
    // format_to_n reports the untruncated size, so min keeps the view inside the 192 bytes when a
    // long name or reason was cut.
    const std::string_view detail(detail_buf, std::min(written.size, sizeof detail_buf));
    if (out_.alerts) {
        out_.alerts->log_block(src, dst, packet.src_port, packet.dst_port, label, detail,
                               process_block_events_.admit(0, now), now);
    }
    const auto time = time_text();
    recent_logs_.push_slot().assign(time.view(), logger::LogLevel::Block, src, dst, packet.src_port,
                                    packet.dst_port, label, owner.name, detail);
    // Process blocks export at High severity, the same as rule blocks.
    export_event(exports::ExportKind::Block, exports::ExportSeverity::High, packet, src, dst,
                 owner.name, detail, now);
}

const resolver::ProcessEntry* PacketLoop::attribute(const capture::PacketInfo& packet,
                                                    capture::Protocol::Kind kind,
                                                    std::chrono::steady_clock::time_point now) {
    // Only the TCP and UDP tables list sockets: no other packet can have an owner.
    using K = capture::Protocol::Kind;
    if (!owners_ || (kind != K::Tcp && kind != K::Udp)) return nullptr;
    return owners_->lookup_either(packet.protocol.attribution_class(), packet.src_ip, packet.src_port,
                                  packet.dst_ip, packet.dst_port, now);
}

void PacketLoop::process(const capture::PacketInfo& packet,
                         std::chrono::steady_clock::time_point now) {
    // Counting. The loop is the shared count's only writer: a plain store, where an atomic
    // read-modify-write would cost a locked instruction per packet.
    auto& shared_count = out_.counters->packet_count;
    // saturating_add holds the count at its maximum instead of wrapping to zero.
    shared_count.store(saturating_add(shared_count.load(), 1));
    packet_counter_ = saturating_add(packet_counter_, 1);

    // Attribution: the local socket at the source, else the one at the destination. A
    // packet that finds no room in the process table keeps its owner for what follows.
    const auto kind = packet.protocol.kind();
    const resolver::ProcessEntry* owner = attribute(packet, kind, now);
    if (owner != nullptr) {
        procs_.count_packet(owner->pid, owner->name, packet.length, packet.src_ip, packet.dst_ip,
                            packet.protocol.number(), now);
    }

    // Detection, for sources the gate lets through.
    if (detectable(kind) && gate_.inspect(packet.src_ip)) {
        if (auto threat = detect(packet, kind, owner, now)) handle_threat(packet, *threat, owner, now);
    }

    // Process enforcement: a packet of a blocked process is not evaluated by the policy.
    if (!process_blocked(packet, owner, now)) apply_policy(packet, owner, now);
}

void PacketLoop::tick(std::chrono::steady_clock::time_point now) {
    // Tracker collection and resolver maintenance run on every tick, before the snapshot's due
    // test can return early.
    tracker_.maintenance_tick(now);
    if (owners_) owners_->maintain(now);
    // Packets since the last snapshot make it the traffic form, with their rate and the
    // process window's reset; without any, the idle form.
    const bool traffic = packet_counter_ != packets_at_snapshot_;
    // Until a due test passes, packets_at_snapshot_ does not move, so packets from several ticks
    // all count toward the next traffic snapshot.
    if (traffic) {
        if (!publication_.hook_due(now)) return;
        publication_.publish_hook(now, procs_, rings());
    } else {
        if (!publication_.idle_due(now)) return;
        publication_.publish_idle(now, procs_, rings());
    }
    // Set only after a publish, so an early return above leaves the traffic test true on later
    // ticks.
    packets_at_snapshot_ = packet_counter_;
    // Relaxed: the figure is a standalone gauge that needs no ordering against other stores.
    out_.counters->tracked_sources.store(tracker_.size(), std::memory_order_relaxed);
}

void PacketLoop::refresh_rules(std::uint64_t version) {
    rules_ = out_.policy->snapshot();
    rules_version_ = version;
    // The limiter is resized together with the snapshot so that positions index the new rules.
    // After a reload, each rule's next event goes through again.
    rule_events_.reset(rules_->rules.size());
}

void PacketLoop::record_decision(const capture::PacketInfo& packet, const resolver::ProcessEntry* owner,
                                 const policy::PolicyRule& rule,
                                 std::chrono::steady_clock::time_point now) {
    const bool block = rule.action == policy::RuleAction::Block;
    // The rule points into rules_->rules, so its offset from data() is its position and the
    // limiter's index. This holds because first_match was given *rules_ and no refresh happens in
    // between.
    const auto position = static_cast<std::size_t>(&rule - rules_->rules.data());
    const auto [src, dst] = address_texts_.pair(packet.src_ip, packet.dst_ip);
    const std::string_view label = packet.protocol.describe();
    const std::string_view process = owner ? std::string_view(owner->name) : kUnknown;
    // "proc=name(pid)" or "proc=unknown", cut to the buffer.
    char detail_buf[96];
    // Each format is cut at 96 bytes if the name is long, and min below keeps the view within the
    // buffer.
    const auto written = owner ? fmt::format_to_n(detail_buf, sizeof detail_buf, "proc={}({})",
                                                  owner->name, owner->pid)
                               : fmt::format_to_n(detail_buf, sizeof detail_buf, "proc={}", kUnknown);
    const std::string_view detail(detail_buf, std::min(written.size, sizeof detail_buf));
    // Per-process block and alert counts exist only for attributed packets. The global counters
    // below are raised either way.
    if (owner != nullptr) {
        if (block) {
            procs_.count_block(owner->pid, now);
        } else {
            procs_.count_alert(owner->pid, now);
        }
    }
    // Any matched action other than Allow or Block is recorded as an alert, with ALERT lines,
    // Alert level and Medium export severity.
    if (block) {
        out_.counters->block_count.add();
        if (out_.alerts) {
            out_.alerts->log_block(src, dst, packet.src_port, packet.dst_port, label,
                                   detail, rule_events_.admit(position, now), now);
        }
    } else {
        out_.counters->alert_count.add();
        if (out_.alerts) {
            out_.alerts->log_alert(src, dst, packet.src_port, packet.dst_port, label,
                                   detail, rule_events_.admit(position, now), now);
        }
    }
    const auto time = time_text();
    recent_logs_.push_slot().assign(time.view(),
                                    block ? logger::LogLevel::Block : logger::LogLevel::Alert,
                                    src, dst, packet.src_port, packet.dst_port, label, process,
                                    detail);
    export_event(block ? exports::ExportKind::Block : exports::ExportKind::Alert,
                 block ? exports::ExportSeverity::High : exports::ExportSeverity::Medium, packet, src,
                 dst, process, detail, now);
}

void PacketLoop::sample_normal(const capture::PacketInfo& packet, std::string_view process,
                               std::chrono::steady_clock::time_point now) {
    const auto [src, dst] = address_texts_.pair(packet.src_ip, packet.dst_ip);
    const std::string_view label = packet.protocol.describe();
    if (out_.alerts) {
        out_.alerts->log_normal(src, dst, packet.src_port, packet.dst_port, label, process, now);
    }
    const auto time = time_text();
    // In place: once the ring is full, a sample reuses the oldest entry's storage.
    normal_logs_.push_slot().assign(time.view(), logger::LogLevel::Normal, src, dst,
                                    packet.src_port, packet.dst_port, label, process, "allow");
}

void PacketLoop::handle_threat(const capture::PacketInfo& packet,
                               const detector::ThreatDetection& threat,
                               const resolver::ProcessEntry* owner,
                               std::chrono::steady_clock::time_point now) {
    const std::string_view process = owner ? std::string_view(owner->name) : kUnknown;
    // The line is named by the threat's source rather than the packet's source field, and that
    // source is formatted on the stack instead of through the address cache.
    const AddrText src(threat.source);
    const std::string_view src_text = src.view();
    const std::string_view category = detector::describe(threat.category);
    // The category's enum value indexes the detections counters directly, so every category must
    // stay below that array's size.
    out_.counters->detections[static_cast<std::size_t>(threat.category)].add();
    char detail_buf[160];
    // A category text C and description D give "C:D", cut at 160 bytes. min keeps the view inside
    // the buffer.
    const auto r = fmt::format_to_n(detail_buf, sizeof detail_buf, "{}:{}", category,
                                    threat.description);
    const std::string_view detail(detail_buf, std::min(r.size, sizeof detail_buf));

    // A detection is recorded as a BLOCK line although nothing is blocked.
    if (out_.alerts) out_.alerts->log_block(src_text, "local", 0, 0, "DETECT", detail, {}, now);
    // Unlike the log rings, the threat ring holds one formatted string per detection.
    recent_threats_.push(fmt::format("{} {} | src={} | {}", detector::marker(threat.severity),
                                     category, src_text, threat.description));
    const auto time = time_text();
    recent_logs_.push(logger::LogEntry::make(time.view(), logger::LogLevel::Threat, src_text, "local",
                                             0, 0, "DETECT", process, detail));
    // A detection counts as an alert, not a block, even though its security-log line is a BLOCK
    // line.
    out_.counters->alert_count.add();
    if (owner != nullptr) procs_.count_alert(owner->pid, now);
    // The export event keeps the packet's protocol and ports.
    export_event(exports::ExportKind::Threat, export_severity(threat.severity), packet, src_text,
                 "local", process, detail, now);
    // Only categories the responder wants are submitted. The request's event describes the
    // detection as an AutoBlock with the packet's ports and protocol.
    if (out_.responder && out_.responder->wants(threat.category)) {
        // The responder never makes the loop wait: a full queue drops the request.
        response::Request request;
        request.source = threat.source;
        request.category = threat.category;
        request.event = exports::ExportEvent::make(
            exports::ExportKind::AutoBlock, export_severity(threat.severity), {}, src_text, "local",
            packet.src_port, packet.dst_port, packet.protocol.describe(), process, detail);
        out_.responder->submit(request);
    }
}

void PacketLoop::export_event(exports::ExportKind kind, exports::ExportSeverity severity,
                              const capture::PacketInfo& packet, std::string_view src,
                              std::string_view dst, std::string_view process,
                              std::string_view detail, std::chrono::steady_clock::time_point now) {
    // wanted() is asked for each event, so a change in clients takes effect from the next
    // decision.
    if (!out_.exports || !out_.exports->wanted()) return;
    auto event = exports::ExportEvent::make(kind, severity, {}, src, dst, packet.src_port,
                                            packet.dst_port, packet.protocol.describe(), process,
                                            detail);
    // The event carries the packet's single clock read, not the time it is queued or delivered.
    event.at = now;
    (void)out_.exports->try_push(event);  // a full queue drops it
}

resolver::ProcessResolver::Tagger process_class_tagger() {
    // The class travels in the entry's one-byte tag, and detect casts it back, so every
    // ProcessClass value must fit in a uint8_t.
    return [](std::string_view name) { return static_cast<std::uint8_t>(detector::classify_named(name)); };
}

capture::Poll poll_once(capture::CaptureEngine& engine, PacketLoop& loop) {
    capture::PacketInfo packet;
    const capture::Poll r = engine.next_packet(packet);
    // Only a Packet answer is processed. Any other answer is returned for run_packet_loop to act
    // on.
    if (r == capture::Poll::Packet) loop.process(packet, std::chrono::steady_clock::now());
    return r;
}

void tick_when_due(PacketLoop& loop, std::chrono::steady_clock::time_point& next) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next) return;
    // next is set from now, not from the old next, so a late tick never brings a burst of catch-up
    // ticks. A tick due at 100 ms but run at 350 ms sets the next one to 450 ms.
    next = now + kTickInterval;
    loop.tick(now);
}

net::awaitable<void> run_packet_loop(capture::CaptureEngine& engine, PacketLoop& loop,
                                     const std::atomic<bool>& run_flag,
                                     std::atomic<std::uint64_t>* turns) {
    // One timer is reused for every idle pause.
    net::steady_timer idle(co_await net::this_coro::executor);
    std::uint32_t busy = 0;
    std::uint64_t turn = 0;
    // next_tick starts at now, so the first empty poll or busy stretch ticks at once.
    auto next_tick = std::chrono::steady_clock::now();
    while (run_flag.load(std::memory_order_relaxed)) {
        // A plain store: the loop is the only writer, and no read-modify-write per packet.
        if (turns) turns->store(++turn, std::memory_order_relaxed);
        // Any answer other than Empty counts as a busy turn and is followed by the next poll
        // without pausing.
        if (poll_once(engine, loop) == capture::Poll::Empty) {
            // Resetting on each empty poll makes busy count frames in a row: the 1024th
            // consecutive one ticks and yields.
            busy = 0;
            tick_when_due(loop, next_tick);
            idle.expires_after(kIdlePause);
            // The run flag is read only between turns, so a cleared flag may wait out one idle
            // pause before the loop ends.
            co_await idle.async_wait(net::use_awaitable);
        } else if (++busy == kBusyTurns) {
            // Under steady traffic, let the signal task and others have this thread too.
            busy = 0;
            tick_when_due(loop, next_tick);
            // Posting to the same executor resumes this coroutine after the work already queued
            // there, yielding without a timer.
            co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
        }
    }
}

}  // namespace tarvo

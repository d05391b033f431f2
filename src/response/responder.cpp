/*
 * Turns detector requests into automatic blocks. `submit` only pushes onto a bounded queue,
 * counting a refusal when it is full; `run` drains that queue in batches and hands each batch to
 * `handle`. `handle` passes each source through the exemptions, the allow rules, the pardons, the
 * existing blocks, the block cap and a token bucket, then installs the survivors through one
 * `block_many` call, or only records them in monitor mode. Escalation history (`past_`), pardons
 * and pending store writes are kept between batches, and `settle` does the same housekeeping when
 * the queue is quiet.
 */
#include "response/responder.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <utility>

#include "logger/logger.h"

namespace tarvo::response {
namespace {

constexpr std::string_view kTarget = "tarvo::response";
// Each refusal reason writes at most one line a minute, the block store is written at most once a
// second, and lapsed blocks are forgotten at most once a second.
constexpr auto kRefusalLineInterval = std::chrono::minutes(1);
constexpr auto kStoreWriteInterval = std::chrono::seconds(1);
constexpr auto kLapsedDropInterval = std::chrono::seconds(1);
// Batches bigger than this wait for the next turn; the kernel takes them in one go anyway.
constexpr std::size_t kMaxBatch = 4096;
// Whole seconds, to compare with the 32-bit second stamps that `seconds_of` makes for `past_`.
constexpr auto kRepeatWindowSecs =
    static_cast<std::uint32_t>(std::chrono::seconds(Responder::kRepeatWindow).count());

// For IPv4 the top 16 bits must equal 0xA9FE (169.254.x.x). For IPv6 the first byte must be 0xFE
// and the top two bits of the second must be 10, which covers fe80 through febf.
bool link_local(const IpAddr& ip) {
    if (ip.is_v4()) return (ip.v4_value() >> 16U) == 0xA9FEU;  // 169.254/16
    const auto& b = ip.bytes();
    return b[0] == 0xFE && (b[1] & 0xC0U) == 0x80U;  // fe80::/10
}

// Each list entry is compared in canonical form, and `handle` has already canonicalised `ip`, so
// an entry written in IPv4-mapped form still matches the plain IPv4 source.
bool listed(const std::vector<IpAddr>& list, const IpAddr& ip) {
    return std::any_of(list.begin(), list.end(),
                       [&](const IpAddr& a) { return blocker::canonical_address(a) == ip; });
}

// /proc/net/route holds addresses as the hex of their bytes in memory order.
std::optional<IpAddr> route_v4(std::string_view hex) {
    if (hex.size() != 8) return std::nullopt;
    std::uint32_t raw = 0;
    for (const char c : hex) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                   : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        raw = raw << 4U | static_cast<std::uint32_t>(d);
    }
    std::array<std::uint8_t, 4> bytes{};
    // Example: "0101A8C0" parses to raw 0x0101A8C0, so bytes are [01,01,A8,C0]; reversing them
    // gives [C0,A8,01,01], which is 192.168.1.1.
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(raw >> (24U - 8U * i));
    // The text is the bytes in order, not a number: reverse what the shifts built.
    std::reverse(bytes.begin(), bytes.end());
    return IpAddr::v4_bytes(bytes.data());
}

std::optional<IpAddr> route_v6(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    // Splits the 32 hex digits into eight groups of four joined by colons, so that `IpAddr::parse`
    // reads them as a normal IPv6 address. An input of any other length is rejected.
    std::string text;
    for (std::size_t i = 0; i < 32; i += 4) {
        if (i != 0) text += ':';
        text.append(hex.substr(i, 4));
    }
    return IpAddr::parse(text);
}

}  // namespace

// The refusal's numeric value is the index, so the names must stay in the same order as the
// `Refusal` values.
std::string_view describe(Refusal refusal) {
    static constexpr std::array<std::string_view, kRefusals> kNames = {
        "own_address", "special_address", "trusted",   "gateway", "name_server", "peer",
        "allow_rule",  "unblocked",       "max_blocks", "rate",    "queue_full",  "block_failed"};
    return kNames[static_cast<std::size_t>(refusal)];
}

// The order of the tests decides which reason is counted: a link-local address listed as the
// host's own counts as special_address, not own_address.
std::optional<Refusal> Exemptions::check(const IpAddr& ip) const {
    if (blocker::never_blocked_kind(ip) || link_local(ip)) return Refusal::SpecialAddress;
    if (listed(own, ip)) return Refusal::OwnAddress;
    if (std::any_of(trusted.begin(), trusted.end(),
                    [&](const IpNetwork& n) { return n.contains(ip); })) {
        return Refusal::Trusted;
    }
    if (listed(gateways, ip)) return Refusal::Gateway;
    if (listed(name_servers, ip)) return Refusal::NameServer;
    if (listed(peers, ip)) return Refusal::Peer;
    return std::nullopt;
}

// A missing or unreadable file gives no lines, so the result can be empty or hold routes from only
// one family.
std::vector<IpAddr> default_gateways(const std::filesystem::path& proc_net) {
    std::vector<IpAddr> out;
    // Iface Destination Gateway Flags ...: a default route has destination 0 and mask 0.
    std::ifstream v4(proc_net / "route");
    std::string line;
    std::getline(v4, line);  // the header
    while (std::getline(v4, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
        if (dest != "00000000" || mask != "00000000") continue;
        if (const auto ip = route_v4(gateway); ip && ip->v4_value() != 0) out.push_back(*ip);
    }
    // dest dest_len src src_len next_hop metric refcnt use flags iface
    std::ifstream v6(proc_net / "ipv6_route");
    // Unlike route, ipv6_route has no header line, so every line is parsed. A default route there
    // has an all-zero destination with prefix length 00.
    while (std::getline(v6, line)) {
        std::istringstream fields(line);
        std::string dest, dest_len, src, src_len, next_hop;
        if (!(fields >> dest >> dest_len >> src >> src_len >> next_hop)) continue;
        if (dest != std::string(32, '0') || dest_len != "00") continue;
        if (const auto ip = route_v6(next_hop); ip && !blocker::never_blocked_kind(*ip)) {
            out.push_back(*ip);
        }
    }
    return out;
}

// Lines that do not start with the word "nameserver" followed by an address are skipped, which
// covers comments. An address that does not parse is dropped.
std::vector<IpAddr> name_servers(const std::filesystem::path& resolv_conf) {
    std::vector<IpAddr> out;
    std::ifstream in(resolv_conf);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string word, address;
        if (!(fields >> word >> address) || word != "nameserver") continue;
        // A scoped IPv6 address ("fe80::1%eth0") is link-local: exempt as such anyway.
        if (const auto ip = IpAddr::parse(address.substr(0, address.find('%')))) out.push_back(*ip);
    }
    return out;
}

std::vector<IpAddr> url_addresses(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string host;
    if (rest.starts_with('[')) {
        host = std::string(rest.substr(1, rest.find(']') - 1));
    } else {
        host = std::string(rest.substr(0, rest.find(':')));
    }
    if (host.empty()) return {};
    // A literal address is returned without any lookup.
    if (const auto ip = IpAddr::parse(host)) return {*ip};
    // With SOCK_STREAM fixed, getaddrinfo lists each address once per family instead of once per
    // socket type. A failed resolution returns an empty list.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
    std::vector<IpAddr> out;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);  // NOLINT
            out.push_back(IpAddr::v4_bytes(reinterpret_cast<const std::uint8_t*>(&in->sin_addr)));  // NOLINT
        } else if (a->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);  // NOLINT
            out.push_back(IpAddr::v6_bytes(in6->sin6_addr.s6_addr));
        }
    }
    ::freeaddrinfo(found);
    return out;
}

// Each configured name must match the `describe` text of a threat category; the category's value
// becomes a bit in the mask. Example: categories with values 0 and 3 give the mask 0b1001. An
// unknown name fails creation, and the message lists every known name.
Expected<std::shared_ptr<Responder>, std::string> Responder::create(ResponderOptions options) {
    std::uint64_t mask = 0;
    for (const auto& name : options.config.categories) {
        const auto* found = std::find_if(
            std::begin(detector::kThreatCategories), std::end(detector::kThreatCategories),
            [&](detector::ThreatCategory c) { return detector::describe(c) == name; });
        if (found == std::end(detector::kThreatCategories)) {
            std::string known;
            for (const auto c : detector::kThreatCategories) {
                known += fmt::format("{}`{}`", known.empty() ? "" : ", ", detector::describe(c));
            }
            return Unexpected(fmt::format(
                "response.categories: unknown category `{}`, expected one of {}", name, known));
        }
        mask |= std::uint64_t{1} << static_cast<unsigned>(*found);
    }
    return std::shared_ptr<Responder>(new Responder(std::move(options), mask));
}

Responder::Responder(ResponderOptions options, std::uint64_t categories)
    : options_(std::move(options)), categories_(categories), queue_(options_.queue_capacity) {
    // The bucket starts full, so a burst of up to max_new_per_second blocks is possible right at
    // start.
    tokens_ = static_cast<double>(options_.config.max_new_per_second);
    refilled_ = options_.steady_clock();
}

// Never waits: when the queue is full the request is dropped and only counted, and
// `report_queue_full` writes the line later from the run thread.
void Responder::submit(const Request& request) {
    if (!queue_.try_push(request)) {
        refusals_[static_cast<std::size_t>(Refusal::QueueFull)].fetch_add(1, std::memory_order_relaxed);
    }
}

void Responder::run() {
    for (;;) {
        // Waits at most kStoreWriteInterval. An empty result with the queue still open means it
        // timed out, so the housekeeping in `settle` still runs about once a second while traffic
        // is quiet.
        auto first = queue_.pop_for(kStoreWriteInterval);
        if (!first) {
            if (queue_.closed()) break;
            settle(options_.steady_clock());
            continue;
        }
        std::vector<Request> batch;
        batch.push_back(std::move(*first));
        // Requests that come together are decided, and blocked, together.
        const auto until = std::chrono::steady_clock::now() + kBatchWindow;
        while (batch.size() < kMaxBatch) {
            auto next = queue_.try_pop();
            if (!next) {
                if (std::chrono::steady_clock::now() >= until) break;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            batch.push_back(std::move(*next));
        }
        handle(std::move(batch));
    }
    // Once the queue is closed and drained, the last pardons are taken so their pending entries
    // are dropped. Then the store is written whether or not the interval has passed.
    take_pardons(options_.steady_clock());
    flush_store();
}

void Responder::settle(std::chrono::steady_clock::time_point now) {
    take_pardons(now);
    report_queue_full(now);
    flush_store_if_due(now);
}

void Responder::report_queue_full(std::chrono::steady_clock::time_point now) {
    // The loop only counts what the full queue refused; the line is written here.
    const auto i = static_cast<std::size_t>(Refusal::QueueFull);
    const std::uint64_t total = refusals_[i].load(std::memory_order_relaxed);
    // `queue_full_reported_` holds the count already logged. When the line is held back, the count
    // is left alone, so the next line admitted reports every drop since the last one.
    if (total == queue_full_reported_) return;
    const auto held = refusal_lines_[i].admit(now, kRefusalLineInterval);
    if (!held) return;
    logger::warn(kTarget, "Auto block refused",
                 {{"reason", std::string(describe(Refusal::QueueFull))},
                  {"dropped", total - queue_full_reported_}});
    queue_full_reported_ = total;
}

// Only enabled Allow rules that list source networks count. A rule without `src_ips` exempts
// nobody, and without a policy nothing is exempt.
bool Responder::allowed_by_rule(const IpAddr& ip) const {
    if (!options_.policy) return false;
    const auto rules = options_.policy->snapshot();
    return std::any_of(rules->rules.begin(), rules->rules.end(), [&](const policy::PolicyRule& r) {
        return r.enabled && r.action == policy::RuleAction::Allow && r.src_ips &&
               std::any_of(r.src_ips->begin(), r.src_ips->end(),
                           [&](const IpNetwork& n) { return n.contains(ip); });
    });
}

void Responder::refuse(Refusal reason, const Request& request,
                       std::chrono::steady_clock::time_point now) {
    const auto i = static_cast<std::size_t>(reason);
    // Every refusal is counted, but a line is written only when the per-reason limiter admits it;
    // `held` then carries the number of lines it suppressed.
    refusals_[i].fetch_add(1, std::memory_order_relaxed);
    const auto held = refusal_lines_[i].admit(now, kRefusalLineInterval);
    if (!held) return;
    logger::warn(kTarget, "Auto block refused",
                 {{"reason", std::string(describe(reason))},
                  {"ip", request.source.to_string()},
                  {"category", std::string(detector::describe(request.category))},
                  {"suppressed", *held}});
}

// Token bucket with capacity and refill rate both set to max_new_per_second, refilled in
// proportion to elapsed time. Example: at rate 10, 0.25 s since the last call adds 2.5 tokens,
// capped at 10. At rate 0, every request is refused for rate.
bool Responder::take_token(std::chrono::steady_clock::time_point now) {
    const double rate = static_cast<double>(options_.config.max_new_per_second);
    tokens_ = std::min(rate, tokens_ + std::chrono::duration<double>(now - refilled_).count() * rate);
    refilled_ = now;
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

// A block the operator lifted becomes a pardon for that source. Its escalation history is
// forgotten, and any store entry not yet written is discarded.
void Responder::take_pardons(std::chrono::steady_clock::time_point now) {
    for (auto& [ip, category] : options_.blocker->take_lifted_auto()) {
        (void)category;
        pardoned_[ip] = now;
        past_.erase(ip);
        // Not yet written: the operator's unblock already removed it from the file.
        std::erase_if(pending_store_, [&ip](const auto& e) { return e.ip == ip; });
    }
    // A pardon lapses once kPardonQuiet passes with no new request from the source, because
    // `handle` resets its time on each one.
    std::erase_if(pardoned_, [now](const auto& p) { return now - p.second >= kPardonQuiet; });
}

// Without an offence inside the repeat window, the base duration applies. Otherwise the last
// duration is multiplied by repeat_factor, never below the base and never above the maximum.
// Example: base 600, factor 2, max 3600; a last duration of 1200 gives 2400, and 2000 exceeds
// 3600/2, which gives 3600.
std::uint64_t Responder::duration_for(const IpAddr& ip,
                                      std::chrono::system_clock::time_point now) const {
    const auto& c = options_.config;
    const std::uint64_t base = std::min(c.block_seconds.value_or(options_.default_block_seconds),
                                        c.max_block_seconds);
    const auto it = past_.find(ip);
    if (it == past_.end() || seconds_of(now) - it->second.at >= kRepeatWindowSecs) {
        return std::max<std::uint64_t>(base, 1);
    }
    const std::uint64_t last = it->second.secs;
    // The test compares against max divided by the factor, so the product is only formed when it
    // cannot pass the maximum or overflow.
    const std::uint64_t grown =
        last > c.max_block_seconds / c.repeat_factor ? c.max_block_seconds : last * c.repeat_factor;
    return std::max<std::uint64_t>(std::min(std::max(grown, base), c.max_block_seconds), 1);
}

void Responder::remember(const IpAddr& ip, std::uint64_t secs,
                         std::chrono::system_clock::time_point at) {
    // `past_` is keyed by canonical address, the form `handle` looks it up by.
    record_past(blocker::canonical_address(ip), secs, at);
}

void Responder::record_past(const IpAddr& ip, std::uint64_t secs,
                            std::chrono::system_clock::time_point now) {
    // Bounded: past the bound, offences older than the repeat window go first, and a
    // flood of new sources beyond that loses its escalation rather than the memory.
    const std::size_t bound = std::max<std::uint64_t>(options_.config.max_blocks, 1024) * 2;
    if (past_.size() >= bound && !past_.contains(ip)) {
        const std::uint32_t at = seconds_of(now);
        std::erase_if(past_, [at](const auto& p) { return at - p.second.at >= kRepeatWindowSecs; });
        if (past_.size() >= bound) return;
    }
    past_[ip] = Past{static_cast<std::uint32_t>(std::min<std::uint64_t>(secs, UINT32_MAX)), seconds_of(now)};
}

std::uint32_t Responder::seconds_of(std::chrono::system_clock::time_point t) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Times before 1970 become 0, and times past the 32-bit range become UINT32_MAX.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(s, 0, UINT32_MAX));
}

void Responder::report(const Request& request, std::uint64_t secs, bool dry_run) {
    const std::string ip = request.source.to_string();
    const std::string category(detector::describe(request.category));
    if (dry_run) {
        logger::info(kTarget, "Would block (Monitor mode)",
                     {{"ip", ip}, {"category", category}, {"duration_secs", secs}});
    } else {
        logger::info(kTarget, "Auto block installed",
                     {{"ip", ip}, {"category", category}, {"duration_secs", secs}});
    }
    // The export copy's push result is ignored, so when the exporter cannot take it the event is
    // dropped and blocking goes on.
    if (options_.exports && options_.exports->wanted()) {
        exports::ExportEvent event = request.event;
        event.kind = exports::ExportKind::AutoBlock;
        event.duration_secs = secs;
        event.dry_run = dry_run;
        event.time = options_.wall_clock();
        event.at = {};
        (void)options_.exports->try_push(event);
    }
}

void Responder::handle(std::vector<Request> batch) {
    const auto now = options_.steady_clock();
    const auto wall = options_.wall_clock();
    take_pardons(now);
    report_queue_full(now);
    // Dry-run blocks whose end has passed are forgotten, so in monitor mode the live count
    // includes only blocks that are still current.
    std::erase_if(dry_blocked_, [wall](const auto& d) { return d.second <= wall; });

    std::unordered_set<IpAddr> seen;
    std::vector<const Request*> chosen;
    std::vector<blocker::LinuxBlocker::Request> requests;
    std::vector<std::uint64_t> durations;
    std::size_t live = options_.dry_run ? dry_blocked_.size() : options_.blocker->auto_blocks();
    // At the cap, the blocker drops lapsed blocks at most once per kLapsedDropInterval, and the
    // count is then read again.
    if (!options_.dry_run && live >= options_.config.max_blocks &&
        now - lapsed_dropped_ >= kLapsedDropInterval) {
        lapsed_dropped_ = now;
        options_.blocker->forget_lapsed();
        live = options_.blocker->auto_blocks();
    }
    for (auto& request : batch) {
        // After canonicalisation, a mapped IPv4 source and its plain form share the duplicate set,
        // the pardons and the history.
        request.source = blocker::canonical_address(request.source);
        const IpAddr& ip = request.source;
        // A repeat of a source within the batch is skipped silently, neither refused nor counted.
        if (!seen.insert(ip).second) continue;
        if (const auto exempt = options_.exemptions.check(ip)) {
            refuse(*exempt, request, now);
            continue;
        }
        if (allowed_by_rule(ip)) {
            refuse(Refusal::AllowRule, request, now);
            continue;
        }
        if (const auto p = pardoned_.find(ip); p != pardoned_.end()) {
            // The request is refused as unblocked.
            p->second = now;  // the attack goes on: so does the pardon
            refuse(Refusal::Unblocked, request, now);
            continue;
        }
        // One more detection of a blocked source changes nothing.
        if (options_.dry_run ? dry_blocked_.contains(ip) : options_.blocker->blocked(ip)) continue;
        // `live` grows with each chosen request, so one batch cannot carry the count past
        // max_blocks.
        if (live >= options_.config.max_blocks) {
            refuse(Refusal::MaxBlocks, request, now);
            continue;
        }
        // The token is taken only after every other test, so refused requests spend none.
        if (!take_token(now)) {
            refuse(Refusal::Rate, request, now);
            continue;
        }
        ++live;
        const std::uint64_t secs = duration_for(ip, wall);
        chosen.push_back(&request);
        durations.push_back(secs);
        requests.push_back({ip, blocker::LinuxBlocker::Duration{secs, 0},
                            blocker::AutoOrigin{std::string(detector::describe(request.category))}});
    }
    if (chosen.empty()) {
        flush_store_if_due(now);
        return;
    }

    // Monitor mode installs nothing, yet it records history, so the durations it reports escalate
    // just as real blocks would.
    if (options_.dry_run) {
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            dry_blocked_[chosen[i]->source] = wall + std::chrono::seconds(durations[i]);
            record_past(chosen[i]->source, durations[i], wall);
            would_block_.fetch_add(1, std::memory_order_relaxed);
            report(*chosen[i], durations[i], true);
        }
        return;
    }
    // `results` is in the order of `requests`, which matches `chosen` and `durations` index for
    // index.
    const auto results = options_.blocker->block_many(std::move(requests));
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const Request& request = *chosen[i];
        if (!results[i]) {
            // Once a minute like every refusal: a kernel that refuses everything would
            // otherwise write a line for each detection.
            if (const auto held = refusal_lines_[static_cast<std::size_t>(Refusal::BlockFailed)]
                                      .admit(now, kRefusalLineInterval)) {
                logger::error(kTarget, "Auto block failed",
                              {{"ip", request.source.to_string()},
                               {"error", results[i].error().display()},
                               {"suppressed", *held}});
            }
            refusals_[static_cast<std::size_t>(Refusal::BlockFailed)].fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (!results[i]->installed) continue;  // blocked meanwhile by someone else
        // History and the block counter change only for blocks this call installed.
        record_past(request.source, durations[i], wall);
        blocks_.fetch_add(1, std::memory_order_relaxed);
        report(request, durations[i], false);
        if (options_.store) {
            // The entry's expiry is the wall time plus the duration. It is written later in a
            // batch by `flush_store`.
            pending_store_.push_back(blocker::BlockStore::Entry{
                request.source, wall + std::chrono::seconds(durations[i]),
                std::string(detector::describe(request.category)), durations[i]});
        }
    }
    flush_store_if_due(now);
}

void Responder::flush_store_if_due(std::chrono::steady_clock::time_point now) {
    // Writes at most once per kStoreWriteInterval. Entries queued sooner wait for a later batch or
    // for the `settle` call from the idle loop.
    if (pending_store_.empty() || now - store_written_ < kStoreWriteInterval) return;
    store_written_ = now;
    flush_store();
}

void Responder::flush_store() {
    if (!options_.store || pending_store_.empty()) return;
    (void)options_.store->record_blocks(pending_store_);
    pending_store_.clear();
}

}  // namespace tarvo::response

/*
 * Turns each decoded Command into a Response by visiting it with Handler, whose overloads act on
 * the context's IP and process blockers, the policy engine, the block store and the live stats,
 * and stamp every reply with the context's wall clock. execute wraps that visit so that a thrown
 * exception becomes a failed reply instead of leaving the daemon. runs_blocking names the commands
 * that may block, and handle either runs execute inline or co_spawns it on the context's blocking
 * executor and awaits the result. interface_addresses supplies the default list of host addresses
 * that block_ip refuses.
 */
#include "control/handler.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "logger/logger.h"
#include "policy/rules_file.h"
#include "util/strings.h"

namespace tarvo::control {
namespace {

constexpr std::string_view kTarget = "tarvo::control::handler";
constexpr std::string_view kManual = "manual";

// An absent reason and an empty one both become "manual", so every stored block carries a
// non-empty reason; a client that sends "reason": "" gets "manual" back in the reply data.
std::string effective_reason(const std::optional<std::string>& reason) {
    return reason && !reason->empty() ? *reason : std::string(kManual);
}

// The path without symbolic links, or as given when it cannot be resolved (a file that
// does not exist yet, say).
std::string canonical_path(const std::string& path) {
    // On any resolution error the input is returned unchanged, and block_executable and
    // unblock_executable both pass through here, so a path that could not be resolved is keyed by
    // the same text on both sides.
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    return ec ? path : resolved.string();
}

// Seconds until `expires` on the wall clock, in the listing's words.
std::string remaining_text(std::chrono::system_clock::time_point expires,
                           std::chrono::system_clock::time_point now) {
    // Only a time strictly in the past is "expired"; an expiry equal to now falls through as "0s
    // remaining".
    if (expires < now) return "expired";
    const auto s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(expires - now).count());
    // Worked example: 3725 s gives "1h 2m remaining", 125 s gives "2m 5s remaining" and 59 s gives
    // "59s remaining"; the hour form drops the seconds.
    if (s >= 3600) return fmt::format("{}h {}m remaining", s / 3600, (s % 3600) / 60);
    if (s < 60) return fmt::format("{}s remaining", s);
    return fmt::format("{}m {}s remaining", s / 60, s % 60);
}

// Whole seconds until `expires`, 0 once it has passed.
std::uint64_t seconds_left(std::chrono::system_clock::time_point expires,
                           std::chrono::system_clock::time_point now) {
    // Clamping at 0 keeps the unsigned cast from turning a past expiry into a huge number.
    if (expires <= now) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(expires - now).count());
}

// The wall-clock end of a block of `secs` from `now`; none (a block kept as permanent)
// when the clock cannot represent it, as the blocker itself does.
std::optional<std::chrono::system_clock::time_point> expiry_after(
    std::chrono::system_clock::time_point now, std::uint64_t secs) {
    // limit is the whole number of seconds left before the clock's largest time point; any
    // duration at or past it would overflow now + secs, so the block is recorded without an expiry
    // instead.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::time_point::max() - now);
    if (secs >= static_cast<std::uint64_t>(limit.count())) return std::nullopt;
    return now + std::chrono::seconds(secs);
}

// Why `block_ip` must not block `ip` (canonical), or none.
std::optional<std::string> refusal(const IpAddr& ip, const ControlContext& ctx) {
    // Checks run in order: the fixed kinds from never_blocked_kind first, then the host's own
    // addresses. Each host address is canonicalised before comparing because the caller passes ip
    // already canonical.
    if (const auto kind = blocker::never_blocked_kind(ip)) return std::string(*kind);
    // An empty host_addresses function skips the host check, leaving only the fixed kinds.
    if (ctx.host_addresses) {
        for (const auto& own : ctx.host_addresses()) {
            if (blocker::canonical_address(own) == ip) return "one of this host's addresses";
        }
    }
    return std::nullopt;
}

class Handler {
public:
    // Holds a reference, not a copy: the context must outlive the handler, which execute builds on
    // its stack for one visit.
    explicit Handler(const ControlContext& context) : ctx_(context) {}

    Response operator()(const cmd::Status&) const {
        // Elapsed time comes from the injectable steady clock; a clock reading earlier than start
        // is clamped to 0 rather than wrapping in the unsigned cast.
        const auto elapsed = ctx_.steady_clock() - ctx_.start;
        const auto secs = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        const auto uptime = static_cast<std::uint64_t>(secs);
        nlohmann::json data;
        data["active_exe_blocks"] = ctx_.process_blocker->list_exe_blocks().size();
        data["active_hash_blocks"] = ctx_.process_blocker->list_hash_blocks().size();
        data["active_ip_blocks"] = ctx_.ip_blocker->list().size();
        data["active_pid_blocks"] = ctx_.process_blocker->list_pid_blocks().size();
        data["policy_rules"] = ctx_.policy->rules()->size();
        data["status"] = "running";
        data["uptime_secs"] = uptime;
        // Worked example: 3725 s of uptime reads "up 01h 02m 05s"; hours are not folded into days,
        // so they can exceed two digits.
        return ok(fmt::format("TARVO running — up {:02}h {:02}m {:02}s", uptime / 3600,
                              (uptime % 3600) / 60, uptime % 60),
                  std::move(data));
    }

    // Stats and Logs reply alike, with a copy of the live stats; only the message differs.
    Response operator()(const cmd::Stats&) const { return with_stats("Live stats"); }
    Response operator()(const cmd::Logs&) const { return with_stats("Live logs"); }

    Response operator()(const cmd::BlockIp& c) const {
        const std::string ip = c.ip.to_string();
        // Blocking these would cut the host off from itself (the dashboard, the metrics, this
        // socket's clients) or from its link, and a kept block would do it again at each start.
        if (const auto why = refusal(blocker::canonical_address(c.ip), ctx_)) {
            return fail(fmt::format("Refused: {} is {}", ip, *why));
        }
        // A duration of 0 and an absent one both mean a permanent block, both here and in the
        // expiry written to the store below.
        auto blocked = c.duration_secs && *c.duration_secs != 0
                           ? ctx_.ip_blocker->block_with_ttl(c.ip, *c.duration_secs)
                           : ctx_.ip_blocker->block_permanent(c.ip);
        if (!blocked)
            return fail(fmt::format("Failed to block {}: {}", ip, blocked.error().display()));
        // The store is written only after the blocker succeeded, so a failed block leaves nothing
        // to restore at the next start.
        if (ctx_.block_store) {
            std::optional<std::chrono::system_clock::time_point> expires;
            if (c.duration_secs && *c.duration_secs != 0) {
                // expiry_after gives none for a duration the wall clock cannot hold, so such a
                // block is kept as permanent.
                expires = expiry_after(ctx_.wall_clock(), *c.duration_secs);
            }
            // The block holds either way; a failed write is logged by the store.
            (void)ctx_.block_store->record_block(c.ip, expires);
        }
        nlohmann::json data;
        data["ip"] = ip;
        data["rule_id"] = blocked->id;
        return ok(fmt::format("{} blocked (rule: {})", ip, blocked->id), std::move(data));
    }

    Response operator()(const cmd::UnblockIp& c) const {
        const std::string ip = c.ip.to_string();
        // removed is an error when the unblock itself failed, and otherwise says whether a live
        // block was found.
        auto removed = ctx_.ip_blocker->unblock(c.ip);
        if (!removed) return fail(fmt::format("Failed: {}", removed.error().display()));
        // Also when no live block was found: a kept one that expired meanwhile goes too.
        if (ctx_.block_store) (void)ctx_.block_store->record_unblock(c.ip);
        // Reached only after the store update, so a kept block is dropped even when this reply
        // reports failure.
        if (!*removed) return fail(fmt::format("{} not in block list", ip));
        return ok(fmt::format("{} unblocked", ip));
    }

    Response operator()(const cmd::ListBlocked&) const {
        // Entries are listed once and the same wall-clock now is used for every row, so the
        // remaining times in one reply are consistent with each other.
        const auto entries = ctx_.ip_blocker->list();
        const auto now = ctx_.wall_clock();
        auto rules = nlohmann::json::array();
        for (const auto& e : entries) {
            nlohmann::json o;
            o["id"] = e.id;
            o["ip"] = e.ip.to_string();
            o["origin"] = blocker::describe(e.origin);
            if (const auto* fleet = std::get_if<blocker::FleetOrigin>(&e.origin)) {
                o["origin_host"] = fleet->host;
            }
            o["permanent"] = e.permanent;
            o["reason"] = e.reason;
            o["remaining"] = e.expires_at ? remaining_text(*e.expires_at, now) : "permanent";
            // Permanent rules get a JSON null here rather than a number, so a client can tell them
            // from an expiry that has already passed (0).
            o["seconds_left"] = e.expires_at ? nlohmann::json(seconds_left(*e.expires_at, now))
                                             : nlohmann::json(nullptr);
            rules.push_back(std::move(o));
        }
        nlohmann::json data;
        data["count"] = entries.size();
        data["rules"] = std::move(rules);
        return ok(fmt::format("{} active IP block(s)", entries.size()), std::move(data));
    }

    Response operator()(const cmd::BlockPid& c) const {
        // The fixed refusals come before process_exists, so PID 0, PID 1 and the daemon itself are
        // refused even if the lookup would fail.
        if (c.pid == 0) return fail("Refused: PID 0 is not a process");
        if (c.pid == 1) return fail("Refused: PID 1 is the init process");
        // Its own traffic blocked, the daemon would cut off its collector and its dashboard.
        if (c.pid == ctx_.process_blocker->self_pid()) {
            return fail(fmt::format("Refused: PID {} is the daemon itself", c.pid));
        }
        if (!ctx_.process_blocker->process_exists(c.pid)) return fail("No such process");
        const std::string reason = effective_reason(c.reason);
        std::optional<std::uint64_t> ttl;
        // ttl stays empty for 0 or absent, making the block permanent; the reply still echoes the
        // raw duration_secs, so a request with 0 reports 0.
        if (c.duration_secs && *c.duration_secs != 0) ttl = c.duration_secs;
        // fresh is false when the PID was already blocked; the reply is a success either way.
        const bool fresh =
            ctx_.process_blocker->block_pid(c.pid, fmt::format("pid:{}", c.pid), ttl, reason);
        nlohmann::json data;
        data["duration_secs"] =
            c.duration_secs ? nlohmann::json(*c.duration_secs) : nlohmann::json();
        data["newly_blocked"] = fresh;
        data["pid"] = c.pid;
        data["reason"] = reason;
        return ok(fresh ? fmt::format("PID {} blocked", c.pid)
                        : fmt::format("PID {} was already blocked", c.pid),
                  std::move(data));
    }

    Response operator()(const cmd::BlockExecutable& c) const {
        const std::string reason = effective_reason(c.reason);
        // The canonical form is what gets blocked and echoed; the reply data passes it through
        // to_valid_utf8 because a path may hold bytes JSON text cannot carry.
        const std::string path = canonical_path(c.path);
        (void)ctx_.process_blocker->block_executable(path, reason);
        nlohmann::json data;
        data["note"] =
            "All running instances have been PID-blocked. New instances will be blocked "
            "automatically.";
        data["path"] = to_valid_utf8(path);
        data["reason"] = reason;
        return ok(fmt::format("Executable blocked: {}", path), std::move(data));
    }

    Response operator()(const cmd::BlockHash& c) const {
        // The length is checked before parsing, so a wrong length and a bad hex character get
        // distinct messages.
        if (c.sha256.size() != 64) return fail("SHA-256 must be 64 lowercase hex characters");
        const auto digest = blocker::parse_digest(c.sha256);
        if (!digest) return fail("Invalid hex in sha256 field");
        const std::string reason = effective_reason(c.reason);
        const bool fresh = ctx_.process_blocker->block_hash(*digest, reason).has_value();
        nlohmann::json data;
        data["note"] = "All running processes with this hash have been PID-blocked.";
        data["reason"] = reason;
        data["sha256"] = c.sha256;
        // The message shows only the first 16 of the 64 hex characters; the full digest is in the
        // data.
        const std::string_view head = std::string_view(c.sha256).substr(0, 16);
        return ok(fresh ? fmt::format("Hash {} blocked", head)
                        : fmt::format("Hash {} already blocked", head),
                  std::move(data));
    }

    Response operator()(const cmd::UnblockPid& c) const {
        auto removed = ctx_.process_blocker->unblock_pid(c.pid);
        if (!removed) return fail(fmt::format("PID {} not in block list", c.pid));
        // Every kernel IP the PID block held is lifted from the IP blocker; a failure is only
        // logged, and the count reported is the number attempted, not the number lifted.
        for (const auto& ip : removed->kernel_ips) {
            auto lifted = ctx_.ip_blocker->unblock(ip);
            if (!lifted) {
                logger::warn(kTarget, "Failed to flush kernel IP for PID unblock",
                             {{"ip", ip.to_string()}, {"error", lifted.error().display()}});
            }
        }
        const std::size_t flushed = removed->kernel_ips.size();
        nlohmann::json data;
        data["kernel_ips_flushed"] = flushed;
        data["pid"] = c.pid;
        return ok(fmt::format("PID {} unblocked ({} kernel IP(s) flushed)", c.pid, flushed),
                  std::move(data));
    }

    Response operator()(const cmd::UnblockExecutable& c) const {
        // The path is canonicalised the same way as in block_executable so that the keys match;
        // the messages quote the path as the client sent it.
        if (!ctx_.process_blocker->unblock_executable(canonical_path(c.path))) {
            return fail(fmt::format("{} was not in the block list", c.path));
        }
        return ok(fmt::format(
            "Executable block removed: {} (existing PID blocks remain until process exits)",
            c.path));
    }

    Response operator()(const cmd::UnblockHash& c) const {
        if (c.sha256.size() != 64) return fail("SHA-256 must be 64 hex characters");
        const auto digest = blocker::parse_digest(c.sha256);
        if (!digest) return fail("Invalid hex");
        const std::string_view head = std::string_view(c.sha256).substr(0, 16);
        if (!ctx_.process_blocker->unblock_hash(*digest)) {
            return fail(fmt::format("Hash {} not in block list", head));
        }
        return ok(fmt::format("Hash {} unblocked", head));
    }

    Response operator()(const cmd::ListBlockedProcesses&) const {
        const auto pids = ctx_.process_blocker->list_pid_blocks();
        const auto exes = ctx_.process_blocker->list_exe_blocks();
        const auto hashes = ctx_.process_blocker->list_hash_blocks();
        // PID block expiries are measured against the process blocker's own clock, not the
        // context's wall clock, and a past expiry is shown as 0s rather than a negative number.
        const auto now = ctx_.process_blocker->now();
        auto pid_blocks = nlohmann::json::array();
        for (const auto& b : pids) {
            nlohmann::json o;
            if (b.expires_at) {
                const auto left = std::max<std::int64_t>(
                    0,
                    std::chrono::duration_cast<std::chrono::seconds>(*b.expires_at - now).count());
                o["expires"] = fmt::format("{}s remaining", left);
            } else {
                o["expires"] = "permanent";
            }
            o["kernel_ips"] = b.kernel_ips.size();
            o["name"] = to_valid_utf8(b.name);
            o["pid"] = b.pid;
            o["reason"] = b.reason;
            pid_blocks.push_back(std::move(o));
        }
        auto exe_blocks = nlohmann::json::array();
        for (const auto& b : exes) {
            exe_blocks.push_back({{"path", to_valid_utf8(b.path)}, {"reason", b.reason}});
        }
        auto hash_blocks = nlohmann::json::array();
        for (const auto& b : hashes) {
            hash_blocks.push_back({{"reason", b.reason}, {"sha256", blocker::to_hex(b.sha256)}});
        }
        nlohmann::json data;
        data["exe_blocks"] = std::move(exe_blocks);
        data["hash_blocks"] = std::move(hash_blocks);
        data["pid_blocks"] = std::move(pid_blocks);
        return ok(fmt::format("{} PID block(s), {} exe block(s), {} hash block(s)", pids.size(),
                              exes.size(), hashes.size()),
                  std::move(data));
    }

    Response operator()(const cmd::ReloadConfig&) const {
        // Rules are loaded from the configured file into the engine; count_reload records every
        // attempt, including failed ones, before the result is checked.
        auto loaded = policy::load_rules(ctx_.rules_path, *ctx_.policy);
        ctx_.policy->count_reload(loaded.has_value());
        if (!loaded) return fail(fmt::format("Reload failed: {}", loaded.error()));
        // The count is read after the load, so it reflects the rules that are now active.
        return ok(fmt::format("Rules reloaded — {} active", ctx_.policy->rules()->size()));
    }

    Response operator()(const cmd::Shutdown&) const {
        logger::info(kTarget, "Shutdown via CLI");
        // Clearing the flag only asks the packet loop to stop; this reply is built and returned
        // before the loop ends.
        ctx_.run_flag->store(false);
        return ok("Shutdown signal sent");
    }

    Response operator()(const cmd::GetRules&) const {
        const auto rules = ctx_.policy->rules();
        auto list = nlohmann::json::array();
        for (const auto& r : *rules) {
            list.push_back({{"action", policy::describe(r.action)},
                            {"enabled", r.enabled},
                            {"id", r.id},
                            {"name", r.name}});
        }
        nlohmann::json data;
        data["count"] = rules->size();
        data["rules"] = std::move(list);
        return ok(fmt::format("{} policy rules", rules->size()), std::move(data));
    }

    Response operator()(const cmd::Fleet&) const {
        // An empty fleet_status function means fleet is disabled; the function is not called in
        // that case.
        if (!ctx_.fleet_status) return fail("Fleet is not enabled (fleet.enabled in the configuration)");
        auto data = ctx_.fleet_status();
        // Read before `data` moves: the order in which arguments are evaluated is unspecified.
        std::string message = fmt::format("Fleet {} as {}", data.value("state", std::string("unknown")),
                                          data.value("host", std::string()));
        return ok(std::move(message), std::move(data));
    }

    // Public so that execute can build its catch-all reply through the same clock-stamped path.
    Response fail(std::string message) const {
        return failure(std::move(message), ctx_.wall_clock());
    }

private:
    Response ok(std::string message, std::optional<nlohmann::json> data = std::nullopt) const {
        Response r;
        r.success = true;
        r.message = std::move(message);
        r.data = std::move(data);
        r.timestamp = ctx_.wall_clock();
        return r;
    }
    // Builds on ok, so a stats reply carries the success flag and timestamp as well as the live
    // stats copy.
    Response with_stats(std::string message) const {
        Response r = ok(std::move(message));
        r.live_stats = ctx_.live_stats->copy();
        return r;
    }

    const ControlContext& ctx_;
};

// Takes the command and the context pointer by value, so both live in the coroutine frame while it
// runs on the blocking executor after the caller's references are gone.
net::awaitable<Response> execute_async(Command command, ControlContextPtr context) {
    co_return execute(command, *context);
}

}  // namespace

Response execute(const Command& command, const ControlContext& context) {
    const Handler handler(context);
    // std::visit dispatches to the overload for the command's variant alternative; every
    // alternative needs an overload for this to compile.
    try {
        return std::visit(handler, command);
    } catch (const std::exception& e) {
        // Out of memory, or a library's throw: the command failed, the daemon runs on.
        return handler.fail(fmt::format("Failed: {}", e.what()));
    }
}

// Only the listed block, unblock and reload commands count as blocking; everything else, including
// the listings, status and shutdown, runs inline on the caller's executor.
bool runs_blocking(const Command& command) {
    return std::visit(
        [](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            return std::is_same_v<C, cmd::BlockIp> || std::is_same_v<C, cmd::UnblockIp> ||
                   std::is_same_v<C, cmd::BlockPid> || std::is_same_v<C, cmd::BlockExecutable> ||
                   std::is_same_v<C, cmd::BlockHash> || std::is_same_v<C, cmd::UnblockPid> ||
                   std::is_same_v<C, cmd::UnblockExecutable> ||
                   std::is_same_v<C, cmd::ReloadConfig>;
        },
        command);
}

std::vector<IpAddr> interface_addresses() {
    std::vector<IpAddr> out;
    ifaddrs* list = nullptr;
    // If getifaddrs fails, the list is empty and refusal falls back to the fixed kinds alone.
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // Interfaces without an address are skipped, and families other than IPv4 and IPv6 are
        // ignored.
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            out.push_back(IpAddr::v4_bytes(reinterpret_cast<const std::uint8_t*>(&a->sin_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            out.push_back(IpAddr::v6_bytes(a->sin6_addr.s6_addr));
        }
    }
    ::freeifaddrs(list);
    return out;
}

// When the command does not block, execute runs directly here; otherwise it is co_spawned on the
// blocking executor, and use_awaitable resumes this coroutine on its own executor once the reply
// is ready.
net::awaitable<Response> handle(Command command, ControlContextPtr context) {
    // Without a blocking executor (a front end that set none) the command runs here.
    if (!runs_blocking(command) || !context->blocking) co_return execute(command, *context);
    // The executor is copied out first because context is moved into execute_async's arguments in
    // the same call.
    auto blocking = context->blocking;
    co_return co_await net::co_spawn(
        blocking, execute_async(std::move(command), std::move(context)), net::use_awaitable);
}

}  // namespace tarvo::control

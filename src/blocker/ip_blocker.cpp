/*
 * Keeps the kernel's nftables sets of blocked addresses in step with an in-memory map of compact
 * records and a bounded cache of addresses. A block goes through block_many: each request is
 * canonicalised, duplicates and already-blocked addresses are answered without nft, and the rest
 * become set elements that install sends in transactions, halving any the kernel refuses. Each
 * element that goes in passes through record, which updates the map, the counters, the observer
 * and then the cache. unblock deletes the element before dropping its record and cache entry, and
 * list rebuilds full entries from the records and prunes expired ones. op_mutex_ serialises block
 * and unblock; map_mutex_ and cache_mutex_ are each taken and released in turn, never nested.
 */
#include "blocker/ip_blocker.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <utility>

#include "logger/logger.h"

namespace tarvo::blocker {
namespace {

using WallClock = std::chrono::system_clock;
constexpr std::string_view kTarget = "tarvo::blocker::linux";

// The kernel refuses element timeouts from about 213,500 days on; the wall clock ends
// sooner anyway (year 2262), so this only guards clocks set far into the past.
constexpr std::uint64_t kMaxKernelTimeoutSecs = std::uint64_t{200'000} * 86'400;

// Callers pass canonical addresses, so an IPv4-mapped IPv6 address has already become IPv4 here
// and lands in the IPv4 set.
std::string_view set_of(const IpAddr& ip) {
    return ip.is_v4() ? LinuxBlocker::kSet4 : LinuxBlocker::kSet6;
}


// Whole seconds the wall clock can still advance from `now` before it overflows.
std::int64_t headroom_secs(WallClock::time_point now) {
    // A clock before the epoch gets the whole duration range as headroom, because max() minus a
    // negative count would overflow; e.g. since = -5s would give max() + 5s.
    const auto since = now.time_since_epoch();
    const auto left =
        since.count() < 0 ? WallClock::duration::max() : WallClock::duration::max() - since;
    return std::chrono::duration_cast<std::chrono::seconds>(left).count();
}

// nft's own parser refuses numbers of eight digits or more per unit, so long timeouts are
// written in days. The kernel counts in milliseconds: round up, and never write 0, which
// would mean no timeout at all.
std::string kernel_timeout(std::uint64_t secs, std::uint32_t nanos) {
    // Rounds up, so 1 ns becomes 1 ms, while 999,999,999 ns becomes 1,000 ms and carries into
    // secs. Example: secs 90,061 and nanos 500,000 give 1 ms and then "1d3661s1ms"; secs 0 and
    // nanos 0 fall through to "1ms".
    std::uint64_t ms = (std::uint64_t{nanos} + 999'999) / 1'000'000;
    if (ms == 1'000) {
        ++secs;
        ms = 0;
    }
    std::string text;
    if (secs / 86'400 != 0) text += fmt::format("{}d", secs / 86'400);
    if (secs % 86'400 != 0) text += fmt::format("{}s", secs % 86'400);
    if (ms != 0) text += fmt::format("{}ms", ms);
    return text.empty() ? "1ms" : text;
}

// An error with no nft message text is never taken as absence, so the caller treats it as a real
// failure.
bool absent_per_nft(const BlockError& error) {
    const auto text = nft_message_of(error);
    if (!text) return false;
    // "does not exist" is how nft 1.0 words a missing element of an interval set.
    return text->find("No such file") != std::string_view::npos ||
           text->find("not found") != std::string_view::npos ||
           text->find("does not exist") != std::string_view::npos;
}

// Upper bound on lifted_auto_ between two take_lifted_auto calls; lifts beyond it are dropped from
// the list but still happen.
constexpr std::size_t kMaxLifted = 4096;

// A process origin is labelled with the literal "Process" and every other origin goes through
// describe(). A block change is stamped with its install time and an unblock with `now`.
BlockChange change_of(BlockChange::Action action, const BlockEntry& e,
                      std::chrono::system_clock::time_point now) {
    BlockChange c;
    c.action = action;
    c.ip = e.ip;
    c.expires_at = e.expires_at;
    c.reason = e.reason;
    c.origin = std::holds_alternative<ProcessOrigin>(e.origin) ? "Process" : describe(e.origin);
    c.at = action == BlockChange::Action::Block ? e.blocked_at : now;
    return c;
}

// The id without the seconds part, which is what an already-blocked answer carries.
std::string short_id(const IpAddr& ip) {
    return fmt::format("tarvo-{}", ip);
}

}  // namespace

// Both base chains accept by default; input drops packets whose source or destination is in a set,
// output drops by destination. The doubled braces are fmt's escape for literal braces.
std::string LinuxBlocker::setup_script() {
    return fmt::format(
        "add table inet {0}\n"
        "add set inet {0} {1} {{ type ipv4_addr; flags timeout; }}\n"
        "add set inet {0} {2} {{ type ipv6_addr; flags timeout; }}\n"
        "add chain inet {0} input {{ type filter hook input  priority 0; policy accept; }}\n"
        "add chain inet {0} output {{ type filter hook output priority 0; policy accept; }}\n"
        "add rule  inet {0} input ip  saddr @{1} drop\n"
        "add rule  inet {0} input ip  daddr @{1} drop\n"
        "add rule  inet {0} input ip6 saddr @{2} drop\n"
        "add rule  inet {0} input ip6 daddr @{2} drop\n"
        "add rule  inet {0} output ip  daddr @{1} drop\n"
        "add rule  inet {0} output ip6 daddr @{2} drop\n",
        kTable, kSet4, kSet6);
}

// An empty runner is replaced here, so every later call can invoke options_.runner without
// checking it.
LinuxBlocker::LinuxBlocker(LinuxBlockerOptions options)
    : options_(std::move(options)), cache_(options_.cache_entries) {
    if (!options_.runner) options_.runner = libnftables_runner();
}

std::shared_ptr<LinuxBlocker> LinuxBlocker::create(LinuxBlockerOptions options) {
    // new rather than make_shared, because the constructor is private; setup runs before any other
    // code can get the pointer.
    std::shared_ptr<LinuxBlocker> blocker(new LinuxBlocker(std::move(options)));
    blocker->setup();
    return blocker;
}

void LinuxBlocker::setup() {
    // A table left by a run that never cleaned up would keep elements no one lists, and
    // the setup script would append a second copy of every rule to its chains.
    auto ready = options_.runner(fmt::format("delete table inet {}\n", kTable));
    // A delete that fails only because the table is missing counts as success; any other delete
    // failure skips the setup script and is what gets logged.
    if (!ready && absent_per_nft(ready.error())) ready = Ok{};
    if (ready) ready = options_.runner(setup_script());
    if (ready) {
        logger::info(kTarget, "nftables TARVO table ready");
    } else {
        logger::warn(kTarget, "nftables setup failed — run as root",
                     {{"error", ready.error().display()}});
    }
}

Expected<BlockOutcome, BlockError> LinuxBlocker::block_permanent(const IpAddr& ip) {
    return block(ip, std::nullopt, ManualOrigin{});
}

Expected<BlockOutcome, BlockError> LinuxBlocker::block_for_process(const IpAddr& ip,
                                                                   ProcessOrigin origin) {
    return block(ip, std::nullopt, std::move(origin));
}

Expected<BlockOutcome, BlockError> LinuxBlocker::block_with_ttl(const IpAddr& ip,
                                                                std::uint64_t secs,
                                                                std::uint32_t nanos) {
    // Clamps nanos below one second; block_many clamps again for requests that come in directly.
    return block(ip, Duration{secs, std::min<std::uint32_t>(nanos, 999'999'999)}, ManualOrigin{});
}

bool LinuxBlocker::live_in_map(const IpAddr& ip, WallClock::time_point now) const {
    // Takes map_mutex_ shared by itself, so callers must not be holding map_mutex_.
    std::shared_lock lock(map_mutex_);
    const auto it = blocked_.find(ip);
    return it != blocked_.end() && !it->second.expired(now);
}

LinuxBlocker::Result LinuxBlocker::block(IpAddr ip, std::optional<Duration> duration,
                                          BlockOrigin origin) {
    std::vector<Request> one;
    one.push_back(Request{ip, duration, std::move(origin)});
    // block_many returns exactly one result per request, so front() always exists for this
    // one-element batch.
    return std::move(block_many(std::move(one)).front());
}

// Only a cache hit is trusted without the map, and only while no timed records exist. A miss still
// checks the map, because cache eviction drops addresses that stay blocked.
std::optional<BlockOutcome> LinuxBlocker::already_blocked(const IpAddr& ip,
                                                          WallClock::time_point now) {
    bool cached = false;
    {
        std::shared_lock lock(cache_mutex_);
        cached = cache_.contains(ip);
    }
    // A cached address may belong to a timed block that has run out.
    if (cached && (timed_entries_.load(std::memory_order_relaxed) == 0 || live_in_map(ip, now))) {
        logger::debug(kTarget, "Already blocked (cache)", {{"ip", fmt::format("{}", ip)}});
        return BlockOutcome{short_id(ip), false};
    }
    // A cached address whose timed record has lapsed also ends up here and falls through to a
    // fresh install.
    if (live_in_map(ip, now)) {
        logger::info(kTarget, "Already blocked (map)", {{"ip", fmt::format("{}", ip)}});
        return BlockOutcome{short_id(ip), false};
    }
    return std::nullopt;
}

std::vector<LinuxBlocker::Result> LinuxBlocker::block_many(std::vector<Request> requests) {
    std::lock_guard op(op_mutex_);
    // One clock reading serves every check in the batch, so all requests are judged against the
    // same instant.
    const auto before = options_.wall_clock();
    // Each slot is filled either in the loop below or by install for a pending index, which the
    // final unwrap relies on.
    std::vector<std::optional<Result>> results(requests.size());
    std::vector<Pending> pending;
    std::unordered_map<IpAddr, std::size_t> in_batch;  // the first request of each address
    std::size_t process_count = 0;
    {
        std::shared_lock lock(map_mutex_);
        // A snapshot that the loop raises by one per accepted process request, so a batch keeps to
        // the limit: with a limit of 65,536 and 65,535 recorded, the first of two process requests
        // passes and the second is refused.
        process_count = process_entries_;
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        Request& r = requests[i];
        r.ip = canonical_address(r.ip);
        if (r.duration) r.duration->nanos = std::min<std::uint32_t>(r.duration->nanos, 999'999'999);
        // The second request of an address in one batch finds it blocked, as it would have
        // one call later.
        if (in_batch.contains(r.ip)) {
            results[i] = BlockOutcome{short_id(r.ip), false};
            continue;
        }
        if (auto done = already_blocked(r.ip, before)) {
            results[i] = std::move(*done);
            continue;
        }
        if (std::holds_alternative<ProcessOrigin>(r.origin)) {
            if (process_count >= options_.max_process_entries) {
                results[i] = Unexpected(refuse_process_block());
                continue;
            }
            // Counted before the kernel run, so a process request that later fails still uses up
            // room in this batch.
            ++process_count;
        }
        in_batch.emplace(r.ip, i);
        // A duration past what the wall clock can represent is a block without expiry, in
        // the kernel as in the record, rather than an overflowed time that lifts it at once.
        const bool timed = r.duration && r.duration->secs < kMaxKernelTimeoutSecs &&
                           static_cast<std::int64_t>(r.duration->secs) < headroom_secs(before) - 60;
        pending.push_back(Pending{
            i, timed,
            timed ? fmt::format("{} timeout {}", r.ip, kernel_timeout(r.duration->secs, r.duration->nanos))
                  : fmt::format("{}", r.ip)});
    }
    // A large batch is told in one line; its blocks one by one only at debug level.
    const bool quiet = pending.size() > kLoggedOneByOne;
    // Taken before the batches so that the summary line counts only what this call actually
    // installed, not what it was asked for.
    const std::uint64_t before_total = installed_total_.load(std::memory_order_relaxed);
    // Splits the pending requests into transactions; e.g. 2,500 pending go as 1,024, 1,024 and
    // 452.
    for (std::size_t at = 0; at < pending.size(); at += kBatchElements) {
        const auto n = std::min(kBatchElements, pending.size() - at);
        install(requests, std::span<const Pending>(pending).subspan(at, n), results, quiet);
    }
    if (quiet) {
        logger::info(kTarget, "nftables blocks installed",
                     {{"count", installed_total_.load(std::memory_order_relaxed) - before_total},
                      {"asked", static_cast<std::uint64_t>(pending.size())}});
    }
    // A whole transaction's text and libnftables' parse of it are freed by now, but the
    // allocator keeps the peak: a restore of 100,000 blocks would hold 13 MB it no longer uses.
    if (pending.size() >= kBatchElements) ::malloc_trim(0);
    std::vector<Result> out;
    out.reserve(results.size());
    // Safe to dereference, because every slot was filled as described above.
    for (auto& r : results) out.push_back(std::move(*r));
    return out;
}

void LinuxBlocker::install(std::vector<Request>& requests, std::span<const Pending> pending,
                           std::vector<std::optional<Result>>& results, bool quiet) {
    if (pending.empty()) return;
    std::string script;
    // Estimates about 64 bytes per add-element line to avoid regrowing the script string.
    script.reserve(pending.size() * 64);
    for (const auto& p : pending) {
        fmt::format_to(std::back_inserter(script), "add element inet {} {} {{ {} }}\n", kTable,
                       set_of(requests[p.index].ip), p.element);
    }
    auto ran = options_.runner(script);
    // A failed transaction installs nothing, so retrying its halves cannot double-install.
    // Example: 8 elements with one bad one go as 4+4, then 2+2, then 1+1, and only the bad one
    // keeps an error.
    if (!ran && pending.size() > 1) {
        // The transaction is all or nothing: find the elements the kernel refuses by halves.
        const auto half = pending.size() / 2;
        install(requests, pending.first(half), results, quiet);
        install(requests, pending.subspan(half), results, quiet);
        return;
    }
    for (const auto& p : pending) {
        auto& result = results[p.index];
        // A lone element that fails gets the runner's error; nothing is recorded and the cache
        // stays untouched.
        if (!ran) {
            result = Unexpected(ran.error());
            continue;
        }
        // A placeholder that record overwrites with the real id and installed flag.
        result = BlockOutcome{};
        // The request is not needed again: its origin moves into the record.
        record(requests[p.index], p.timed, fmt::format("{}", requests[p.index].ip), *result,
               quiet);
    }
}

void LinuxBlocker::record(Request& request, bool timed, std::string ip_text, Result& result,
                          bool quiet) {
    // Read again after the kernel run rather than reusing block_many's reading, because the run
    // may take a while.
    const auto now = options_.wall_clock();
    Record r;
    r.blocked_at = now;
    if (timed) {
        const auto& d = *request.duration;
        r.timed = true;
        // The clock may have jumped during the kernel run: stop at its end rather than wrap.
        r.expires_at = static_cast<std::int64_t>(d.secs) < headroom_secs(now) - 1
                           ? now + std::chrono::duration_cast<WallClock::duration>(
                                       std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos))
                           : WallClock::time_point::max();
    }
    // The branches are exclusive: requested and requested_secs are set only for a manual origin
    // with a duration, which is how an overlong manual block keeps its "timed-block-<secs>s"
    // reason.
    if (auto* process = std::get_if<ProcessOrigin>(&request.origin)) {
        r.kind = Record::Kind::Process;
        r.process = std::make_unique<ProcessOrigin>(std::move(*process));
    } else if (std::holds_alternative<AutoOrigin>(request.origin)) {
        r.kind = Record::Kind::Auto;
    } else if (std::holds_alternative<FleetOrigin>(request.origin)) {
        r.kind = Record::Kind::Fleet;
    } else if (request.duration) {
        r.requested = true;
        r.requested_secs = request.duration->secs;
    }
    const bool permanent = !r.timed;
    {
        std::unique_lock lock(map_mutex_);
        // Interned under the write lock; the pointers stay valid because unordered_set never moves
        // its elements and nothing here erases from categories_.
        if (const auto* automatic = std::get_if<AutoOrigin>(&request.origin)) {
            r.category = intern_locked(automatic->category);
        } else if (const auto* fleet = std::get_if<FleetOrigin>(&request.origin)) {
            r.category = intern_locked(fleet->reason);
            r.host = intern_locked(fleet->host);
        }
        // An existing record (such as a lapsed timed one that already_blocked let through) has its
        // counts taken off before it is replaced, so the counters stay exact.
        const auto [it, inserted] = blocked_.try_emplace(request.ip);
        if (!inserted) count_locked(it->second, -1);
        it->second = std::move(r);
        count_locked(it->second, +1);
        const BlockEntry entry = entry_of(request.ip, it->second);
        result = BlockOutcome{entry.id, true};
        // The observer runs while map_mutex_ is held for writing, as well as op_mutex_, so a
        // callback into the blocker would try to take a lock already held.
        if (observer_ && it->second.kind != Record::Kind::Fleet) {
            observer_(change_of(BlockChange::Action::Block, entry, now));
        }
    }
    {
        std::unique_lock lock(cache_mutex_);
        // The cache is updated only after the map lock is released, keeping the two locks apart.
        cache_.insert(request.ip);
    }
    installed_total_.fetch_add(1, std::memory_order_relaxed);
    if (quiet) {
        logger::debug(kTarget, "nftables block installed", {{"ip", ip_text}, {"permanent", permanent}});
    } else {
        logger::info(kTarget, "nftables block installed", {{"ip", ip_text}, {"permanent", permanent}});
    }
}

const std::string* LinuxBlocker::intern_locked(const std::string& category) {
    // Returns the stored copy whether it was just inserted or already there.
    return &*categories_.insert(category).first;
}

BlockEntry LinuxBlocker::entry_of(const IpAddr& ip, const Record& r) const {
    BlockEntry e;
    e.ip = ip;
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(r.blocked_at.time_since_epoch()).count();
    e.id = fmt::format("tarvo-{}-{}", ip, std::max<std::int64_t>(secs, 0));
    switch (r.kind) {
        case Record::Kind::Process:
            e.reason = fmt::format("process-block: {}({})", r.process->name, r.process->pid);
            e.origin = *r.process;
            break;
        case Record::Kind::Auto:
            e.reason = *r.category;
            e.origin = AutoOrigin{*r.category};
            break;
        case Record::Kind::Fleet:
            e.reason = *r.category;
            e.origin = FleetOrigin{*r.host, *r.category};
            break;
        case Record::Kind::Manual:
            // A manual block asked for 3,600 seconds reads "timed-block-3600s" whether or not it
            // ended up timed.
            e.reason = r.requested ? fmt::format("timed-block-{}s", r.requested_secs) : "permanent-block";
            e.origin = ManualOrigin{};
            break;
    }
    e.blocked_at = r.blocked_at;
    if (r.timed) e.expires_at = r.expires_at;
    e.permanent = !r.timed;
    return e;
}

BlockError LinuxBlocker::refuse_process_block() {
    // refused_ counts refusals since the last warning. The steady clock paces the warning to once
    // a minute regardless of wall-clock jumps, and the first refusal always logs.
    ++refused_;
    const auto now = options_.steady_clock();
    if (!refusal_logged_at_ || now - *refusal_logged_at_ >= std::chrono::minutes(1)) {
        logger::warn(kTarget, "Process block refused: limit reached",
                     {{"limit", options_.max_process_entries}, {"refused", refused_}});
        refusal_logged_at_ = now;
        refused_ = 0;
    }
    return BlockError::nftables(
        fmt::format("process block limit of {} addresses reached", options_.max_process_entries));
}

void LinuxBlocker::count_locked(const Record& record, int delta) {
    // Only the sign of delta matters. Manual records touch no kind counter, and timed records of
    // any kind move the atomic timed count.
    const auto step = [delta](std::size_t& n) { n = delta > 0 ? n + 1 : n - 1; };
    if (record.kind == Record::Kind::Process) step(process_entries_);
    if (record.kind == Record::Kind::Auto) step(auto_entries_);
    if (record.kind == Record::Kind::Fleet) step(fleet_entries_);
    if (record.timed) {
        if (delta > 0) {
            timed_entries_.fetch_add(1, std::memory_order_relaxed);
        } else {
            timed_entries_.fetch_sub(1, std::memory_order_relaxed);
        }
    }
}

bool LinuxBlocker::blocked(const IpAddr& ip) const {
    // Looks only at the map and bypasses the cache, so an evicted address is still reported as
    // blocked.
    return live_in_map(canonical_address(ip), options_.wall_clock());
}

std::size_t LinuxBlocker::auto_blocks() const {
    std::shared_lock lock(map_mutex_);
    return auto_entries_;
}

std::size_t LinuxBlocker::fleet_blocks() const {
    std::shared_lock lock(map_mutex_);
    return fleet_entries_;
}

void LinuxBlocker::forget_lapsed() {
    const auto now = options_.wall_clock();
    std::vector<IpAddr> dropped;
    {
        std::unique_lock lock(map_mutex_);
        for (auto it = blocked_.begin(); it != blocked_.end();) {
            // The next iterator is saved before erasing, because erase invalidates `it`.
            const auto next = std::next(it);
            if (it->second.expired(now)) {
                dropped.push_back(it->first);
                erase_locked(it);
            }
            it = next;
        }
    }
    std::unique_lock lock(cache_mutex_);
    // Needs no nft run, because the kernel's timeout already removed these elements; lapsed
    // automatic blocks are not added to lifted_auto_.
    for (const auto& ip : dropped) cache_.remove(ip);
}

std::vector<std::pair<IpAddr, std::string>> LinuxBlocker::take_lifted_auto() {
    std::unique_lock lock(map_mutex_);
    // Leaves the buffer empty, so each lift is handed out only once.
    return std::exchange(lifted_auto_, {});
}

void LinuxBlocker::erase_locked(std::unordered_map<IpAddr, Record>::iterator it) {
    // Every erase goes through here so the counters stay in step with the map.
    count_locked(it->second, -1);
    blocked_.erase(it);
}

Expected<bool, BlockError> LinuxBlocker::unblock(const IpAddr& requested, UnblockOptions how) {
    const IpAddr ip = canonical_address(requested);
    const std::string ip_text = fmt::format("{}", ip);
    std::lock_guard op(op_mutex_);
    const auto now = options_.wall_clock();

    bool tracked = false;
    bool lapsed = false;
    std::optional<BlockEntry> lifted;
    {
        std::shared_lock lock(map_mutex_);
        const auto it = blocked_.find(ip);
        tracked = it != blocked_.end();
        lapsed = tracked && it->second.expired(now);
        // For a non-shared block this returns false before any nft run and leaves the record in
        // place.
        if (tracked && how.shared_only && it->second.kind != Record::Kind::Fleet &&
            it->second.kind != Record::Kind::Auto) {
            return false;  // the host's own decision stands
        }
        // Captured only for a live block; a lapsed one has nothing to announce.
        if (tracked && !lapsed) lifted = entry_of(ip, it->second);
    }
    if (tracked) {
        // A lapsed record skips the kernel delete, since the element is already gone, but its
        // record and cache entry are still dropped below.
        if (!lapsed) {
            auto ran = options_.runner(
                fmt::format("delete element inet {} {} {{ {} }}\n", kTable, set_of(ip), ip_text));
            // The element being gone already (deleted by hand) is what unblock wants; any other
            // failure leaves it enforced, so the record stays.
            if (!ran && !absent_per_nft(ran.error())) return Unexpected(std::move(ran).error());
        }
        {
            std::unique_lock lock(map_mutex_);
            // Looked up again because the lock was released; op_mutex_ keeps block and unblock
            // out, but list, forget_lapsed or cleanup may have erased the entry meanwhile.
            if (const auto it = blocked_.find(ip); it != blocked_.end()) {
                const Record& r = it->second;
                // Bounded: a reader that stopped taking them must not make this grow.
                if (r.kind == Record::Kind::Auto && !lapsed && lifted_auto_.size() < kMaxLifted) {
                    lifted_auto_.emplace_back(ip, *r.category);
                }
                erase_locked(it);
            }
        }
        {
            std::unique_lock lock(cache_mutex_);
            cache_.remove(ip);
        }
    }
    // The kernel lifted a lapsed block by itself.
    if (!tracked || lapsed) {
        logger::warn(kTarget, "Unblock: not tracked", {{"ip", ip_text}});
        return false;
    }
    logger::info(kTarget, "nftables block removed", {{"ip", ip_text}});
    if (observer_ && how.announce && lifted) {
        observer_(change_of(BlockChange::Action::Unblock, *lifted, now));
    }
    return true;
}

std::vector<BlockEntry> LinuxBlocker::list() {
    const auto now = options_.wall_clock();
    std::vector<BlockEntry> out;
    bool any_lapsed = false;
    {
        // Collects under the shared lock; pruning needs the exclusive lock, so it runs afterwards
        // through forget_lapsed.
        std::shared_lock lock(map_mutex_);
        out.reserve(blocked_.size());
        for (const auto& [ip, record] : blocked_) {
            if (record.expired(now)) {
                any_lapsed = true;
            } else {
                out.push_back(entry_of(ip, record));
            }
        }
    }
    if (any_lapsed) forget_lapsed();
    std::sort(out.begin(), out.end(), [](const BlockEntry& a, const BlockEntry& b) {
        // Blocks without expiry sort before timed ones, and within each group the oldest comes
        // first.
        if (a.permanent != b.permanent) return a.permanent;
        return a.blocked_at < b.blocked_at;
    });
    return out;
}

void LinuxBlocker::cleanup() {
    // Nothing to do about a failure here: the process is on its way out.
    (void)options_.runner(fmt::format("delete table inet {}\n", kTable));
    {
        std::unique_lock lock(map_mutex_);
        blocked_.clear();
        // Counters are reset directly rather than through count_locked, since the whole map goes
        // at once; categories_ keeps its interned strings.
        process_entries_ = 0;
        auto_entries_ = 0;
        fleet_entries_ = 0;
        lifted_auto_.clear();
        timed_entries_.store(0, std::memory_order_relaxed);
    }
    {
        std::unique_lock lock(cache_mutex_);
        cache_.clear();
    }
    logger::info(kTarget, "LinuxBlocker cleanup complete");
}

}  // namespace tarvo::blocker

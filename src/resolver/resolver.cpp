/*
 * Maps local socket endpoints to the processes that own them by scanning a proc filesystem. The
 * four socket tables give each socket's inode with its local address and port, and each process's
 * fd directory then ties those inodes to a PID and a command name. build_table produces that map,
 * Snapshot turns it into a flat linear-probe table with per-port marks, and refresh swaps a new
 * snapshot into the shared State under its mutex and then bumps a version counter. maybe_refresh
 * posts at most one refresh at a time through the executor, once the interval has passed. Readers
 * cache a snapshot and fetch it again only when the version changes.
 */
#include "resolver/resolver.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "util/net.h"
#include "util/strings.h"
#include "util/unique_fd.h"

namespace tarvo::resolver {
namespace {

using InodeMap = std::unordered_map<std::uint64_t, SocketKey>;

// Closing the stream also closes the descriptor that fdopendir took over.
struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Appends the whole file at `dir_fd`/`name` to `out`; false when it cannot be opened or read.
bool read_file_at(int dir_fd, const char* name, std::string& out) {
    // Reads until read() returns 0, since a proc file can arrive in several pieces. On a read
    // error the bytes already appended stay in `out`, which is why callers clear the buffer before
    // each use.
    const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Only 1 to 8 hex digits with nothing after them are accepted, so a sign, trailing text or a value
// above 32 bits gives none.
std::optional<std::uint32_t> parse_hex32(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// "0100007F" or 32 hex digits: the kernel prints each 32-bit word of the address as its
// value in host byte order, so the word's bytes in memory are the address bytes.
std::optional<IpAddr> parse_address(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    // Example: "0100007F" parses to 0x0100007F, whose bytes on a little-endian host are 7F 00 00
    // 01, that is 127.0.0.1.
    for (std::size_t w = 0; w < hex.size() / 8; ++w) {
        const auto word = parse_hex32(hex.substr(w * 8, 8));
        if (!word) return std::nullopt;
        std::memcpy(bytes.data() + w * 4, &*word, 4);
    }
    return hex.size() == 8 ? IpAddr::v4_bytes(bytes.data()) : IpAddr::v6_bytes(bytes.data());
}

// The next whitespace-separated field of `line`, advancing it.
std::string_view next_field(std::string_view& line) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    // The blanks after the field stay in `line` and are skipped by the next call.
    const auto end = std::min(line.find_first_of(" \t"), line.size());
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

// One socket line: "sl local rem st queues tr retrnsmt uid timeout inode ...". Only the
// local endpoint (field 1) and the inode (field 9) are read.
void parse_socket_line(std::string_view line, std::uint8_t klass, InodeMap& inodes) {
    next_field(line);  // sl
    const std::string_view local = next_field(line);
    // Skips remote, state, queues, timer, retransmits, uid and timeout, leaving the inode next.
    for (int skip = 0; skip < 7; ++skip) next_field(line);
    const std::string_view inode_text = next_field(line);

    const auto colon = local.find(':');
    if (colon == std::string_view::npos || inode_text.empty()) return;
    const auto address = parse_address(local.substr(0, colon));
    const std::string_view port_text = local.substr(colon + 1);
    // A port is at most four hex digits, so longer text is rejected before parsing.
    const auto port = port_text.size() <= 4 ? parse_hex32(port_text) : std::nullopt;
    std::uint64_t inode = 0;
    const auto [end, ec] =
        std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), inode);
    if (!address || !port || ec != std::errc{} || end != inode_text.data() + inode_text.size()) {
        return;
    }
    // Sockets waiting out TIME_WAIT have no inode and no owner.
    if (inode == 0) return;
    // TCP and UDP share one map keyed by inode, and a repeated inode keeps the later line.
    inodes[inode] = SocketKey{klass, *address, static_cast<std::uint16_t>(*port)};
}

void read_socket_table(int proc_fd, const char* name, std::uint8_t klass, std::string& buf,
                       InodeMap& inodes) {
    buf.clear();
    if (!read_file_at(proc_fd, name, buf)) return;
    std::string_view rest = buf;
    // The first line of each table is its column header.
    bool header = true;
    while (!rest.empty()) {
        const auto eol = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, eol);
        // A last line with no newline still ends at the buffer's end and is parsed.
        rest.remove_prefix(std::min(eol + 1, rest.size()));
        if (header) {
            header = false;
            continue;
        }
        parse_socket_line(line, klass, inodes);
    }
}

std::optional<std::uint32_t> parse_pid(const char* name) {
    const std::string_view text(name);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // Names such as "self" or an overflowing number give none, so only numeric process directories
    // are walked.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return pid;
}

// The command name between the first '(' and the last ')' of the stat line; the name
// itself may hold parentheses, spaces and bytes that are not UTF-8 (decoded lossily, so
// every text and JSON form built from it is valid).
std::string process_name(int pid_fd, std::uint32_t pid, std::string& buf) {
    buf.clear();
    if (read_file_at(pid_fd, "stat", buf)) {
        const auto open = buf.find('(');
        const auto close = buf.rfind(')');
        // Taking the last ')' keeps a name like "a) b": in "42 (a) b) S ..." the name is "a) b".
        if (open != std::string::npos && close != std::string::npos && close > open) {
            return to_valid_utf8(std::string_view(buf).substr(open + 1, close - open - 1));
        }
    }
    // Reached when stat cannot be read, for example when the process has just exited.
    return fmt::format("pid:{}", pid);
}

// The inode N of a "socket:[N]" link target.
std::optional<std::uint64_t> socket_inode(std::string_view target) {
    constexpr std::string_view kPrefix = "socket:[";
    // The size check rejects "socket:[]". Other targets such as "pipe:[5]" fail the prefix test.
    if (target.size() <= kPrefix.size() + 1 || target.substr(0, kPrefix.size()) != kPrefix ||
        target.back() != ']') {
        return std::nullopt;
    }
    const std::string_view digits =
        target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
    std::uint64_t inode = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return inode;
}

// Enters every socket of one process found in `inodes`.
void walk_process(int proc_fd, const char* pid_name, std::uint32_t pid, const InodeMap& inodes,
                  std::string& buf, ProcessResolver::Table& table) {
    const UniqueFd pid_fd(::openat(proc_fd, pid_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pid_fd) return;
    // If the process is gone or its fd directory cannot be opened, it is skipped without error.
    const int fd_dir_fd = ::openat(pid_fd.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir_fd < 0) return;
    const DirPtr fd_dir(::fdopendir(fd_dir_fd));
    // fdopendir owns the descriptor only when it succeeds, so on failure it is closed here.
    if (!fd_dir) {
        ::close(fd_dir_fd);
        return;
    }
    // Read lazily: most processes hold no socket of the tables.
    std::optional<std::string> name;
    char target[64];
    while (const dirent* e = ::readdir(fd_dir.get())) {
        if (e->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(fd_dir.get()), e->d_name, target, sizeof target);
        // readlinkat neither NUL-terminates nor reports truncation, so a result that fills the
        // buffer may be cut and is skipped. "socket:[N]" needs at most 29 bytes for any 64-bit N.
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
        const auto inode = socket_inode(std::string_view(target, static_cast<std::size_t>(n)));
        if (!inode) continue;
        const auto it = inodes.find(*inode);
        if (it == inodes.end()) continue;
        if (!name) name = process_name(pid_fd.get(), pid, buf);
        // A socket shared by several processes, for example through inheritance, ends up with the
        // one walked last in readdir order.
        table.insert_or_assign(it->second, ProcessEntry{*name, pid});
    }
}

}  // namespace

ProcessResolver::ProcessResolver(Executor executor, std::filesystem::path proc_root,
                                 WallClock clock, Tagger tagger)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
    state_->proc_root = std::move(proc_root);
    state_->clock = std::move(clock);
    state_->tagger = std::move(tagger);
    Table empty;
    empty.reserve(kInitialSockets);
    // Starting from an empty snapshot means snapshot() never returns null, even before the first
    // refresh.
    state_->snapshot = std::make_shared<const Snapshot>(std::move(empty));
}

std::uint64_t ProcessResolver::system_wall_clock() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock before the epoch reads as 0.
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

ProcessResolver::Executor ProcessResolver::pool_executor(net::thread_pool& pool) {
    return [ex = pool.get_executor()](std::function<void()> job) { net::post(ex, std::move(job)); };
}

void ProcessResolver::maybe_refresh() const {
    const std::uint64_t now = state_->clock();
    const std::uint64_t last = state_->last_refresh.load(std::memory_order_acquire);
    // A clock set back reads as no time elapsed until it passes the last refresh again.
    const std::uint64_t elapsed = now >= last ? now - last : 0;
    if (elapsed < kRefreshIntervalNs) return;
    bool idle = false;
    // The exchange lets one caller post a refresh and makes the others return. The flag is cleared
    // only by refresh itself or when posting fails.
    if (!state_->refreshing.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return;
    try {
        executor_([state = state_] { refresh(*state); });
    } catch (...) {
        // Not posted (out of memory): a later lookup tries again.
        state_->refreshing.store(false, std::memory_order_release);
    }
}

void ProcessResolver::refresh(State& state) {
    std::shared_ptr<const Snapshot> old;
    try {
        // The slow scan runs outside the lock, so readers keep using the current snapshot
        // meanwhile.
        old = std::make_shared<const Snapshot>(build_table(state.proc_root), state.tagger);
    } catch (...) {
        // Out of memory: keep the current snapshot and try again a second later.
        state.last_refresh.store(state.clock(), std::memory_order_release);
        state.refreshing.store(false, std::memory_order_release);
        return;
    }
    {
        const std::lock_guard lock(state.mutex);
        state.snapshot.swap(old);
    }
    // The version is bumped after the swap, so a Reader that sees the new number fetches this
    // snapshot or a newer one.
    state.version.fetch_add(1, std::memory_order_release);
    old.reset();  // the previous table is freed outside the lock
    // The stamp is taken after the build, so the interval counts from the end of a refresh.
    state.last_refresh.store(state.clock(), std::memory_order_release);
    state.refreshing.store(false, std::memory_order_release);
}

ProcessResolver::Table ProcessResolver::build_table(const std::filesystem::path& proc_root) {
    Table table;
    table.reserve(kInitialSockets);
    const UniqueFd proc_fd(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc_fd) return table;

    InodeMap inodes;
    inodes.reserve(kInitialSockets);
    std::string buf;
    read_socket_table(proc_fd.get(), "net/tcp", 6, buf, inodes);
    read_socket_table(proc_fd.get(), "net/tcp6", 6, buf, inodes);
    read_socket_table(proc_fd.get(), "net/udp", 17, buf, inodes);
    read_socket_table(proc_fd.get(), "net/udp6", 17, buf, inodes);
    if (inodes.empty()) return table;

    // A second descriptor is opened because fdopendir takes ownership of its descriptor. Passing
    // proc_fd would close it twice, and walk_process still needs proc_fd.
    const int walk_fd = ::openat(proc_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (walk_fd < 0) return table;
    const DirPtr procs(::fdopendir(walk_fd));
    if (!procs) {
        ::close(walk_fd);
        return table;
    }
    while (const dirent* e = ::readdir(procs.get())) {
        const auto pid = parse_pid(e->d_name);
        if (!pid) continue;
        // A PID that exits between readdir and openat is simply skipped inside walk_process.
        walk_process(proc_fd.get(), e->d_name, *pid, inodes, buf, table);
    }
    return table;
}

namespace {

bool is_unspecified(const IpAddr& a) {
    static constexpr std::uint8_t kZero[16] = {};
    // Compares byte_size() bytes: 4 for IPv4, 16 for IPv6.
    return std::memcmp(a.bytes().data(), kZero, a.byte_size()) == 0;
}

bool is_v4_mapped(const IpAddr& a) {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return a.is_v6() && std::memcmp(a.bytes().data(), kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

ProcessResolver::Snapshot::Snapshot(Table table, const std::function<std::uint8_t(std::string_view)>& tagger)
    : size_(table.size()) {
    // Capacity is a power of two of at least 16 and at least size times spread. With 100 sockets,
    // spread 4 gives 400, so 512 slots; spread 2 gives 200, so 256 slots.
    std::size_t capacity = 16;
    const std::size_t spread = size_ <= kSparseUpTo ? 4 : 2;
    while (capacity < size_ * spread) capacity *= 2;
    slots.resize(capacity);
    mask = capacity - 1;
    for (auto& [key, entry] : table) {
        if (tagger) entry.tag = tagger(entry.name);
        // Linear probing always ends, because capacity is at least twice the size and an empty
        // slot remains. The table's keys are unique, so no key is placed twice.
        std::size_t i = SocketKeyHash{}(key) & mask;
        std::size_t probes = 1;
        while (slots[i].used) {
            i = (i + 1) & mask;
            ++probes;
        }
        slots[i].key = key;
        slots[i].used = true;
        slots[i].entry = std::move(entry);
        longest_probe_ = std::max(longest_probe_, probes);
        // A socket bound to the unspecified address matches only through the fallback lookups, so
        // its port is passed kFallback alone.
        if (is_unspecified(key.address)) {
            mark_port(key.klass, key.port, kFallback);
            continue;
        }
        mark_port(key.klass, key.port, kExact);
        // An IPv4-mapped address is also reached from plain IPv4 lookups in find_fallback, so its
        // port gets kFallback as well.
        if (is_v4_mapped(key.address)) mark_port(key.klass, key.port, kFallback);
    }
}

const ProcessEntry* ProcessResolver::find_fallback(const Snapshot& snapshot, std::uint8_t klass,
                                                   const IpAddr& address, std::uint16_t port) noexcept {
    SocketKey key{klass, address, port};
    // Fallbacks, tried only after the exact key missed.
    static constexpr std::uint8_t kZero[16] = {};
    const auto try_key = [&](const IpAddr& a) -> const ProcessEntry* {
        key.address = a;
        return snapshot.get(key);
    };
    if (address.is_v4()) {
        if (const auto* e = try_key(IpAddr::v4(0))) return e;
        std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        std::memcpy(mapped + 12, address.bytes().data(), 4);
        if (const auto* e = try_key(IpAddr::v6_bytes(mapped))) return e;
    }
    // An IPv6 address tries only the unspecified IPv6 address.
    return try_key(IpAddr::v6_bytes(kZero));
}

std::shared_ptr<const ProcessResolver::Snapshot> ProcessResolver::snapshot() const {
    // Taken under the mutex because refresh swaps this pointer from another thread.
    const std::lock_guard lock(state_->mutex);
    return state_->snapshot;
}

const ProcessEntry* ProcessResolver::Reader::lookup(std::uint8_t klass, const IpAddr& address,
                                                    std::uint16_t port) {
    // This overload reads the wall clock on every call.
    resolver_->maybe_refresh();
    return find_current(klass, address, port);
}

const ProcessEntry* ProcessResolver::Reader::lookup(std::uint8_t klass, const IpAddr& address,
                                                    std::uint16_t port,
                                                    std::chrono::steady_clock::time_point now) {
    // Calls maybe_refresh at most once per kTriggerCheck, taking the time from the caller.
    if (now >= next_check_) check_refresh(now);
    return find_current(klass, address, port);
}

void ProcessResolver::Reader::check_refresh(std::chrono::steady_clock::time_point now) {
    resolver_->maybe_refresh();
    next_check_ = now + kTriggerCheck;
}

void ProcessResolver::Reader::follow() {
    // The version is read before the snapshot: a swap in between is seen on the next call.
    version_ = resolver_->state_->version.load(std::memory_order_acquire);
    snapshot_ = resolver_->snapshot();
}

const ProcessEntry* ProcessResolver::Reader::find_current(std::uint8_t klass, const IpAddr& address,
                                                          std::uint16_t port) {
    // With no refresh, the cost is one atomic load. The returned pointer stays valid while
    // snapshot_ is held, that is until a later call sees a new version.
    if (resolver_->state_->version.load(std::memory_order_acquire) != version_) follow();
    return find(*snapshot_, klass, address, port);
}

std::shared_ptr<const ProcessEntry> ProcessResolver::lookup(std::uint8_t klass,
                                                            const IpAddr& address,
                                                            std::uint16_t port) const {
    maybe_refresh();
    std::shared_ptr<const Snapshot> current = snapshot();
    const ProcessEntry* entry = find(*current, klass, address, port);
    if (entry == nullptr) return nullptr;
    // The aliasing constructor shares ownership of the snapshot, so the entry outlives any later
    // swap for as long as the caller holds it.
    return {std::move(current), entry};
}

}  // namespace tarvo::resolver

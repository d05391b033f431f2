/*
 * Tracks which processes are blocked and answers, per packet, whether the sending PID is blocked.
 * A packet goes through check_packet_slow: first the per-PID block table (stale entries are
 * removed on the way), then a cached "clean" verdict for the PID's identity, then check_rules.
 * check_rules matches the /proc exe link against path rules and hands SHA-256 hashing to the
 * executor; finish_hash lands the digest for the next packet. A match becomes a PID block, and
 * rule_version_ invalidates clean verdicts whenever a rule changes. With a KernelRefusal set,
 * rules also refuse executable files by device and inode in the kernel, reference-counted, and
 * watch execs while hash rules exist; sweep_once reaps stale blocks and aged identities.
 */
#include "blocker/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "logger/logger.h"

namespace tarvo::blocker {
namespace {

constexpr std::string_view kTarget = "tarvo::blocker::process";
// Upper bound on bytes read_small_file reads; anything past it is silently dropped.
constexpr std::size_t kMaxStatBytes = 4'096;
// Fields after the command name's closing parenthesis start at field 3 (state).
constexpr std::size_t kStartTimeField = 22;
constexpr std::size_t kFirstFieldAfterName = 3;

namespace fs = std::filesystem;

// Joins the PID as a decimal directory name, e.g. root "/proc" and PID 42 give "/proc/42".
fs::path pid_dir(const fs::path& proc_root, std::uint32_t pid) {
    return proc_root / std::to_string(pid);
}

// Reads at most kMaxStatBytes, retrying reads interrupted by a signal; nullopt when the open or
// any other read fails, e.g. because the process has gone.
std::optional<std::string> read_small_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    // Sized to the cap up front and cut back to the bytes actually read below.
    std::string text(kMaxStatBytes, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    return text;
}

// Any error, such as a PID that has exited, yields nullopt rather than an empty path.
std::optional<std::string> read_link(const fs::path& path) {
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return std::nullopt;
    return std::move(target).string();
}

// Instant `ttl` seconds after `now`; none when that lies beyond what the clock can express.
std::optional<ProcessBlocker::TimePoint> expiry_after(ProcessBlocker::TimePoint now,
                                                      std::uint64_t ttl) {
    // Whole seconds left before the clock's maximum: if 100 seconds remain, a ttl of 100 gives
    // now+100 and a ttl of 101 gives nullopt, which leaves the block with no expiry.
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(ProcessBlocker::TimePoint::max() - now);
    if (room.count() < 0 || ttl > static_cast<std::uint64_t>(room.count())) return std::nullopt;
    return now + std::chrono::seconds(static_cast<std::int64_t>(ttl));
}

}  // namespace

// Lowercase, high nibble first, two characters per byte: byte 0xA7 becomes "a7".
std::string to_hex(const Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(digest.size() * 2, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[2 * i] = kHex[digest[i] >> 4U];
        out[2 * i + 1] = kHex[digest[i] & 0x0FU];
    }
    return out;
}

// Accepts either case and exactly twice the digest size in characters; "A7" and "a7" both give
// 0xA7, and a wrong length or any non-hex character gives nullopt.
std::optional<Digest> parse_digest(std::string_view hex) {
    Digest d{};
    if (hex.size() != d.size() * 2) return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < d.size(); ++i) {
        const int hi = nibble(hex[2 * i]);
        const int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        d[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return d;
}

// Hashes from the descriptor's current offset to end of file in kReadChunk pieces; it does not
// close the descriptor. Any read error other than EINTR, or any OpenSSL failure, gives nullopt.
std::optional<Digest> sha256_fd(int fd) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<unsigned char> chunk(ProcessBlocker::kReadChunk);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n)) != 1) {
            return std::nullopt;
        }
    }
    Digest d{};
    unsigned int length = 0;
    // A digest shorter than the array would leave trailing zero bytes, so the length is checked
    // too.
    if (EVP_DigestFinal_ex(ctx.get(), d.data(), &length) != 1 || length != d.size()) {
        return std::nullopt;
    }
    return d;
}

// Keys a file by device, inode, modification time in nanoseconds and size, e.g. 2 s and 5 ns give
// 2000000005. A rewritten binary changes mtime or size, so the digest cache misses and hashes it
// again. Kernel refusal uses only device and inode.
ExecutableFile executable_file_of(const struct stat& st) {
    return ExecutableFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                              static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                          static_cast<std::uint64_t>(st.st_size)};
}

std::optional<OpenExecutable> open_executable(const fs::path& proc_root, std::uint32_t pid) {
    // O_PATH opens nothing: a FIFO does not wait for a writer, and a device (a watchdog
    // arms itself on open) is never really opened. Only a regular file is then reopened
    // for reading, through our own descriptor, so it is the same inode.
    const fs::path link = pid_dir(proc_root, pid) / "exe";
    const UniqueFd path_fd(::open(link.c_str(), O_PATH | O_CLOEXEC));
    if (!path_fd) return std::nullopt;
    struct stat st {};
    if (::fstat(path_fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Opening the descriptor's own /proc/self/fd entry reaches the inode the O_PATH descriptor
    // holds, not whatever the exe link points to by now.
    const std::string self = fmt::format("/proc/self/fd/{}", path_fd.get());
    UniqueFd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat opened {};
    // The second stat must match the first; a descriptor that somehow landed on another file is
    // rejected.
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev) {
        return std::nullopt;
    }
    OpenExecutable out;
    out.fd = std::move(fd);
    out.file = executable_file_of(opened);
    return out;
}

// Returns the command name and, when field 22 parses as a whole number, the start time. A missing
// or malformed field 22 leaves start_time empty but still returns the name.
std::optional<ProcStat> read_proc_stat(const fs::path& proc_root, std::uint32_t pid) {
    const auto text = read_small_file(pid_dir(proc_root, pid) / "stat");
    if (!text) return std::nullopt;
    // The name may itself hold spaces and parentheses: it ends at the last ')'.
    const auto open = text->find('(');
    const auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    ProcStat stat;
    stat.name = text->substr(open + 1, close - open - 1);
    std::string_view rest = std::string_view(*text).substr(close + 1);
    // Starts one below the first field number so the pre-increment counts the state as field 3: in
    // "42 (a) b) S 1 …" the name is "a) b" and "S" is field 3.
    std::size_t field = kFirstFieldAfterName - 1;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        // A field ends at a space, a newline or the end of the text.
        const auto end = std::min(rest.find_first_of(" \n"), rest.size());
        if (++field == kStartTimeField) {
            std::uint64_t value = 0;
            const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, value);
            if (ec == std::errc() && ptr == rest.data() + end) stat.start_time = value;
            break;
        }
        rest.remove_prefix(end);
        // Fields are counted only on the first line.
        if (!rest.empty() && rest.front() == '\n') break;
    }
    return stat;
}

// SHA-256 output is already evenly spread, so its first eight bytes serve as the bucket hash;
// memcpy avoids an unaligned read. Equality on the full digest still decides matches.
std::size_t ProcessBlocker::DigestHash::operator()(const Digest& d) const noexcept {
    std::uint64_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return static_cast<std::size_t>(h);
}

// Mixes all four fields, so files differing in any one of them usually land in different buckets.
std::size_t ProcessBlocker::FileHash::operator()(const ExecutableFile& f) const noexcept {
    std::uint64_t h = f.inode * 0x9E3779B97F4A7C15ULL;
    h ^= f.device + 0xBF58476D1CE4E5B9ULL + (h << 6U) + (h >> 2U);
    h ^= static_cast<std::uint64_t>(f.mtime_ns) + (h << 6U) + (h >> 2U);
    h ^= f.size + (h << 6U) + (h >> 2U);
    return static_cast<std::size_t>(h);
}

// Blockers live in a shared_ptr because hashing tasks, exec callbacks and the sweeper hold
// weak_from_this; PassKey keeps construction to this function. With no self_pid given, the
// daemon's own PID from getpid() is exempted.
std::shared_ptr<ProcessBlocker> ProcessBlocker::create(Executor executor, fs::path proc_root,
                                                       NowFn clock,
                                                       std::optional<std::uint32_t> self_pid) {
    return std::make_shared<ProcessBlocker>(
        PassKey{}, std::move(executor), std::move(proc_root), std::move(clock),
        self_pid.value_or(static_cast<std::uint32_t>(::getpid())));
}

ProcessBlocker::ProcessBlocker(PassKey /*key*/, Executor executor, fs::path proc_root, NowFn clock,
                               std::uint32_t self_pid)
    : executor_(std::move(executor)),
      proc_root_(std::move(proc_root)),
      clock_(std::move(clock)),
      self_pid_(self_pid) {}

ProcessBlocker::~ProcessBlocker() = default;

// Returns false for the daemon's own PID, for a PID already blocked, or when another thread
// inserts first.
bool ProcessBlocker::block_pid(std::uint32_t pid, std::string name,
                               std::optional<std::uint64_t> ttl_seconds, std::string reason) {
    // Blocking itself would cut the daemon off from its collector and its dashboard.
    if (pid == self_pid_) return false;
    // This early check spares a /proc read for a PID that is already blocked; try_emplace below
    // still decides a race.
    const bool present = pid_blocks_.with(pid, [&](auto& m) { return m.contains(pid); });
    if (present) return false;

    const TimePoint now = clock_();
    PidEntry entry;
    entry.block.pid = pid;
    entry.block.name = name;
    entry.block.reason = reason;
    entry.block.blocked_at = now;
    // An expiry the clock cannot express comes back as nullopt, which makes the block permanent.
    if (ttl_seconds) entry.block.expires_at = expiry_after(now, *ttl_seconds);
    // The start time lets later checks tell a reused PID apart; when stat cannot be read it stays
    // empty and same_process then checks only that the PID exists.
    if (auto stat = read_proc_stat(proc_root_, pid)) entry.block.start_time = stat->start_time;
    // The serial tells this entry apart from a later block of the same PID, so removals and
    // updates aimed at this one cannot hit a successor.
    entry.serial = next_serial_.fetch_add(1, std::memory_order_relaxed);
    // The liveness recheck in check_pid_block waits kLivenessRecheck from here.
    entry.verified_at = now;

    // Copied out because entry is moved into the map on the next step.
    const auto start_time = entry.block.start_time;
    const auto expires_at = entry.block.expires_at;
    const bool inserted =
        pid_blocks_.with(pid, [&](auto& m) { return m.try_emplace(pid, std::move(entry)).second; });
    if (!inserted) return false;
    pid_block_count_.fetch_add(1, std::memory_order_relaxed);
    // The kernel is told only after the insert succeeded, with the start time and expiry it needs
    // to judge the PID itself.
    if (refusal_) refusal_->refuse_pid(pid, start_time, expires_at);
    if (ttl_seconds) {
        logger::info(kTarget, "PID block registered",
                     {{"pid", pid}, {"name", name}, {"reason", reason}, {"ttl", *ttl_seconds}});
    } else {
        logger::info(kTarget, "PID block registered",
                     {{"pid", pid}, {"name", name}, {"reason", reason}});
    }
    return true;
}

// Unconditional removal: no serial, so whichever block the PID has goes.
std::optional<PidBlock> ProcessBlocker::unblock_pid(std::uint32_t pid) {
    return remove_pid_block(pid, std::nullopt);
}

// With a serial, removes only the entry the caller saw; a block created again for the PID
// meanwhile has a new serial and stays. The PID's cached identity is dropped too, so its next
// packet reads the exe link afresh. Addresses in kernel_ips are returned, not lifted here.
std::optional<PidBlock> ProcessBlocker::remove_pid_block(std::uint32_t pid,
                                                         std::optional<std::uint64_t> serial) {
    auto removed = pid_blocks_.with(pid, [&](auto& m) -> std::optional<PidEntry> {
        const auto it = m.find(pid);
        if (it == m.end() || (serial && it->second.serial != *serial)) return std::nullopt;
        PidEntry e = std::move(it->second);
        m.erase(it);
        return e;
    });
    if (!removed) return std::nullopt;
    pid_block_count_.fetch_sub(1, std::memory_order_relaxed);
    if (refusal_) refusal_->allow_pid(pid);
    identities_.with(pid, [&](auto& m) { m.erase(pid); });
    logger::info(kTarget, "PID block removed", {{"pid", pid}, {"name", removed->block.name}});
    return std::move(removed->block);
}

bool ProcessBlocker::process_exists(std::uint32_t pid) const {
    return read_proc_stat(proc_root_, pid).has_value();
}

// False when the PID's stat cannot be read. If either start time is unknown the PID counts as the
// same process; otherwise they must be equal, e.g. 5000 recorded and 7200 now means the PID was
// reused.
bool ProcessBlocker::same_process(std::uint32_t pid,
                                  const std::optional<std::uint64_t>& start_time) const {
    const auto stat = read_proc_stat(proc_root_, pid);
    if (!stat) return false;
    return !start_time || !stat->start_time || *start_time == *stat->start_time;
}

// Only all-digit entry names count: "42" is kept, "self" and "42a" are not. An iteration error
// ends the scan, keeping the PIDs gathered so far.
std::vector<std::uint32_t> ProcessBlocker::list_processes() const {
    std::vector<std::uint32_t> pids;
    std::error_code ec;
    for (fs::directory_iterator it(proc_root_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::uint32_t pid = 0;
        const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err == std::errc() && ptr == name.data() + name.size()) pids.push_back(pid);
    }
    return pids;
}

std::string ProcessBlocker::process_name(std::uint32_t pid) const {
    if (auto stat = read_proc_stat(proc_root_, pid)) return std::move(stat->name);
    // A process whose stat cannot be read is named like "pid:42".
    return fmt::format("pid:{}", pid);
}

std::optional<Digest> ProcessBlocker::process_digest(std::uint32_t pid) {
    auto exe = open_executable(proc_root_, pid);
    if (!exe) return std::nullopt;
    return cached_digest(exe->fd.get(), exe->file);
}

// The lock is released while hashing, so other lookups do not wait on a large file. Two threads
// missing on the same file both hash it and the later insert_or_assign stores the same value.
// files_hashed_ counts real hashing, not cache hits.
std::optional<Digest> ProcessBlocker::cached_digest(int fd, const ExecutableFile& file) {
    {
        const std::lock_guard lock(digests_mutex_);
        if (const auto it = digests_.find(file); it != digests_.end()) return it->second;
    }
    const auto digest = sha256_fd(fd);
    if (!digest) return std::nullopt;
    files_hashed_.fetch_add(1, std::memory_order_relaxed);
    const std::lock_guard lock(digests_mutex_);
    // Binaries change rarely; a full cache starts over rather than tracking use.
    if (digests_.size() >= kMaxCachedDigests) digests_.clear();
    digests_.insert_or_assign(file, *digest);
    return digest;
}

// While this is null, the refusal helpers return at once and block_hash sets up no exec watch.
void ProcessBlocker::set_kernel_refusal(std::shared_ptr<KernelRefusal> refusal) {
    refusal_ = std::move(refusal);
}

// Counts references per device and inode and tells the kernel only on the first: an exe rule and a
// hash rule on one file give a count of 2, and the file stays refused until both are gone.
void ProcessBlocker::refuse_file(const ExecutableFile& file) {
    if (!refusal_) return;
    const std::lock_guard lock(refused_mutex_);
    if (refused_files_[FileKey{file.device, file.inode}]++ == 0) refusal_->refuse_file(file.device, file.inode);
}

// The kernel allows the file only when its count reaches zero; a file never refused is ignored.
void ProcessBlocker::allow_file(const ExecutableFile& file) {
    if (!refusal_) return;
    const std::lock_guard lock(refused_mutex_);
    const auto it = refused_files_.find(FileKey{file.device, file.inode});
    if (it == refused_files_.end()) return;
    if (--it->second == 0) {
        refused_files_.erase(it);
        refusal_->allow_file(file.device, file.inode);
    }
}

// digest_files_ records each file once per digest, so seeing the same file again does not add a
// reference that unblock_hash, which allows each recorded file once, would never take back.
void ProcessBlocker::refuse_digest_file(const Digest& digest, const ExecutableFile& file) {
    if (!refusal_) return;
    {
        const std::lock_guard lock(refused_mutex_);
        if (!digest_files_[digest].insert(FileKey{file.device, file.inode}).second) return;
    }
    refuse_file(file);
}

// Fixed system folders come first, then each absolute PATH entry not already listed. With PATH
// "/opt/x/bin::bin:/usr/bin", only /opt/x/bin is added, since empty and relative entries are not
// absolute.
std::vector<fs::path> ProcessBlocker::program_folders() {
    std::vector<fs::path> folders = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                     "/usr/bin",        "/sbin",          "/bin"};
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            const auto colon = std::min(rest.find(':'), rest.size());
            const fs::path dir(rest.substr(0, colon));
            // The min covers the last entry, which has no colon after it.
            rest.remove_prefix(std::min(colon + 1, rest.size()));
            if (dir.is_absolute() && std::find(folders.begin(), folders.end(), dir) == folders.end()) {
                folders.push_back(dir);
            }
        }
    }
    return folders;
}

// Only regular files with at least one execute bit count: mode 0644 is skipped, 0744 is hashed,
// through the digest cache.
std::optional<std::pair<ExecutableFile, Digest>> ProcessBlocker::file_digest(const fs::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
        return std::nullopt;
    }
    const ExecutableFile file = executable_file_of(st);
    const auto digest = cached_digest(fd.get(), file);
    if (!digest) return std::nullopt;
    return std::pair{file, *digest};
}

// Called from the kernel's exec watch; without hash rules there is nothing to match, so it returns
// before any file is opened.
void ProcessBlocker::on_exec(std::uint32_t pid) {
    if (hash_rule_count_.load(std::memory_order_relaxed) == 0 || pid == self_pid_) return;
    auto exe = open_executable(proc_root_, pid);
    if (!exe) return;
    const auto digest = cached_digest(exe->fd.get(), exe->file);
    if (!digest) return;
    auto reason = hash_blocks_.with(*digest, [&](auto& m) -> std::optional<std::string> {
        const auto it = m.find(*digest);
        if (it == m.end()) return std::nullopt;
        return it->second;
    });
    if (!reason) return;
    // The file is refused before the PID is blocked, so new instances of the same binary are
    // stopped in the kernel as well.
    refuse_digest_file(*digest, exe->file);
    const std::string name = process_name(pid);
    if (block_pid(pid, name, std::nullopt, *reason)) {
        logger::info(kTarget, "Process auto-blocked via hash rule",
                     {{"pid", pid}, {"name", name}, {"sha256", to_hex(*digest)}});
    }
}

// The rule key is the lexically normalised path, e.g. "/usr//bin/../bin/curl" becomes
// "/usr/bin/curl"; exe link targets are compared with it path for path, with no resolution of
// links in the rule. Returns nullopt for a rule already present, otherwise the number of live
// matching PIDs, counting ones that were already blocked.
std::optional<std::size_t> ProcessBlocker::block_executable(const std::string& path,
                                                            std::string reason) {
    const std::string key = fs::path(path).lexically_normal().string();
    const bool present = exe_blocks_.with(key, [&](auto& m) { return m.contains(key); });
    if (present) {
        logger::info(kTarget, "Executable already blocked", {{"path", key}});
        return std::nullopt;
    }
    const fs::path wanted(key);
    std::vector<std::uint32_t> matches;
    for (const std::uint32_t pid : list_processes()) {
        if (pid == self_pid_) continue;
        const auto target = read_link(pid_dir(proc_root_, pid) / "exe");
        if (target && fs::path(*target) == wanted) matches.push_back(pid);
    }
    // Running matches are blocked before the rule is visible, so they are blocked even if the
    // insert below loses a race.
    for (const std::uint32_t pid : matches) block_pid(pid, process_name(pid), std::nullopt, reason);

    const bool inserted =
        exe_blocks_.with(key, [&](auto& m) { return m.try_emplace(key, reason).second; });
    if (inserted) {
        rule_count_.fetch_add(1, std::memory_order_relaxed);
        // The version bump voids every identity's clean verdict, so running processes are matched
        // against the new rule on their next packet.
        rule_version_.fetch_add(1, std::memory_order_release);
        // New instances are refused in the kernel from their first connect.
        struct stat st {};
        // stat follows links, and the device and inode are recorded per key so that unblocking
        // allows the same file even if the path later names another one.
        if (refusal_ && ::stat(key.c_str(), &st) == 0) {
            const ExecutableFile file = executable_file_of(st);
            {
                const std::lock_guard lock(refused_mutex_);
                exe_files_[key] = FileKey{file.device, file.inode};
            }
            refuse_file(file);
        }
    }
    logger::info(kTarget, "Executable block registered",
                 {{"path", key}, {"reason", reason}, {"live_pids", matches.size()}});
    return matches.size();
}

// Normalises the path the same way as block_executable. PID blocks the rule created are left in
// place.
bool ProcessBlocker::unblock_executable(const std::string& path) {
    const std::string key = fs::path(path).lexically_normal().string();
    const bool removed = exe_blocks_.with(key, [&](auto& m) { return m.erase(key) > 0; });
    if (!removed) return false;
    std::optional<FileKey> file;
    {
        const std::lock_guard lock(refused_mutex_);
        if (const auto it = exe_files_.find(key); it != exe_files_.end()) {
            file = it->second;
            exe_files_.erase(it);
        }
    }
    if (file) allow_file(ExecutableFile{file->device, file->inode});
    rule_count_.fetch_sub(1, std::memory_order_relaxed);
    rule_version_.fetch_add(1, std::memory_order_release);
    logger::info(kTarget, "Executable block removed", {{"path", key}});
    return true;
}

// Returns nullopt for a digest already blocked, otherwise the number of running processes whose
// binary has this digest.
std::optional<std::size_t> ProcessBlocker::block_hash(const Digest& digest, std::string reason) {
    const bool present = hash_blocks_.with(digest, [&](auto& m) { return m.contains(digest); });
    if (present) return std::nullopt;
    // Programs started from now on are checked as they start.
    if (refusal_ && hash_rule_count_.load(std::memory_order_relaxed) == 0) {
        // Set up only while no hash rule exists yet; the weak pointer keeps the kernel callback
        // from holding the blocker alive.
        refusal_->watch_exec([weak = weak_from_this()](std::uint32_t pid) {
            if (auto self = weak.lock()) self->on_exec(pid);
        });
    }
    std::vector<std::uint32_t> matches;
    for (const std::uint32_t pid : list_processes()) {
        if (pid == self_pid_) continue;
        auto exe = open_executable(proc_root_, pid);
        if (!exe) continue;
        const auto d = cached_digest(exe->fd.get(), exe->file);
        if (!d || *d != digest) continue;
        matches.push_back(pid);
        refuse_digest_file(digest, exe->file);
    }
    for (const std::uint32_t pid : matches) block_pid(pid, process_name(pid), std::nullopt, reason);
    // Files not running yet are refused before their first start where they can be found.
    if (refusal_) {
        // Each folder is scanned one level deep, and every executable in it is hashed through the
        // cache.
        for (const fs::path& folder : folders_ ? *folders_ : program_folders()) {
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                const auto found = file_digest(it->path());
                if (found && found->second == digest) refuse_digest_file(digest, found->first);
            }
        }
    }

    const bool inserted =
        hash_blocks_.with(digest, [&](auto& m) { return m.try_emplace(digest, reason).second; });
    if (inserted) {
        hash_rule_count_.fetch_add(1, std::memory_order_relaxed);
        rule_count_.fetch_add(1, std::memory_order_relaxed);
        rule_version_.fetch_add(1, std::memory_order_release);
    }
    logger::info(kTarget, "Hash block registered",
                 {{"sha256", to_hex(digest)}, {"reason", reason}, {"live_pids", matches.size()}});
    return matches.size();
}

// Allows every file refused under this digest; when the count of hash rules drops from 1 to 0 the
// exec watch stops. PID blocks the rule created remain.
bool ProcessBlocker::unblock_hash(const Digest& digest) {
    const bool removed = hash_blocks_.with(digest, [&](auto& m) { return m.erase(digest) > 0; });
    if (!removed) return false;
    std::set<FileKey> files;
    {
        const std::lock_guard lock(refused_mutex_);
        if (const auto it = digest_files_.find(digest); it != digest_files_.end()) {
            files = std::move(it->second);
            digest_files_.erase(it);
        }
    }
    for (const FileKey& f : files) allow_file(ExecutableFile{f.device, f.inode});
    if (hash_rule_count_.fetch_sub(1, std::memory_order_relaxed) == 1 && refusal_) refusal_->unwatch_exec();
    rule_count_.fetch_sub(1, std::memory_order_relaxed);
    rule_version_.fetch_add(1, std::memory_order_release);
    logger::info(kTarget, "Hash block removed", {{"sha256", to_hex(digest)}});
    return true;
}

// Sorted by PID; exe blocks below are sorted by path and hash blocks come in shard order.
std::vector<PidBlock> ProcessBlocker::list_pid_blocks() const {
    std::vector<PidBlock> out;
    pid_blocks_.each_shard([&](const auto& m) {
        for (const auto& [pid, entry] : m) out.push_back(entry.block);
    });
    std::sort(out.begin(), out.end(),
              [](const PidBlock& a, const PidBlock& b) { return a.pid < b.pid; });
    return out;
}

std::vector<ExeBlock> ProcessBlocker::list_exe_blocks() const {
    std::vector<ExeBlock> out;
    exe_blocks_.each_shard([&](const auto& m) {
        for (const auto& [path, reason] : m) out.push_back({path, reason});
    });
    std::sort(out.begin(), out.end(), [](const ExeBlock& a, const ExeBlock& b) {
        return fs::path(a.path) < fs::path(b.path);
    });
    return out;
}

std::vector<HashBlock> ProcessBlocker::list_hash_blocks() const {
    std::vector<HashBlock> out;
    hash_blocks_.each_shard([&](const auto& m) {
        for (const auto& [digest, reason] : m) out.push_back({digest, reason});
    });
    return out;
}

// Each shard is counted under its own lock, so concurrent changes may be partly seen.
std::size_t ProcessBlocker::cached_identities() const {
    std::size_t n = 0;
    identities_.each_shard([&](const auto& m) { n += m.size(); });
    return n;
}

// Returns the block reason, or nullopt to let the packet through. The daemon's own PID is exempt,
// and each counter check skips a lookup whose table is empty.
std::optional<std::string> ProcessBlocker::check_packet_slow(std::uint32_t pid,
                                                             std::string_view name, TimePoint now,
                                                             CleanCache* cache) {
    if (pid == self_pid_) return std::nullopt;
    if (pid_block_count_.load(std::memory_order_relaxed) != 0) {
        bool had_block = false;
        auto reason = check_pid_block(pid, now, had_block);
        // A block just removed as stale lets this packet through to policy evaluation.
        if (reason || had_block) return reason;
    }
    if (rule_count_.load(std::memory_order_relaxed) == 0 || identity_clean(pid, now, cache)) {
        return std::nullopt;
    }
    return check_rules(pid, name, now);
}

// The caller's CleanCache answers first; otherwise the identity must have been found clean under
// the current rule version and be younger than kIdentityLifetime.
bool ProcessBlocker::identity_clean(std::uint32_t pid, TimePoint now, CleanCache* cache) {
    const std::uint64_t version = rule_version_.load(std::memory_order_acquire);
    if (cache != nullptr && cache->holds(pid, version, now)) return true;
    std::optional<TimePoint> keep_until;
    const bool clean = identities_.with(pid, [&](auto& m) {
        const auto it = m.find(pid);
        if (it == m.end() || it->second.clean_under != version ||
            now - it->second.checked_at >= kIdentityLifetime) {
            return false;
        }
        // A digest still on its way would make the identity unclean when it lands.
        if (it->second.hash != HashState::Pending) {
            keep_until = it->second.checked_at + kIdentityLifetime;
        }
        return true;
    });
    // Only identities with no digest pending go into the caller's cache, so the digest's arrival
    // is seen on the next packet; a pending one is clean for now but stays out of the cache.
    if (cache != nullptr && keep_until) cache->slot(pid) = {pid, version, *keep_until};
    return clean;
}

// Copies the block's fields under the shard lock and reads /proc outside it. A block is stale once
// expired or, when kLivenessRecheck has passed since its last check, once the PID no longer
// matches its start time.
std::optional<std::string> ProcessBlocker::check_pid_block(std::uint32_t pid, TimePoint now,
                                                           bool& had_block) {
    struct Seen {
        std::string reason;
        std::optional<TimePoint> expires_at;
        std::optional<std::uint64_t> start_time;
        std::uint64_t serial = 0;
        bool recheck = false;
    };
    auto seen = pid_blocks_.with(pid, [&](auto& m) -> std::optional<Seen> {
        const auto it = m.find(pid);
        if (it == m.end()) return std::nullopt;
        const PidEntry& e = it->second;
        return Seen{e.block.reason, e.block.expires_at, e.block.start_time, e.serial,
                    now - e.verified_at >= kLivenessRecheck};
    });
    if (!seen) return std::nullopt;
    had_block = true;

    bool stale = seen->expires_at && now >= *seen->expires_at;
    if (!stale && seen->recheck) {
        if (same_process(pid, seen->start_time)) {
            // verified_at is refreshed only if the entry is still the one examined.
            pid_blocks_.with(pid, [&](auto& m) {
                const auto it = m.find(pid);
                if (it != m.end() && it->second.serial == seen->serial) {
                    it->second.verified_at = now;
                }
            });
        } else {
            stale = true;
        }
    }
    if (!stale) return std::move(seen->reason);
    // The serial keeps this from removing a block created again for the PID since it was read.
    if (remove_pid_block(pid, seen->serial)) {
        logger::debug(kTarget, "PID block removed (expired or process exited)", {{"pid", pid}});
    }
    return std::nullopt;
}

// Reads the rule version first: a rule change during the check makes the clean_under written below
// an old version, so the next packet checks again.
std::optional<std::string> ProcessBlocker::check_rules(std::uint32_t pid, std::string_view name,
                                                       TimePoint now) {
    const std::uint64_t version = rule_version_.load(std::memory_order_acquire);
    struct Snapshot {
        std::optional<std::string> exe;
        std::optional<Digest> sha256;
        HashState hash = HashState::NotAsked;
        std::uint64_t serial = 0;
    };
    bool clean = false;
    std::optional<Snapshot> snap;
    identities_.with(pid, [&](auto& m) {
        const auto it = m.find(pid);
        // An identity past its lifetime is treated as absent and replaced below.
        if (it == m.end() || now - it->second.checked_at >= kIdentityLifetime) return;
        const Identity& id = it->second;
        if (id.clean_under == version) {
            clean = true;
        } else {
            snap = Snapshot{id.exe, id.sha256, id.hash, id.serial};
        }
    });
    if (clean) return std::nullopt;

    // A new identity reads the exe link once; later packets reuse it until it ages out or is
    // dropped with a PID block.
    if (!snap) {
        Identity id;
        id.exe = read_link(pid_dir(proc_root_, pid) / "exe");
        id.checked_at = now;
        id.serial = next_serial_.fetch_add(1, std::memory_order_relaxed);
        snap = Snapshot{id.exe, std::nullopt, HashState::NotAsked, id.serial};
        identities_.with(pid, [&](auto& m) { m.insert_or_assign(pid, std::move(id)); });
    }

    if (snap->exe) {
        auto reason = exe_blocks_.with(*snap->exe, [&](auto& m) -> std::optional<std::string> {
            const auto it = m.find(*snap->exe);
            if (it == m.end()) return std::nullopt;
            return it->second;
        });
        if (reason) {
            block_pid(pid, std::string(name), std::nullopt, *reason);
            logger::info(kTarget, "Process auto-blocked via exe rule",
                         {{"pid", pid}, {"name", name}, {"exe", *snap->exe}});
            return reason;
        }
    }
    if (hash_rule_count_.load(std::memory_order_relaxed) != 0) {
        if (snap->sha256) {
            auto reason =
                hash_blocks_.with(*snap->sha256, [&](auto& m) -> std::optional<std::string> {
                    const auto it = m.find(*snap->sha256);
                    if (it == m.end()) return std::nullopt;
                    return it->second;
                });
            if (reason) {
                block_pid(pid, std::string(name), std::nullopt, *reason);
                logger::info(kTarget, "Process auto-blocked via hash rule",
                             {{"pid", pid}, {"name", name}, {"sha256", to_hex(*snap->sha256)}});
                return reason;
            }
        } else if (snap->hash == HashState::NotAsked && queue_hash(pid, snap->serial)) {
            snap->hash = HashState::Pending;
        }
    }
    // Nothing matched under this rule version: the identity's later packets skip the lookups
    // until a rule changes or its digest arrives (which the state compare below detects).
    identities_.with(pid, [&](auto& m) {
        const auto it = m.find(pid);
        // Marked clean only if nothing changed meanwhile: a replaced identity (other serial) or a
        // landed digest (other hash state) keeps it unclean, so it is looked up again.
        if (it != m.end() && it->second.serial == snap->serial && it->second.hash == snap->hash) {
            it->second.clean_under = version;
        }
    });
    return std::nullopt;
}

// Setting Pending under the lock lets one hashing task run per identity; returns false if the
// identity changed or was already asked. The task holds only a weak pointer, and its result
// applies only to the same serial.
bool ProcessBlocker::queue_hash(std::uint32_t pid, std::uint64_t identity_serial) {
    const bool marked = identities_.with(pid, [&](auto& m) {
        const auto it = m.find(pid);
        if (it == m.end() || it->second.serial != identity_serial ||
            it->second.hash != HashState::NotAsked) {
            return false;
        }
        it->second.hash = HashState::Pending;
        return true;
    });
    if (!marked) return false;
    executor_([weak = weak_from_this(), pid, identity_serial] {
        if (const auto self = weak.lock()) {
            self->finish_hash(pid, identity_serial, self->process_digest(pid));
        }
    });
    return true;
}

// Stores the digest, or nullopt when the binary could not be hashed; Done stops further requests
// for this identity. Resetting clean_under to 0 makes the next packet run check_rules again,
// unless the rule version is itself 0.
void ProcessBlocker::finish_hash(std::uint32_t pid, std::uint64_t identity_serial,
                                 std::optional<Digest> digest) {
    identities_.with(pid, [&](auto& m) {
        const auto it = m.find(pid);
        if (it == m.end() || it->second.serial != identity_serial) return;
        it->second.sha256 = digest;
        it->second.hash = HashState::Done;
        it->second.clean_under = 0;
    });
}

void ProcessBlocker::run_kernel_request_consumer(RequestQueue& queue,
                                                 const KernelBlockFn& block_ip,
                                                 const KernelUnblockFn& unblock_ip) {
    // Runs until pop returns nothing.
    while (auto request = queue.pop()) {
        const std::uint32_t pid = request->pid;
        if (pid == self_pid_) continue;
        struct Seen {
            std::uint64_t serial = 0;
            std::optional<std::uint64_t> start_time;
            std::optional<TimePoint> expires_at;
        };
        const auto seen = pid_blocks_.with(pid, [&](auto& m) -> std::optional<Seen> {
            const auto it = m.find(pid);
            if (it == m.end()) return std::nullopt;
            return Seen{it->second.serial, it->second.block.start_time,
                        it->second.block.expires_at};
        });
        // The block this request was queued for is gone, or the PID is another process's.
        if (!seen || (seen->expires_at && clock_() >= *seen->expires_at) ||
            !same_process(pid, seen->start_time)) {
            continue;
        }
        auto outcome = block_ip(
            request->ip, ProcessOrigin{pid, std::move(request->name), std::move(request->exe)});
        // An address that was already blocked (by an operator, the rules file or another
        // PID) is not this block's to lift.
        if (!outcome || !outcome->installed) continue;
        // The address is recorded only on the block this request was checked against; a block
        // created again for the PID since then has another serial and does not take it.
        const bool recorded = pid_blocks_.with(pid, [&](auto& m) {
            const auto it = m.find(pid);
            if (it == m.end() || it->second.serial != seen->serial) return false;
            it->second.block.kernel_ips.insert(request->ip);
            return true;
        });
        if (recorded || !unblock_ip) continue;
        // The block went while the address was being installed (an operator's unblock_pid,
        // which lifted the addresses it could see): nothing would ever lift this one.
        if (const auto lifted = unblock_ip(request->ip); !lifted) {
            logger::warn(kTarget, "Kernel block of a removed PID block could not be lifted",
                         {{"pid", pid},
                          {"ip", request->ip.to_string()},
                          {"error", lifted.error().display()}});
        }
    }
}

// Candidates are copied out first so the /proc reads happen outside the shard locks; each removal
// carries its serial, so a block created again meanwhile survives. Kernel addresses of removed
// blocks stay installed and are only logged.
void ProcessBlocker::sweep_once(TimePoint now) {
    struct Candidate {
        std::uint32_t pid = 0;
        std::uint64_t serial = 0;
        std::optional<TimePoint> expires_at;
        std::optional<std::uint64_t> start_time;
    };
    std::vector<Candidate> candidates;
    pid_blocks_.each_shard([&](const auto& m) {
        for (const auto& [pid, e] : m) {
            candidates.push_back({pid, e.serial, e.block.expires_at, e.block.start_time});
        }
    });
    for (const Candidate& c : candidates) {
        const bool stale =
            (c.expires_at && now >= *c.expires_at) || !same_process(c.pid, c.start_time);
        if (!stale) continue;
        const auto removed = remove_pid_block(c.pid, c.serial);
        if (removed && !removed->kernel_ips.empty()) {
            logger::debug(kTarget, "Reaper: PID gone, associated kernel IPs remain",
                          {{"pid", c.pid}, {"kernel_ips", removed->kernel_ips.size()}});
        }
    }
    // Identities past their lifetime are dropped so exited PIDs do not build up.
    identities_.each_shard_mut([&](auto& m) {
        std::erase_if(
            m, [&](const auto& item) { return now - item.second.checked_at >= kIdentityLifetime; });
    });
}

// Each tick hands a sweep to the blocking executor without waiting for it, so /proc reads stay off
// this coroutine's executor. The loop ends once the blocker is gone or the timer wait reports an
// error, such as cancellation.
net::awaitable<void> ProcessBlocker::run_sweeper(std::weak_ptr<ProcessBlocker> blocker,
                                                 Executor blocking,
                                                 std::chrono::milliseconds interval) {
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
        if (blocker.expired()) co_return;
        blocking([blocker] {
            if (const auto self = blocker.lock()) self->sweep_once(self->now());
        });
        timer.expires_after(interval);
        boost::system::error_code ec;
        co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
    }
}

}  // namespace tarvo::blocker

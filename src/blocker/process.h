#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blocker/refusal.h"
#include "blocker/types.h"
#include "util/bounded_queue.h"
#include "util/expected.h"
#include "util/ip.h"
#include "util/net.h"
#include "util/unique_fd.h"

namespace tarvo::blocker {

using Digest = std::array<std::uint8_t, 32>;

// 64 lowercase hexadecimal characters.
std::string to_hex(const Digest& digest);
// Accepts either case; nullopt unless exactly 64 hexadecimal characters.
std::optional<Digest> parse_digest(std::string_view hex);

// SHA-256 of what `fd` reads from its current offset to the end, in 65,536-byte chunks;
// nullopt when a read fails.
std::optional<Digest> sha256_fd(int fd);

// Which file an executable is: the digest cache's key.
struct ExecutableFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    bool operator==(const ExecutableFile&) const = default;
};

struct OpenExecutable {
    UniqueFd fd;
    ExecutableFile file;
};

// The file behind <proc_root>/<pid>/exe, opened through the link itself, so a binary that
// was renamed or replaced after exec is still the one read. Only a regular file is opened
// for reading, and without waiting: a FIFO or device in its place is refused untouched.
// The digest cache's key of a file stat() described.
ExecutableFile executable_file_of(const struct stat& st);
std::optional<OpenExecutable> open_executable(const std::filesystem::path& proc_root,
                                              std::uint32_t pid);

// The command name and start time (clock ticks after boot, field 22) of /proc/<pid>/stat.
struct ProcStat {
    std::string name;
    std::optional<std::uint64_t> start_time;
};
std::optional<ProcStat> read_proc_stat(const std::filesystem::path& proc_root, std::uint32_t pid);

// A process blocked by PID. Its kernel addresses outlive it.
struct PidBlock {
    std::uint32_t pid = 0;
    std::string name;
    std::string reason;
    std::chrono::steady_clock::time_point blocked_at;
    std::optional<std::chrono::steady_clock::time_point> expires_at;  // none: no expiry
    std::set<IpAddr> kernel_ips;  // addresses this block put into the kernel
    // The process the block belongs to; another start time under the same PID is another
    // process. Absent when the stat file could not be read at registration.
    std::optional<std::uint64_t> start_time;
};

struct ExeBlock {
    std::string path;
    std::string reason;
};

struct HashBlock {
    Digest sha256{};
    std::string reason;
};

// Blocks programs by PID, executable path or executable digest, and tells the packet loop
// which attributed packets are process-blocked. One instance, shared: the packet loop calls
// check_packet and request_kernel_block, control commands the block operations, a consumer
// thread of the blocking pool turns requests into kernel blocks, and the sweeper prunes.
// Every operation is safe from any thread; no lock is held across a /proc read, a hash or
// a kernel block, and no two tables' locks are ever held together.
class ProcessBlocker : public std::enable_shared_from_this<ProcessBlocker> {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using NowFn = std::function<TimePoint()>;
    // Runs a job in the background (the blocking pool in the daemon).
    using Executor = std::function<void(std::function<void()>)>;
    // Blocks an address in the kernel on a process's behalf.
    using KernelBlockFn =
        std::function<Expected<BlockOutcome, BlockError>(const IpAddr&, ProcessOrigin)>;
    // Lifts an address's kernel block; true when it was held.
    using KernelUnblockFn = std::function<Expected<bool, BlockError>(const IpAddr&)>;
    using RequestQueue = BoundedQueue<KernelBlockRequest>;

    static constexpr std::size_t kRequestQueueCapacity = 1024;
    static constexpr std::chrono::seconds kIdentityLifetime{30};
    static constexpr std::chrono::seconds kSweepInterval{10};
    // How long a PID block trusts its last look at /proc before looking again: a blocked
    // program's packets must not each cost a stat-file read on the packet path.
    static constexpr std::chrono::seconds kLivenessRecheck{1};
    static constexpr std::size_t kReadChunk = 65'536;
    static constexpr std::size_t kMaxCachedDigests = 4'096;

    // The packet check's hashing runs on `executor`, never on the packet task. `self_pid`
    // is the daemon's own process (getpid() when absent), which is never blocked.
    static std::shared_ptr<ProcessBlocker> create(Executor executor,
                                                  std::filesystem::path proc_root = "/proc",
                                                  NowFn clock = Clock::now,
                                                  std::optional<std::uint32_t> self_pid = {});

    ~ProcessBlocker();
    ProcessBlocker(const ProcessBlocker&) = delete;
    ProcessBlocker& operator=(const ProcessBlocker&) = delete;

    // True when the PID was newly blocked; an existing block is left exactly as it is.
    // A TTL too large to express as an instant means no expiry. Reads the process's start
    // time from /proc/<pid>/stat. Never blocks self_pid(): false for it.
    bool block_pid(std::uint32_t pid, std::string name, std::optional<std::uint64_t> ttl_seconds,
                   std::string reason);
    // The removed block with its kernel addresses (which stay blocked), or none.
    std::optional<PidBlock> unblock_pid(std::uint32_t pid);

    // nullopt when the path is already blocked; otherwise the number of running instances
    // it PID-blocked. `path` is canonical. Walks /proc: call from the blocking pool.
    std::optional<std::size_t> block_executable(const std::string& path, std::string reason);
    bool unblock_executable(const std::string& path);
    // As block_executable, matching running processes by the digest of their executable
    // (each distinct file is read once).
    std::optional<std::size_t> block_hash(const Digest& digest, std::string reason);
    bool unblock_hash(const Digest& digest);

    std::vector<PidBlock> list_pid_blocks() const;  // by PID
    std::vector<ExeBlock> list_exe_blocks() const;  // by path, component-wise
    std::vector<HashBlock> list_hash_blocks() const;

    // One reader's memory of identities found clean, so that their later packets skip the
    // shard lock and the map. An entry holds only while the rule version it was found under
    // is current and the identity is younger than kIdentityLifetime; an identity whose digest
    // is still being computed is never kept (its digest's arrival must be seen). Owned by one
    // thread (the packet loop); not shared.
    class CleanCache {
    public:
        static constexpr std::size_t kEntries = 256;

    private:
        friend class ProcessBlocker;
        struct Entry {
            std::uint32_t pid = 0;
            std::uint64_t version = 0;  // 0: empty (rule versions start at 1)
            TimePoint expires_at{};
        };
        Entry& slot(std::uint32_t pid) noexcept { return entries_[pid % kEntries]; }
        bool holds(std::uint32_t pid, std::uint64_t version, TimePoint now) noexcept {
            const Entry& e = slot(pid);
            return e.pid == pid && e.version == version && now < e.expires_at;
        }
        std::array<Entry, kEntries> entries_{};
    };

    // The per-packet check of a packet attributed to (pid, name): the reason when it is
    // process-blocked. While no block of any kind exists it is two relaxed loads. It reads
    // no executable: a digest not yet known is computed on the executor and the process's
    // packets pass until then. It reads the /proc/<pid>/exe link once per PID per 30
    // seconds while executable or hash blocks exist, and a blocked PID's stat file once a
    // second, to see that the process is still the one blocked; a block found stale
    // (expired, process gone or replaced) is removed and the packet passes.
    // `cache`, when given, is the calling thread's own: while no PID block exists, an
    // identity it holds is answered here without a call. The daemon's own packets (its
    // collector, its dashboard) are never process-blocked, whatever the tables hold.
    std::optional<std::string> check_packet(std::uint32_t pid, std::string_view name,
                                            TimePoint now, CleanCache* cache = nullptr) {
        if (pid_block_count_.load(std::memory_order_relaxed) == 0) {
            if (rule_count_.load(std::memory_order_relaxed) == 0) return std::nullopt;
            if (cache != nullptr &&
                cache->holds(pid, rule_version_.load(std::memory_order_acquire), now)) {
                return std::nullopt;
            }
        }
        return check_packet_slow(pid, name, now, cache);
    }
    std::optional<std::string> check_packet(std::uint32_t pid, std::string_view name) {
        if (pid_block_count_.load(std::memory_order_relaxed) == 0 &&
            rule_count_.load(std::memory_order_relaxed) == 0) {
            return std::nullopt;
        }
        return check_packet_slow(pid, name, clock_(), nullptr);
    }

    // Never waits: false when the queue is full or closed and the request is dropped.
    static bool request_kernel_block(RequestQueue& queue, KernelBlockRequest request) {
        return queue.try_push(std::move(request));
    }

    // Takes requests in queue order until the queue is closed and drained, blocking each
    // address through `block_ip` and recording it under the PID when that call installed
    // it. Requests for a PID whose block is gone, or whose process is another one by now,
    // are skipped. Runs on a thread of the blocking pool.
    // An address installed for a block that was removed (or replaced) while `block_ip` ran
    // is lifted again through `unblock_ip`: unblock_pid could not see it to lift it.
    void run_kernel_request_consumer(RequestQueue& queue, const KernelBlockFn& block_ip,
                                     const KernelUnblockFn& unblock_ip = {});

    // Removes PID blocks that expired or whose process is gone, then identities at least
    // 30 seconds old. Reads /proc: call it from the blocking pool.
    void sweep_once(TimePoint now);

    // Every `interval`, the first at once: posts a sweep to `blocking`. Holds the blocker
    // only weakly and ends once it is gone, or when its timer is cancelled.
    static net::awaitable<void> run_sweeper(std::weak_ptr<ProcessBlocker> blocker,
                                            Executor blocking,
                                            std::chrono::milliseconds interval = kSweepInterval);

    TimePoint now() const { return clock_(); }
    // Refuses blocked programs in the kernel from now on: PID blocks by PID, executable
    // blocks by the file the path names, digest blocks by every file found with the digest
    // (running programs, the usual program folders, and each program started later). Set
    // once, before blocks are made.
    void set_kernel_refusal(std::shared_ptr<KernelRefusal> refusal);
    // A program started (the refusal's exec watch): matched against the digest blocks.
    void on_exec(std::uint32_t pid);
    // Folders searched for files of a new digest block, besides running programs: the
    // usual program folders and those of PATH, unless set here.
    static std::vector<std::filesystem::path> program_folders();
    void set_program_folders(std::vector<std::filesystem::path> folders) { folders_ = std::move(folders); }

    // The daemon's own process, which no block ever holds.
    std::uint32_t self_pid() const noexcept { return self_pid_; }
    // Whether <proc_root>/<pid> shows a process.
    bool process_exists(std::uint32_t pid) const;
    // Executable files read to the end so far (digests found in the cache are not counted).
    std::uint64_t files_hashed() const noexcept {
        return files_hashed_.load(std::memory_order_relaxed);
    }
    // Identities the packet check holds (the sweeper drops those 30 seconds old).
    std::size_t cached_identities() const;

private:
    struct PassKey {};

public:
    ProcessBlocker(PassKey, Executor executor, std::filesystem::path proc_root, NowFn clock,
                   std::uint32_t self_pid);

private:
    // Guards one shard. Its critical sections are a few map operations and never wait on
    // anything, so uncontended it is one exchange and one store, where a pthread mutex
    // costs some 55 instructions of the per-packet check. A waiter yields its time slice.
    class ShardLock {
    public:
        void lock() noexcept {
            while (locked_.exchange(true, std::memory_order_acquire)) {
                while (locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
            }
        }
        void unlock() noexcept { locked_.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> locked_{false};
    };

    // A concurrent map: a lock and an unordered_map per shard.
    template <typename K, typename V, typename H = std::hash<K>>
    class ShardedMap {
    public:
        static constexpr std::size_t kShards = 16;
        // Calls f(map) under the lock of the key's shard.
        template <typename F>
        decltype(auto) with(const K& key, F&& f) {
            Shard& s = shards_[H{}(key) % kShards];
            std::lock_guard lock(s.mutex);
            return f(s.map);
        }
        // Calls f(map) for each shard in turn, under that shard's lock only.
        template <typename F>
        void each_shard(F&& f) const {
            for (const Shard& s : shards_) {
                std::lock_guard lock(s.mutex);
                f(s.map);
            }
        }
        template <typename F>
        void each_shard_mut(F&& f) {
            for (Shard& s : shards_) {
                std::lock_guard lock(s.mutex);
                f(s.map);
            }
        }

    private:
        struct alignas(64) Shard {
            mutable ShardLock mutex;
            std::unordered_map<K, V, H> map;  // guarded by mutex
        };
        std::array<Shard, kShards> shards_;
    };

    struct PidEntry {
        PidBlock block;
        std::uint64_t serial = 0;  // tells a block from a later one of the same PID
        TimePoint verified_at;     // last look at /proc for this process
    };
    enum class HashState : std::uint8_t { NotAsked, Pending, Done };
    struct Identity {
        std::optional<std::string> exe;
        std::optional<Digest> sha256;
        HashState hash = HashState::NotAsked;
        TimePoint checked_at;
        std::uint64_t serial = 0;
        // The rule version this identity was last found to match nothing under; 0: never.
        std::uint64_t clean_under = 0;
    };
    struct DigestHash {
        std::size_t operator()(const Digest& d) const noexcept;
    };
    struct FileHash {
        std::size_t operator()(const ExecutableFile& f) const noexcept;
    };

    std::optional<std::string> check_packet_slow(std::uint32_t pid, std::string_view name,
                                                 TimePoint now, CleanCache* cache);
    // The block's reason; none when there is no block or it was just removed as stale.
    std::optional<std::string> check_pid_block(std::uint32_t pid, TimePoint now, bool& had_block);
    // True when the PID's identity is fresh and matched no rule of the current version:
    // the common answer once any executable or hash block exists.
    bool identity_clean(std::uint32_t pid, TimePoint now, CleanCache* cache);
    std::optional<std::string> check_rules(std::uint32_t pid, std::string_view name, TimePoint now);
    bool queue_hash(std::uint32_t pid, std::uint64_t identity_serial);
    void finish_hash(std::uint32_t pid, std::uint64_t identity_serial, std::optional<Digest> d);

    // False when /proc shows no process under the PID, or another one than `start_time`.
    bool same_process(std::uint32_t pid, const std::optional<std::uint64_t>& start_time) const;
    // Removes the PID's block only if it is still the block `serial` names; logs as unblock_pid.
    std::optional<PidBlock> remove_pid_block(std::uint32_t pid,
                                             std::optional<std::uint64_t> serial);
    // The digest of the process's executable, through the digest cache.
    std::optional<Digest> process_digest(std::uint32_t pid);
    // The digest of a file through the same cache; none when it cannot be read.
    // An executable file's identity and digest; none when it is not one or cannot be read.
    std::optional<std::pair<ExecutableFile, Digest>> file_digest(const std::filesystem::path& path);
    std::optional<Digest> cached_digest(int fd, const ExecutableFile& file);
    // Kernel refusal of files, counted: an executable and a digest block may share one.
    void refuse_file(const ExecutableFile& file);
    void allow_file(const ExecutableFile& file);
    void refuse_digest_file(const Digest& digest, const ExecutableFile& file);
    std::vector<std::uint32_t> list_processes() const;
    std::string process_name(std::uint32_t pid) const;

    Executor executor_;
    std::filesystem::path proc_root_;
    NowFn clock_;
    std::uint32_t self_pid_;

    std::atomic<std::size_t> pid_block_count_{0};
    std::atomic<std::size_t> rule_count_{0};  // executable and hash blocks together
    std::atomic<std::size_t> hash_rule_count_{0};
    // Bumped on every change of the executable or hash blocks; starts at 1.
    std::atomic<std::uint64_t> rule_version_{1};
    std::atomic<std::uint64_t> next_serial_{1};
    std::atomic<std::uint64_t> files_hashed_{0};

    ShardedMap<std::uint32_t, PidEntry> pid_blocks_;
    ShardedMap<std::string, std::string> exe_blocks_;          // path → reason
    ShardedMap<Digest, std::string, DigestHash> hash_blocks_;  // digest → reason
    ShardedMap<std::uint32_t, Identity> identities_;

    std::shared_ptr<KernelRefusal> refusal_;
    std::optional<std::vector<std::filesystem::path>> folders_;
    struct FileKey {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        auto operator<=>(const FileKey&) const = default;
    };
    std::mutex refused_mutex_;
    std::map<FileKey, std::size_t> refused_files_;              // guarded by refused_mutex_
    std::map<std::string, FileKey> exe_files_;                  // guarded by refused_mutex_
    std::map<Digest, std::set<FileKey>> digest_files_;          // guarded by refused_mutex_

    mutable std::mutex digests_mutex_;
    std::unordered_map<ExecutableFile, Digest, FileHash> digests_;  // guarded by digests_mutex_
};

using ProcessBlockerPtr = std::shared_ptr<ProcessBlocker>;

}  // namespace tarvo::blocker

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "resolver/socket_entry.h"
#include "util/expected.h"
#include "util/ip.h"

namespace tarvo::resolver {

// A file as the kernel names it (device as major << 20 | minor, inode).
struct KernelFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const KernelFile&) const = default;
};

// The kernel's socket table: eBPF programs attached to the root of the cgroup v2 tree
// record each TCP and UDP socket of this network namespace with its creating process at
// its first packet, and refuse connect() and sendmsg() of blocked processes. Attached as
// links owned by this object: destroying it, or the process ending, detaches them.
//
// Attribution keeps a copy of the table fed by the kernel's ring buffer; the ring is read
// from shared memory, so neither poll() nor find() makes a system call. One thread (the
// packet loop) owns the copy: poll(), find() and purge are not to be called from others.
// The refusal calls are safe from any thread.
class KernelSockets {
public:
    struct Options {
        std::string interface;          // the watched one: its loopback traffic is not skipped
        std::uint32_t self_tgid = 0;    // never refused (getpid() when 0)
        std::function<std::uint8_t(std::string_view)> tagger;  // as the resolver's
        std::string cgroup_root;        // the cgroup v2 mount (found in mountinfo when empty)
    };
    // Why the programs could not be had, as one line.
    struct Error {
        std::string text;
        const std::string& message() const { return text; }
    };

    static Expected<std::unique_ptr<KernelSockets>, Error> open(Options options);
    ~KernelSockets();
    KernelSockets(const KernelSockets&) = delete;
    KernelSockets& operator=(const KernelSockets&) = delete;

    // ---- attribution: the owning thread only ----

    // Takes the sockets the kernel reported since the last call; purges closed ones after
    // their grace. Returns the number of events taken.
    std::size_t poll(std::chrono::steady_clock::time_point now);
    // Only takes what the ring holds: two loads of shared memory when it is empty.
    std::size_t take_new();

    // The owner of the packet's socket on this host: (src, src_port) as the local end and
    // (dst, dst_port) as the remote, then the other way, first as one connection, then as
    // a listener or unconnected socket. klass: 6 TCP, 17 UDP.
    const ProcessEntry* find(std::uint8_t klass, const IpAddr& src, std::uint16_t src_port,
                             const IpAddr& dst, std::uint16_t dst_port) const noexcept {
        const auto& ports = klass == 6 ? tcp_ports_ : udp_ports_;
        if (klass != 6 && klass != 17) return nullptr;
        const bool src_local = ports[src_port] != 0;
        const bool dst_local = ports[dst_port] != 0;
        if (!src_local && !dst_local) return nullptr;
        return find_slow(klass, src, src_port, dst, dst_port, src_local, dst_local);
    }

    // The same from the kernel's own map, a system call per try, from any thread. For
    // readers that look up rarely; the loop uses find().
    std::optional<ProcessEntry> read_map(std::uint8_t klass, const IpAddr& src, std::uint16_t src_port,
                                         const IpAddr& dst, std::uint16_t dst_port) const;

    std::size_t live_sockets() const noexcept { return table_.size(); }
    // The most slots a lookup of a listed socket reads: the index's clustering.
    std::size_t longest_probe() const noexcept;
    // Events the kernel could not hand over (a full ring): their sockets are read back
    // from the map on the next poll.
    std::uint64_t events_lost() const;
    std::uint64_t resyncs() const noexcept { return resyncs_; }

    // ---- refusal: any thread ----

    // Refuses the process's connect() and sendmsg() until `until` (monotonic; none: for
    // good) or allow_pid. `start_ticks`: its start time from /proc/<pid>/stat, so that a
    // later process under the same PID is let through.
    void refuse_pid(std::uint32_t pid, std::optional<std::uint64_t> start_ticks,
                    std::optional<std::chrono::steady_clock::time_point> until);
    void allow_pid(std::uint32_t pid);
    // Refuses every process executing this file.
    void refuse_file(KernelFile file);
    void allow_file(KernelFile file);
    // While on, each program start is passed to the handler given here, on a thread of
    // this object's own (digest blocks learn new files this way).
    void watch_exec(std::function<void(std::uint32_t pid, KernelFile file)> handler);
    void unwatch_exec();
    std::uint64_t refusals() const;

    // The kernel's IDs of the loaded programs (they are gone once this object is).
    std::vector<std::uint32_t> program_ids() const;

    // stat()'s device number as the kernel names it (major << 20 | minor).
    static std::uint64_t kernel_device(std::uint64_t st_dev) noexcept;
    // The file a path names, as the refusal maps key it; none when it cannot be read.
    static std::optional<KernelFile> file_of(const std::string& path);

    static constexpr auto kClosedGrace = std::chrono::seconds(10);

private:
    struct Impl;
    // Five words, compared and hashed as such: the lookup's cost is mostly this key's.
    struct alignas(8) Key {
        std::uint8_t proto = 0;
        std::uint8_t family = 0;
        std::uint16_t lport = 0;
        std::uint16_t rport = 0;
        std::uint16_t pad = 0;
        std::array<std::uint8_t, 16> laddr{};
        std::array<std::uint8_t, 16> raddr{};
        bool operator==(const Key& o) const noexcept {
            std::uint64_t a[5], b[5];
            std::memcpy(a, this, sizeof a);
            std::memcpy(b, &o, sizeof b);
            return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3]) | (a[4] ^ b[4])) == 0;
        }
    };
    static_assert(sizeof(Key) == 40);
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    struct Entry {
        ProcessEntry process;
        std::uint64_t start_ns = 0;
        std::chrono::steady_clock::time_point closed_at{};  // epoch: open
    };
    using Table = std::unordered_map<Key, Entry, KeyHash>;
    // A flat open-addressed index over the table's nodes: a lookup is one hash, a probe or
    // two and one key compare, where the node map's own find costs several times that.
    struct Slot {
        std::uint64_t hash = 0;
        Table::value_type* node = nullptr;  // null: empty; &tombstone_: erased
    };
    static std::uint64_t hash_words(const std::uint64_t* w) noexcept;  // of a Key's five words
    [[gnu::always_inline]] const Entry* indexed(const std::uint64_t* w) const noexcept;
    void index_insert(Table::value_type* node);
    void index_erase(const Table::value_type* node);
    void reindex(std::size_t capacity);

    explicit KernelSockets(std::unique_ptr<Impl> impl, Options options);
    [[gnu::always_inline]] const ProcessEntry* find_slow(std::uint8_t klass, const IpAddr& src, std::uint16_t src_port,
                                  const IpAddr& dst, std::uint16_t dst_port, bool src_local,
                                  bool dst_local) const noexcept;
    static Key key_from(const void* kernel_key) noexcept;  // a tarvo_sock_key
    static Key key_of(std::uint8_t klass, const IpAddr& local, std::uint16_t lport,
                      const IpAddr* remote, std::uint16_t rport) noexcept;
    void take(const void* record);  // one ring event
    void insert(const Key& key, std::uint32_t tgid, std::uint64_t start_ns, const char* comm);
    void erase(Table::iterator it);
    void resync();
    void update_refusals_active();

    std::unique_ptr<Impl> impl_;
    Options options_;
    Table table_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;  // the index is the hash's top bits
    std::size_t slots_used_ = 0;  // live and erased
    Table::value_type* tombstone_ = reinterpret_cast<Table::value_type*>(&slots_used_);
    // Sockets per local port and protocol: a port no socket of ours uses is one load.
    std::vector<std::uint32_t> tcp_ports_ = std::vector<std::uint32_t>(65536);
    std::vector<std::uint32_t> udp_ports_ = std::vector<std::uint32_t>(65536);
    std::vector<Key> closing_;  // closed, in order, awaiting their grace
    std::size_t closing_head_ = 0;
    std::chrono::steady_clock::time_point now_{};
    std::uint64_t lost_seen_ = 0;
    std::uint64_t resyncs_ = 0;

    mutable std::mutex refusal_mutex_;
    std::size_t refused_pids_ = 0;
    std::size_t refused_files_ = 0;
};

// Inline: the packet loop's lookup, with the flat index's probe.
// The ports and the remote address tell a host's sockets apart (its local addresses are
// few); the index takes the top bits of one multiplication, which every input bit reaches.
inline std::uint64_t KernelSockets::hash_words(const std::uint64_t* w) noexcept {
    const std::uint64_t h = w[0] ^ w[1] ^ (w[3] + (w[4] << 1) + (w[4] >> 32));
    return (h ^ (h >> 32)) * 0x9E3779B97F4A7C15ULL;
}

[[gnu::always_inline]] inline const KernelSockets::Entry* KernelSockets::indexed(const std::uint64_t* w) const noexcept {
    const std::uint64_t h = hash_words(w);
    for (std::size_t i = h >> shift_;; i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        if (slot.node == nullptr) return nullptr;
        if (slot.hash == h && slot.node != tombstone_) {
            std::uint64_t k[5];
            std::memcpy(k, &slot.node->first, sizeof k);
            if (((k[0] ^ w[0]) | (k[1] ^ w[1]) | (k[2] ^ w[2]) | (k[3] ^ w[3]) | (k[4] ^ w[4])) == 0) {
                return &slot.node->second;
            }
        }
    }
}

[[gnu::always_inline]] inline const ProcessEntry* KernelSockets::find_slow(std::uint8_t klass, const IpAddr& src, std::uint16_t src_port,
                                             const IpAddr& dst, std::uint16_t dst_port, bool src_local,
                                             bool dst_local) const noexcept {
    // The keys' words straight from the addresses: an IPv4 address's bytes past the
    // fourth are zero, as in the kernel's records.
    std::uint64_t s[2], d[2];
    std::memcpy(s, src.bytes().data(), 16);
    std::memcpy(d, dst.bytes().data(), 16);
    const std::uint64_t head = std::uint64_t{klass} | std::uint64_t{src.is_v4() ? 4U : 6U} << 8;
    const auto get = [&](std::uint16_t lport, std::uint16_t rport, const std::uint64_t* l,
                         const std::uint64_t* r) -> const ProcessEntry* {
        const std::uint64_t w[5] = {head | std::uint64_t{lport} << 16 | std::uint64_t{rport} << 32, l[0], l[1],
                                    r[0], r[1]};
        const Entry* e = indexed(w);
        return e == nullptr ? nullptr : &e->process;
    };
    static constexpr std::uint64_t kNone[2] = {0, 0};
    if (src_local) {
        if (const auto* e = get(src_port, dst_port, s, d)) return e;
    }
    if (dst_local) {
        if (const auto* e = get(dst_port, src_port, d, s)) return e;
    }
    if (src_local) {
        if (const auto* e = get(src_port, 0, s, kNone)) return e;
    }
    if (dst_local) {
        if (const auto* e = get(dst_port, 0, d, kNone)) return e;
    }
    return nullptr;
}

}  // namespace tarvo::resolver

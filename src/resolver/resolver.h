#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "resolver/kernel_sockets.h"
#include "resolver/socket_entry.h"
#include "util/ip.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace tarvo::resolver {

// A local socket endpoint: the socket-table class (6 TCP, 17 UDP), local address and port.
struct SocketKey {
    std::uint8_t klass = 0;
    IpAddr address;
    std::uint16_t port = 0;

    bool operator==(const SocketKey& o) const noexcept {
        return klass == o.klass && port == o.port && address == o.address;
    }
};

struct SocketKeyHash {
    std::size_t operator()(const SocketKey& k) const noexcept {
        const std::size_t h = std::hash<IpAddr>{}(k.address);
        // The index takes the low bits: the product's high half, where the port's bits
        // land, is folded down, or one address's sockets would share a few slots.
        const std::size_t x = h ^ ((std::size_t{k.port} << 8U | k.klass) * 0x9E3779B97F4A7C15ULL);
        return x ^ (x >> 32U);
    }
};


// Maps local sockets to their processes from a snapshot of /proc, rebuilt in the background
// at most once a second and only while lookups ask. One instance, shared: the packet loop
// looks up; refreshes run on the blocking-work executor. A lookup never waits for a refresh.
class ProcessResolver {
public:
    using Table = std::unordered_map<SocketKey, ProcessEntry, SocketKeyHash>;
    // A table with the ports it holds per class: a packet on a port no socket uses, the
    // common miss, is answered without hashing.
    struct Snapshot {
        explicit Snapshot(Table t, const std::function<std::uint8_t(std::string_view)>& tagger = {});
        Snapshot(const Snapshot&) = delete;  // lookups hand out pointers into the index
        Snapshot& operator=(const Snapshot&) = delete;
        // Four bits per port, side by side so that one packet's tests read one word: a TCP
        // socket on a specific address, a TCP socket on a wildcard or IPv4-mapped address
        // (only those make the fallbacks worth trying), then the same two for UDP.
        static constexpr unsigned kExact = 1, kFallback = 2;
        unsigned port_bits(std::uint8_t klass, std::uint16_t port) const noexcept {
            return static_cast<unsigned>(ports_[port / 16U] >> port_shift(klass, port)) & 3U;
        }

        // The entry of exactly `key`, or null: a flat open-addressed index holding the table's
        // entries, key and entry in one cache line, so that a lookup and the loop's use of the
        // entry read one line where a node-based map's find reads several.
        const ProcessEntry* get(const SocketKey& key) const noexcept {
            for (std::size_t i = SocketKeyHash{}(key) & mask;; i = (i + 1) & mask) {
                const Slot& slot = slots[i];
                if (!slot.used) return nullptr;
                if (slot.key == key) return &slot.entry;
            }
        }

        // The most slots a lookup of a listed key reads: the index's clustering.
        std::size_t longest_probe() const noexcept { return longest_probe_; }
        std::size_t size() const noexcept { return size_; }
        // Up to this many sockets the index is at most a quarter full, beyond it at most half
        // (4 MiB either way at the switch): a lookup that finds nothing, the common case on a
        // port some socket uses, reads until an empty slot, and at half full that runs long.
        static constexpr std::size_t kSparseUpTo = 16'384;

    private:
        static unsigned port_shift(std::uint8_t klass, std::uint16_t port) noexcept {
            return (port % 16U) * 4U + (klass == 6 ? 0U : 2U);
        }
        void mark_port(std::uint8_t klass, std::uint16_t port, unsigned bit) noexcept {
            ports_[port / 16U] |= std::uint64_t{bit} << port_shift(klass, port);
        }
        std::array<std::uint64_t, 65536 / 16> ports_{};
        struct alignas(64) Slot {
            SocketKey key;
            bool used = false;
            ProcessEntry entry;  // a name of up to 15 characters is held in the line too
        };
        std::size_t longest_probe_ = 0;
        std::size_t size_ = 0;
        std::vector<Slot> slots;  // power-of-two size, at most half full
        std::size_t mask = 0;
    };
    // Runs a job in the background (the blocking pool in the daemon).
    using Executor = std::function<void(std::function<void()>)>;
    // Wall-clock nanoseconds since 1970 (0 before it).
    using WallClock = std::function<std::uint64_t()>;
    // Classifies a process name once per refresh, so that readers that need a property of
    // the name (the detectors' process lists) do not hash it for every packet.
    using Tagger = std::function<std::uint8_t(std::string_view name)>;

    static constexpr std::uint64_t kRefreshIntervalNs = 1'000'000'000;
    static constexpr std::size_t kInitialSockets = 896;

    explicit ProcessResolver(Executor executor, std::filesystem::path proc_root = "/proc",
                             WallClock clock = system_wall_clock, Tagger tagger = {});

    // The process owning the local socket (klass, address, port), or null. Starts a refresh
    // when the last one ended at least a second ago and none is running. A miss on the exact
    // address tries the same port on the family's wildcard address and, for IPv4, on the
    // IPv4-mapped IPv6 address and the IPv6 wildcard: servers bound to 0.0.0.0 or ::,
    // unconnected UDP clients and IPv4 peers of dual-stack sockets are listed that way.
    // The result keeps its snapshot alive through the aliasing constructor, so a lookup
    // allocates nothing; the lock is held only to copy the snapshot pointer.
    std::shared_ptr<const ProcessEntry> lookup(std::uint8_t klass, const IpAddr& address,
                                               std::uint16_t port) const;

    // For one reader that looks up every packet (the packet loop): it keeps the current
    // snapshot and takes the lock again only when a refresh has installed a newer one, so
    // a lookup costs no lock and no reference count. Not to be shared between threads.
    class Reader {
    public:
        explicit Reader(const ProcessResolver& resolver) noexcept
            : resolver_(&resolver), kernel_(resolver.kernel_.get()) {}
        // As ProcessResolver::lookup; the entry stays valid until the next call on this reader.
        const ProcessEntry* lookup(std::uint8_t klass, const IpAddr& address, std::uint16_t port);
        // The same with the caller's clock read: the refresh trigger, a wall-clock read, is
        // tested at most once per kTriggerCheck of `now`, so a busy loop pays it a hundred
        // times a second instead of twice a packet. A refresh starts at most that much later.
        const ProcessEntry* lookup(std::uint8_t klass, const IpAddr& address, std::uint16_t port,
                                   std::chrono::steady_clock::time_point now);

        // The owner of the socket at (src, src_port), else of the one at (dst, dst_port):
        // both lookups of one packet with one refresh check and one version check.
        // The kernel's table, when the resolver has one, answers first: it knows sockets
        // from their first packet, the /proc snapshot only those a second old.
        const ProcessEntry* lookup_either(std::uint8_t klass, const IpAddr& src, std::uint16_t src_port,
                                          const IpAddr& dst, std::uint16_t dst_port,
                                          std::chrono::steady_clock::time_point now) {
            if (now >= next_check_) [[unlikely]] check_refresh(now);
            if (kernel_ != nullptr) {
                if (const ProcessEntry* e = kernel_->find(klass, src, src_port, dst, dst_port)) return e;
                // A socket younger than the last look: its event is in the ring already.
                if (kernel_->take_new() > 0) {
                    if (const ProcessEntry* e = kernel_->find(klass, src, src_port, dst, dst_port)) return e;
                }
            }
            if (resolver_->state_->version.load(std::memory_order_acquire) != version_) [[unlikely]] {
                follow();
            }
            if (const ProcessEntry* e = find(*snapshot_, klass, src, src_port)) return e;
            return find(*snapshot_, klass, dst, dst_port);
        }

        // Takes the kernel table's events, checks for lost ones (system calls) and purges
        // closed sockets: the loop's tick calls this every 100 ms, busy or quiet, so that
        // the ring never fills; packets themselves only take new events on a miss.
        void maintain(std::chrono::steady_clock::time_point now) {
            if (kernel_ != nullptr) kernel_->poll(now);
        }

        static constexpr auto kTriggerCheck = std::chrono::milliseconds(10);
        // The version of the snapshot the last lookup used: entries keep their addresses
        // while it stays the same.
        std::uint64_t version() const noexcept { return version_; }

    private:
        const ProcessEntry* find_current(std::uint8_t klass, const IpAddr& address, std::uint16_t port);
        void check_refresh(std::chrono::steady_clock::time_point now);
        void follow();  // takes the newest snapshot

        const ProcessResolver* resolver_;
        KernelSockets* kernel_;  // the resolver's, owned by it; this reader is its one consumer
        std::shared_ptr<const Snapshot> snapshot_;
        std::uint64_t version_ = 0;
        std::chrono::steady_clock::time_point next_check_ = std::chrono::steady_clock::time_point::min();
    };

    // Lookup in one snapshot, with the same fallbacks; no refresh trigger. Inline: the
    // packet loop asks twice per packet, and a port no socket uses is two bit tests.
    [[gnu::always_inline]] static const ProcessEntry* find(const Snapshot& snapshot, std::uint8_t klass,
                                                           const IpAddr& address,
                                                           std::uint16_t port) noexcept {
        if (klass != 6 && klass != 17) return nullptr;  // only TCP and UDP sockets are listed
        const unsigned bits = snapshot.port_bits(klass, port);
        if ((bits & Snapshot::kExact) != 0) {
            if (const ProcessEntry* e = snapshot.get(SocketKey{klass, address, port})) return e;
        }
        if ((bits & Snapshot::kFallback) == 0) return nullptr;
        return find_fallback(snapshot, klass, address, port);
    }

    // Starts the first reading of /proc now, in the background, rather than at the first
    // lookup: sockets older than the daemon are then known before its first packets.
    void prime() const { maybe_refresh(); }

    // Lookups consult the kernel's socket table first. Set before the first Reader is made;
    // that reader (the packet loop's) is then the table's one consumer.
    void use_kernel(std::shared_ptr<KernelSockets> kernel) noexcept { kernel_ = std::move(kernel); }
    const std::shared_ptr<KernelSockets>& kernel() const noexcept { return kernel_; }

    // Reads the socket tables and the processes under `proc_root` into a new table.
    // Unreadable or malformed parts are skipped without a message.
    static Table build_table(const std::filesystem::path& proc_root);

    // An executor that posts jobs to `pool`.
    static Executor pool_executor(boost::asio::thread_pool& pool);
    static std::uint64_t system_wall_clock() noexcept;

private:
    // The wildcard and IPv4-mapped tries after the exact key missed.
    static const ProcessEntry* find_fallback(const Snapshot& snapshot, std::uint8_t klass,
                                             const IpAddr& address, std::uint16_t port) noexcept;

    // Shared with running refresh jobs, so that a job may outlive the resolver.
    struct State {
        std::filesystem::path proc_root;
        WallClock clock;
        Tagger tagger;
        mutable std::mutex mutex;                    // held only to copy or swap `table`
        std::shared_ptr<const Snapshot> snapshot;    // guarded by mutex; never modified
        std::atomic<std::uint64_t> version{1};       // bumped after every swap
        std::atomic<std::uint64_t> last_refresh{0};  // wall-clock ns at the end of a refresh
        std::atomic<bool> refreshing{false};
    };
    static void refresh(State& state);
    void maybe_refresh() const;
    std::shared_ptr<const Snapshot> snapshot() const;

    Executor executor_;
    std::shared_ptr<State> state_;
    std::shared_ptr<KernelSockets> kernel_;
};

using ProcessResolverPtr = std::shared_ptr<ProcessResolver>;

}  // namespace tarvo::resolver

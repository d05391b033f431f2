/*
 * Loads the socket-attribution and refusal programs, attaches them to the cgroup v2 root and to
 * the exec tracepoint, and mirrors the kernel's socket map in a local table. open finds or mounts
 * the hierarchy, writes read-only globals before loading, maps two ring buffers, starts a thread
 * that drains exec events, and copies sockets already in the map. The caller's poll drains socket
 * events into table_, indexed by an open-addressing array (slots_) and per-port counts; closed
 * sockets stay for kClosedGrace before removal. Refusal calls write the kernel hash maps under
 * refusal_mutex_ and keep counts that switch the kernel check on and off.
 */
#include "resolver/kernel_sockets.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/types.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <sstream>

#include "resolver/bpf/sockets_shared.h"
#include "resolver/sockets.skel.h"
#include "util/unique_fd.h"

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace tarvo::resolver {
namespace {

// libbpf's own warnings, kept so that a failed open can say what went wrong.
std::mutex g_libbpf_mutex;
std::string g_libbpf_last;

// Only warnings are kept, each replacing the one before; open's fail appends the latest to its
// message.
int libbpf_print(enum libbpf_print_level level, const char* format, va_list args) {
    if (level != LIBBPF_WARN) return 0;
    char line[512];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    if (n <= 0) return 0;
    // vsnprintf returns the length it would have written, so n can exceed the buffer; the min
    // keeps the copy within the 511 characters actually stored.
    std::string text(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const std::lock_guard lock(g_libbpf_mutex);
    g_libbpf_last = std::move(text);
    return 0;
}

std::string take_libbpf_last() {
    const std::lock_guard lock(g_libbpf_mutex);
    // The exchange empties the stored text, so a warning is reported at most once.
    return std::exchange(g_libbpf_last, {});
}

// In a mountinfo line the file system type is the first word after the " - " separator. A missing
// file gives an empty string, the same as finding no cgroup2 line.
std::string cgroup2_mount_in(const char* mountinfo) {
    std::ifstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string fstype;
        tail >> fstype;
        if (fstype != "cgroup2") continue;
        std::istringstream head(line.substr(0, dash));
        std::string field;
        // The loop reads up to five whitespace-separated fields and leaves the last one read in
        // `field`.
        for (int i = 0; i < 5 && head >> field; ++i) {
        }
        return field;  // the fifth field: the mount point
    }
    return {};
}

// Mounts the hierarchy at a directory of our own, opens it and lets the mount go at once
// (the descriptor keeps it); needs CAP_SYS_ADMIN.
UniqueFd mount_cgroup2() {
    // mkdtemp rewrites the trailing X's in place, which is why the template is a writable array.
    char dir[] = "/tmp/tarvo-cgroup-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return UniqueFd();
    UniqueFd fd;
    if (::mount("none", dir, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
        // The directory is opened before the lazy detach, so the descriptor keeps the hierarchy
        // reachable after the mount point is gone; rmdir then removes the directory whether or not
        // the mount worked.
        fd = UniqueFd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ::umount2(dir, MNT_DETACH);
    }
    ::rmdir(dir);
    return fd;
}

// The hierarchy's root, opened. A mount namespace of its own may hide it (`ip netns exec`
// mounts a sysfs of its own over /sys); init's view of it is then tried through
// /proc/1/root, and last a mount of our own. `where` names what was tried, for the message.
UniqueFd open_cgroup2(const std::string& configured, std::string& where) {
    std::vector<std::string> candidates;
    if (!configured.empty()) {
        // A configured path is the only candidate, and no mount of our own is tried for it.
        candidates.push_back(configured);
    } else {
        if (auto own = cgroup2_mount_in("/proc/self/mountinfo"); !own.empty()) candidates.push_back(own);
        // Prefixing /proc/1/root reaches init's mount point through init's root directory.
        if (auto init = cgroup2_mount_in("/proc/1/mountinfo"); !init.empty()) candidates.push_back("/proc/1/root" + init);
    }
    where.clear();
    for (const std::string& path : candidates) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct statfs fs {};
        // The magic number rejects a directory that opens but belongs to another file system, such
        // as a cgroup v1 mount.
        if (fd && ::fstatfs(fd.get(), &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC) {
            where = path;
            return fd;
        }
        where += (where.empty() ? "" : ", ") + path;
    }
    if (configured.empty()) {
        if (UniqueFd fd = mount_cgroup2()) {
            where = "a mount of its own";
            return fd;
        }
    }
    return UniqueFd();
}

std::optional<std::uint64_t> own_netns_cookie() {
    // Any socket of this process carries the cookie of the process's network namespace, which the
    // kernel programs compare against on socket creation.
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    std::uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0) return std::nullopt;
    return cookie;
}

std::uint64_t monotonic_ns(std::chrono::steady_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // until_ns 0 means refused for good in the kernel, so an instant at or before the clock's
    // start becomes 1 ns, already past, rather than forever; the value is compared there with
    // bpf_ktime_get_ns.
    return ns <= 0 ? 1 : static_cast<std::uint64_t>(ns);
}

std::uint64_t sum_percpu(int map_fd, std::uint32_t index) {
    // A per-CPU lookup fills one value per possible CPU, so the buffer is sized by that count; any
    // failure reads as 0.
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) return 0;
    std::vector<std::uint64_t> values(static_cast<std::size_t>(cpus));
    if (bpf_map_lookup_elem(map_fd, &index, values.data()) != 0) return 0;
    std::uint64_t total = 0;
    for (const std::uint64_t v : values) total += v;
    return total;
}

}  // namespace

struct KernelSockets::Impl {
    tarvo_sockets_bpf* skel = nullptr;
    std::vector<bpf_link*> links;
    ring_buffer* sockets_ring = nullptr;
    ring_buffer* exec_ring = nullptr;
    UniqueFd cgroup;

    std::mutex exec_mutex;
    // Replaced by watch_exec and unwatch_exec while the exec thread may be calling it, hence the
    // mutex.
    std::function<void(std::uint32_t, KernelFile)> exec_handler;  // guarded by exec_mutex
    std::atomic<bool> stop{false};
    // Readable once the exec thread must end, so that the thread waits without a time-out.
    UniqueFd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    std::thread exec_thread;

    // The thread goes first because it polls exec_ring and calls exec_handler; the rings are freed
    // before the links, and the links before the skeleton whose programs and maps they use.
    ~Impl() {
        stop = true;
        const std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
        if (exec_thread.joinable()) exec_thread.join();
        if (exec_ring != nullptr) ring_buffer__free(exec_ring);
        if (sockets_ring != nullptr) ring_buffer__free(sockets_ring);
        for (bpf_link* link : links) bpf_link__destroy(link);
        if (skel != nullptr) tarvo_sockets_bpf__destroy(skel);
    }
};

Expected<std::unique_ptr<KernelSockets>, KernelSockets::Error> KernelSockets::open(Options options) {
    static std::once_flag print_once;
    // libbpf's print hook is process-wide, so it is installed once for all instances.
    std::call_once(print_once, [] { libbpf_set_print(libbpf_print); });
    const auto fail = [](std::string what) {
        std::string detail = take_libbpf_last();
        if (!detail.empty()) what += ": " + detail;
        return Unexpected(Error{std::move(what)});
    };
    // Zero selects this process, which the kernel programs then never refuse.
    if (options.self_tgid == 0) options.self_tgid = static_cast<std::uint32_t>(::getpid());
    const auto cookie = own_netns_cookie();
    // errno still holds the failure from socket or getsockopt at this point.
    if (!cookie) return fail(std::string("network namespace cookie unavailable: ") + std::strerror(errno));

    auto impl = std::make_unique<Impl>();
    std::string where;
    impl->cgroup = open_cgroup2(options.cgroup_root, where);
    if (!impl->cgroup) {
        return fail(where.empty() ? std::string("no cgroup v2 hierarchy is mounted")
                                  : "no cgroup v2 hierarchy at " + where);
    }
    // The path that worked replaces the configured one in options_, so later attach messages name
    // it.
    options.cgroup_root = where;
    impl->skel = tarvo_sockets_bpf__open();
    if (impl->skel == nullptr) return fail(std::string("cannot open the programs: ") + std::strerror(errno));
    impl->skel->rodata->netns_cookie = *cookie;
    impl->skel->rodata->self_tgid = options.self_tgid;
    const unsigned lo = ::if_nametoindex("lo");
    // Loopback is skipped unless it is the captured interface; if_nametoindex returns 0 when there
    // is no such interface, and 0 turns the skip off in the kernel program.
    if (options.interface != "lo") impl->skel->rodata->skip_ifindex = lo;
    // The rodata globals must be set between open and load; loading fixes them.
    if (const int err = tarvo_sockets_bpf__load(impl->skel); err != 0) {
        return fail(std::string("cannot load the programs: ") + std::strerror(-err));
    }

    const int cg = impl->cgroup.get();
    // Attaching at the hierarchy's root covers every process below it. If one attach fails, the
    // links made so far are already in impl and are destroyed with it.
    bpf_program* const cgroup_programs[] = {
        impl->skel->progs.tarvo_sock_create, impl->skel->progs.tarvo_sock_release,
        impl->skel->progs.tarvo_egress,      impl->skel->progs.tarvo_ingress,
        impl->skel->progs.tarvo_connect4,    impl->skel->progs.tarvo_connect6,
        impl->skel->progs.tarvo_sendmsg4,    impl->skel->progs.tarvo_sendmsg6,
    };
    for (bpf_program* prog : cgroup_programs) {
        bpf_link* link = bpf_program__attach_cgroup(prog, cg);
        if (link == nullptr) {
            return fail(std::string("cannot attach ") + bpf_program__name(prog) + " to " +
                        options.cgroup_root + ": " + std::strerror(errno));
        }
        impl->links.push_back(link);
    }
    bpf_link* exec_link = bpf_program__attach_raw_tracepoint(impl->skel->progs.tarvo_exec, "sched_process_exec");
    if (exec_link == nullptr) {
        return fail(std::string("cannot attach to sched_process_exec: ") + std::strerror(errno));
    }
    impl->links.push_back(exec_link);

    // The object is built before the rings because the socket ring's context is the KernelSockets
    // itself; it lives on the heap, so self.get() stays valid after the pointer is returned.
    std::unique_ptr<KernelSockets> self(new KernelSockets(std::move(impl), std::move(options)));
    Impl& im = *self->impl_;
    im.sockets_ring = ring_buffer__new(
        bpf_map__fd(im.skel->maps.socket_events),
        [](void* ctx, void* data, std::size_t size) {
            // A short record is ignored, because take copies exactly one tarvo_sock_event.
            if (size >= sizeof(tarvo_sock_event)) static_cast<KernelSockets*>(ctx)->take(data);
            return 0;
        },
        self.get(), nullptr);
    im.exec_ring = ring_buffer__new(
        bpf_map__fd(im.skel->maps.exec_events),
        [](void* ctx, void* data, std::size_t size) {
            if (size < sizeof(tarvo_exec_event)) return 0;
            // The exec callback's context is Impl, and the handler is called under exec_mutex, so
            // a concurrent watch_exec or unwatch_exec cannot swap it mid-call.
            auto* owner = static_cast<Impl*>(ctx);
            tarvo_exec_event ev;
            std::memcpy(&ev, data, sizeof ev);
            const std::lock_guard lock(owner->exec_mutex);
            if (owner->exec_handler) owner->exec_handler(ev.tgid, KernelFile{ev.file.device, ev.file.inode});
            return 0;
        },
        &im, nullptr);
    if (im.sockets_ring == nullptr || im.exec_ring == nullptr) {
        return fail(std::string("cannot map the ring buffers: ") + std::strerror(errno));
    }
    if (!im.wake) return fail(std::string("cannot create an event descriptor: ") + std::strerror(errno));
    // The thread captures im by reference; Impl's destructor joins it before freeing anything it
    // uses.
    im.exec_thread = std::thread([&im] {
        std::array<pollfd, 2> fds = {{{ring_buffer__epoll_fd(im.exec_ring), POLLIN, 0},
                                      {im.wake.get(), POLLIN, 0}}};
        while (!im.stop.load(std::memory_order_relaxed)) {
            fds[0].revents = fds[1].revents = 0;
            // The wait has no time-out; EINTR goes round the loop again, and any other poll error
            // ends the thread.
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            // The wake descriptor is tested before the ring, so a stop request wins over pending
            // exec events.
            if ((fds[1].revents & POLLIN) != 0) return;
            if ((fds[0].revents & POLLIN) != 0) (void)ring_buffer__consume(im.exec_ring);
        }
    });
    // Sockets recorded between attaching and now are in the map already.
    self->resync();
    return self;
}

KernelSockets::KernelSockets(std::unique_ptr<Impl> impl, Options options)
    : impl_(std::move(impl)), options_(std::move(options)) {
    table_.reserve(1024);
    // The capacity must be a power of two, because mask_ and shift_ are derived from it.
    reindex(2048);
}

KernelSockets::~KernelSockets() = default;

std::size_t KernelSockets::KeyHash::operator()(const Key& k) const noexcept {
    std::uint64_t w[5];
    // The key is 40 bytes, read as five 64-bit words for hash_words.
    std::memcpy(w, &k, sizeof w);
    return static_cast<std::size_t>(hash_words(w));
}

// The kernel's record and ours have the same layout, field for field.
KernelSockets::Key KernelSockets::key_from(const void* kernel_key) noexcept {
    static_assert(sizeof(tarvo_sock_key) == sizeof(Key));
    Key k;
    std::memcpy(&k, kernel_key, sizeof k);
    return k;
}

KernelSockets::Key KernelSockets::key_of(std::uint8_t klass, const IpAddr& local, std::uint16_t lport,
                                         const IpAddr* remote, std::uint16_t rport) noexcept {
    // An IPv4 address's bytes past the fourth are zero, as in the kernel's records.
    Key k;
    k.proto = klass;
    // is_v4 chooses 4 or 6 to match the kernel's family codes, so these keys compare equal to the
    // kernel's records.
    k.family = local.is_v4() ? 4 : 6;
    k.lport = lport;
    std::memcpy(k.laddr.data(), local.bytes().data(), 16);
    if (remote != nullptr) {
        k.rport = rport;
        std::memcpy(k.raddr.data(), remote->bytes().data(), 16);
    }
    return k;
}

std::size_t KernelSockets::longest_probe() const noexcept {
    std::size_t longest = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const Slot& slot = slots_[i];
        if (slot.node == nullptr || slot.node == tombstone_) continue;
        // An entry's probe length is its distance from its home slot plus one, wrapping through
        // mask_; with 2048 slots, an entry whose home is 2047 but which sits at slot 1 has length
        // 3.
        longest = std::max(longest, ((i - (slot.hash >> shift_)) & mask_) + 1);
    }
    return longest;
}

void KernelSockets::index_insert(Table::value_type* node) {
    // Occupancy, tombstones included, is kept at most half the slots; with 2048 slots, the 1025th
    // use triggers a rebuild.
    if ((slots_used_ + 1) * 2 > slots_.size()) {
        // Erased slots are dropped on the way; the index grows only for live entries.
        reindex(std::max<std::size_t>(2048, std::bit_ceil((table_.size() + 1) * 4)));
    }
    const std::uint64_t h = KeyHash{}(node->first);
    // The home slot comes from the hash's top bits: shift_ is 64 minus log2 of the capacity, so
    // 2048 slots use the top 11 bits.
    std::size_t i = h >> shift_;
    while (slots_[i].node != nullptr) i = (i + 1) & mask_;
    slots_[i] = Slot{h, node};
    ++slots_used_;
}

void KernelSockets::index_erase(const Table::value_type* node) {
    const std::uint64_t h = KeyHash{}(node->first);
    // The search passes tombstones, which are non-null, and stops at the first empty slot; entries
    // are matched by node address, not key.
    for (std::size_t i = h >> shift_; slots_[i].node != nullptr; i = (i + 1) & mask_) {
        if (slots_[i].node == node) {
            // A tombstone rather than an empty slot keeps entries further along the probe chain
            // reachable; slots_used_ is not reduced.
            slots_[i].node = tombstone_;
            return;
        }
    }
}

void KernelSockets::reindex(std::size_t capacity) {
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
    slots_used_ = 0;
    for (auto& node : table_) {
        const std::uint64_t h = KeyHash{}(node.first);
        std::size_t i = h >> shift_;
        while (slots_[i].node != nullptr) i = (i + 1) & mask_;
        slots_[i] = Slot{h, &node};
        ++slots_used_;
    }
}

void KernelSockets::insert(const Key& key, std::uint32_t tgid, std::uint64_t start_ns, const char* comm) {
    // try_emplace leaves an existing entry in place, so a reopened key keeps its node and its
    // index slot.
    auto [it, fresh] = table_.try_emplace(key);
    Entry& e = it->second;
    if (fresh) {
        // Counts keys per local port; any protocol other than 6 is counted as UDP.
        ++(key.proto == 6 ? tcp_ports_ : udp_ports_)[key.lport];
        index_insert(&*it);
    }
    const std::string_view name(comm, ::strnlen(comm, 16));
    if (fresh || e.process.name != name) {
        e.process.name.assign(name);
        // The tagger runs only for a new entry or a changed name.
        e.process.tag = options_.tagger ? options_.tagger(name) : 0;
    }
    e.process.pid = tgid;
    e.start_ns = start_ns;
    // Clearing closed_at makes poll pass over this key when its earlier queued close comes up, so
    // the reopened socket stays.
    e.closed_at = {};
}

void KernelSockets::erase(Table::iterator it) {
    auto& ports = it->first.proto == 6 ? tcp_ports_ : udp_ports_;
    // The count never drops below zero, even if it was reset while the entry remained.
    if (ports[it->first.lport] > 0) --ports[it->first.lport];
    index_erase(&*it);
    table_.erase(it);
}

void KernelSockets::take(const void* record) {
    tarvo_sock_event ev;
    std::memcpy(&ev, record, sizeof ev);
    const Key key = key_from(&ev.key);
    if (key.proto != 6 && key.proto != 17) return;
    if (ev.kind == TARVO_EVENT_OPEN) {
        insert(key, ev.owner.tgid, ev.owner.start_ns, ev.owner.comm);
        return;
    }
    // Closed: its last packets (a FIN, a late answer) are still to be seen.
    const auto it = table_.find(key);
    // A close for a key now held by another tgid is ignored, since the entry belongs to the newer
    // owner.
    if (it == table_.end() || it->second.process.pid != ev.owner.tgid) return;
    // Only the first close of an entry is queued; closing_ holds keys in order of arrival, each
    // stamped with the now_ of the poll that took it.
    if (it->second.closed_at == std::chrono::steady_clock::time_point{}) {
        it->second.closed_at = now_;
        closing_.push_back(key);
    }
}

std::size_t KernelSockets::take_new() {
    // ring_buffer__consume calls take for each record and returns the count, or a negative error
    // that reads as 0 here.
    const int taken = ring_buffer__consume(impl_->sockets_ring);
    return taken > 0 ? static_cast<std::size_t>(taken) : 0;
}

std::size_t KernelSockets::poll(std::chrono::steady_clock::time_point now) {
    now_ = now;
    const std::size_t taken = take_new();
    const std::uint64_t lost = events_lost();
    // A change in either lost counter means some opens or closes were missed; resync adds map
    // entries the table lacks but removes nothing.
    if (lost != lost_seen_) {
        lost_seen_ = lost;
        resync();
    }
    // Close events lost with a full ring would leave sockets here for good: past the kernel
    // map's size, the copy starts over from the map, which forgets the oldest itself.
    if (table_.size() > TARVO_SOCKET_ENTRIES) {
        table_.clear();
        reindex(2048);
        std::fill(tcp_ports_.begin(), tcp_ports_.end(), 0U);
        std::fill(udp_ports_.begin(), udp_ports_.end(), 0U);
        closing_.clear();
        closing_head_ = 0;
        resync();
    }
    // Closed sockets past their grace; a key opened again meanwhile is kept.
    while (closing_head_ < closing_.size()) {
        const auto it = table_.find(closing_[closing_head_]);
        if (it != table_.end()) {
            const auto closed = it->second.closed_at;
            if (closed != std::chrono::steady_clock::time_point{} && now - closed < kClosedGrace) break;
            if (closed != std::chrono::steady_clock::time_point{}) erase(it);
        }
        ++closing_head_;
    }
    // The consumed front is dropped only once it exceeds 4096 records and over half the queue, so
    // each erase's cost is spread over many polls.
    if (closing_head_ > 4096 && closing_head_ * 2 > closing_.size()) {
        closing_.erase(closing_.begin(), closing_.begin() + static_cast<std::ptrdiff_t>(closing_head_));
        closing_head_ = 0;
    }
    return taken;
}

void KernelSockets::resync() {
    ++resyncs_;
    const int fd = bpf_map__fd(impl_->skel->maps.sockets);
    tarvo_sock_key key{};
    tarvo_sock_key next{};
    tarvo_owner owner{};
    const void* prev = nullptr;
    // A null previous key yields the map's first key; `next` is copied into `key` because the next
    // call overwrites `next`. A key whose lookup fails is skipped.
    while (bpf_map_get_next_key(fd, prev, &next) == 0) {
        if (bpf_map_lookup_elem(fd, &next, &owner) == 0) {
            const Key k = key_from(&next);
            // Entries already present are left alone, so resync never overwrites an owner set by
            // an event.
            if ((k.proto == 6 || k.proto == 17) && !table_.contains(k)) {
                insert(k, owner.tgid, owner.start_ns, owner.comm);
            }
        }
        key = next;
        prev = &key;
    }
}

std::optional<ProcessEntry> KernelSockets::read_map(std::uint8_t klass, const IpAddr& src,
                                                    std::uint16_t src_port, const IpAddr& dst,
                                                    std::uint16_t dst_port) const {
    if (klass != 6 && klass != 17) return std::nullopt;
    const int fd = bpf_map__fd(impl_->skel->maps.sockets);
    // Exact keys in both directions are tried first, then each side alone with a zero remote, as a
    // listener or unconnected UDP socket is stored; the first hit wins.
    const Key tries[] = {key_of(klass, src, src_port, &dst, dst_port), key_of(klass, dst, dst_port, &src, src_port),
                         key_of(klass, src, src_port, nullptr, 0), key_of(klass, dst, dst_port, nullptr, 0)};
    for (const Key& k : tries) {
        tarvo_sock_key key{};
        static_assert(sizeof key == sizeof k);
        std::memcpy(&key, &k, sizeof key);
        tarvo_owner owner{};
        if (bpf_map_lookup_elem(fd, &key, &owner) == 0) {
            ProcessEntry e;
            e.name.assign(owner.comm, ::strnlen(owner.comm, sizeof owner.comm));
            e.pid = owner.tgid;
            e.tag = options_.tagger ? options_.tagger(e.name) : 0;
            return e;
        }
    }
    return std::nullopt;
}

std::uint64_t KernelSockets::events_lost() const {
    // Counters 0 and 1 are the lost socket and exec events; index 2, refusals, is read separately.
    return sum_percpu(bpf_map__fd(impl_->skel->maps.counters), 0) +
           sum_percpu(bpf_map__fd(impl_->skel->maps.counters), 1);
}

std::uint64_t KernelSockets::refusals() const {
    return sum_percpu(bpf_map__fd(impl_->skel->maps.counters), 2);
}

void KernelSockets::update_refusals_active() {
    // The kernel's decide returns at once while this is 0, so no lookups are paid when nothing is
    // refused.
    impl_->skel->bss->refusals_active = (refused_pids_ + refused_files_) != 0 ? 1 : 0;
}

void KernelSockets::refuse_pid(std::uint32_t pid, std::optional<std::uint64_t> start_ticks,
                               std::optional<std::chrono::steady_clock::time_point> until) {
    // The daemon's own tgid is never written, matching the kernel side's self_tgid check.
    if (pid == options_.self_tgid) return;
    tarvo_refused_pid value{};
    value.until_ns = until ? monotonic_ns(*until) : 0;
    if (start_ticks) {
        const long hz = ::sysconf(_SC_CLK_TCK);
        // start_ticks is the start time in clock ticks; at 100 Hz a tick is 10 ms, so 4520 ticks
        // give start_ns 45.2 s with 10 ms slack, and the kernel matches starts in [45.2 s, 45.21
        // s).
        const std::uint64_t tick = 1'000'000'000ULL / static_cast<std::uint64_t>(hz > 0 ? hz : 100);
        value.start_ns = *start_ticks * tick;
        value.start_slack_ns = tick;
    }
    const std::lock_guard lock(refusal_mutex_);
    const int fd = bpf_map__fd(impl_->skel->maps.refused_tgids);
    tarvo_refused_pid old{};
    // Counted only when the pid was absent before, so refusing the same pid twice leaves it
    // counted once; a failed update is not counted.
    const bool had = bpf_map_lookup_elem(fd, &pid, &old) == 0;
    if (bpf_map_update_elem(fd, &pid, &value, BPF_ANY) == 0 && !had) ++refused_pids_;
    update_refusals_active();
}

void KernelSockets::allow_pid(std::uint32_t pid) {
    const std::lock_guard lock(refusal_mutex_);
    // The count drops only when a kernel entry was actually deleted.
    if (bpf_map_delete_elem(bpf_map__fd(impl_->skel->maps.refused_tgids), &pid) == 0 && refused_pids_ > 0) {
        --refused_pids_;
    }
    update_refusals_active();
}

void KernelSockets::refuse_file(KernelFile file) {
    const tarvo_file_key key{file.device, file.inode};
    const std::uint8_t one = 1;
    const std::lock_guard lock(refusal_mutex_);
    const int fd = bpf_map__fd(impl_->skel->maps.refused_files);
    std::uint8_t old = 0;
    const bool had = bpf_map_lookup_elem(fd, &key, &old) == 0;
    // Same counting rule as refuse_pid: only a file not already present adds one.
    if (bpf_map_update_elem(fd, &key, &one, BPF_ANY) == 0 && !had) ++refused_files_;
    update_refusals_active();
}

void KernelSockets::allow_file(KernelFile file) {
    const tarvo_file_key key{file.device, file.inode};
    const std::lock_guard lock(refusal_mutex_);
    if (bpf_map_delete_elem(bpf_map__fd(impl_->skel->maps.refused_files), &key) == 0 && refused_files_ > 0) {
        --refused_files_;
    }
    update_refusals_active();
}

void KernelSockets::watch_exec(std::function<void(std::uint32_t, KernelFile)> handler) {
    {
        const std::lock_guard lock(impl_->exec_mutex);
        impl_->exec_handler = std::move(handler);
    }
    // The handler is in place before the kernel flag is set, so the first events find it;
    // unwatch_exec does the reverse, clearing the flag first.
    impl_->skel->bss->exec_watch = 1;
}

void KernelSockets::unwatch_exec() {
    impl_->skel->bss->exec_watch = 0;
    const std::lock_guard lock(impl_->exec_mutex);
    impl_->exec_handler = nullptr;
}

std::vector<std::uint32_t> KernelSockets::program_ids() const {
    std::vector<std::uint32_t> ids;
    bpf_program* prog = nullptr;
    bpf_object__for_each_program(prog, impl_->skel->obj) {
        bpf_prog_info info{};
        std::uint32_t len = sizeof info;
        // A program whose info cannot be read is left out rather than failing the whole list.
        if (bpf_obj_get_info_by_fd(bpf_program__fd(prog), &info, &len) == 0) ids.push_back(info.id);
    }
    return ids;
}

std::uint64_t KernelSockets::kernel_device(std::uint64_t st_dev) noexcept {
    const auto dev = static_cast<dev_t>(st_dev);
    // Major 8 and minor 1 give (8 << 20) | 1 = 8388609.
    return (static_cast<std::uint64_t>(major(dev)) << 20) | minor(dev);
}

std::optional<KernelFile> KernelSockets::file_of(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link yields the file it points to.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return KernelFile{kernel_device(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace tarvo::resolver

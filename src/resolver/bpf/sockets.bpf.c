// Kernel side of socket attribution and of process refusal.
//
// Attribution: a socket's owner (the process that created it) is stored on the socket at
// creation, in process context; the first packet the socket sends or receives names its
// endpoints, read from the packet itself (an unbound UDP client learns its port only
// then). Each socket is recorded once per distinct local endpoint: into an LRU map keyed
// by protocol and endpoints, and as an event on a ring buffer the daemon reads without a
// system call. Accepted connections inherit the listener's owner (the storage is cloned).
//
// Refusal: connect() and sendmsg() of a blocked process (by tgid, or by the file it
// executes) fail with EPERM. The daemon's own process is never refused.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "sockets_shared.h"

char LICENSE[] SEC("license") = "GPL";

#define ETH_P_IP 0x0800
#define ETH_P_IPV6 0x86DD
#define IPPROTO_TCP_ 6
#define IPPROTO_UDP_ 17
#define AF_INET_ 2
#define AF_INET6_ 10

// Set by the daemon before loading.
const volatile __u64 netns_cookie = 0;  // only sockets of this network namespace
const volatile __u32 self_tgid = 0;      // never refused
const volatile __u32 skip_ifindex = 0;   // loopback, unless it is the watched interface

// Set by the daemon while running.
__u32 refusals_active = 0;  // any refusal entry exists
__u32 exec_watch = 0;       // report executions (digest blocks exist)

struct sock_state {
    struct tarvo_owner owner;
    struct tarvo_sock_key key;  // the last endpoint recorded
    __u32 laddr_fold;           // a fold of its local address
    __u8 recorded;              // key holds an endpoint
    __u8 full;                  // ... and it is the socket's one connection
    __u8 pad[2];
};

struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);
    __type(key, int);
    __type(value, struct sock_state);
} sock_states SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, TARVO_SOCKET_ENTRIES);
    __type(key, struct tarvo_sock_key);
    __type(value, struct tarvo_owner);
} sockets SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, TARVO_RING_BYTES);
} socket_events SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 64 * 1024);
} exec_events SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, TARVO_REFUSED_ENTRIES);
    __type(key, __u32);
    __type(value, struct tarvo_refused_pid);
} refused_tgids SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, TARVO_REFUSED_ENTRIES);
    __type(key, struct tarvo_file_key);
    __type(value, __u8);
} refused_files SEC(".maps");

// [0] socket events lost, [1] exec events lost, [2] refusals
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 3);
    __type(key, __u32);
    __type(value, __u64);
} counters SEC(".maps");

static __always_inline void count(__u32 index) {
    __u64* v = bpf_map_lookup_elem(&counters, &index);
    if (v) *v += 1;
}

SEC("cgroup/sock_create")
int tarvo_sock_create(struct bpf_sock* sk) {
    if (bpf_get_netns_cookie(sk) != netns_cookie) return 1;
    if (sk->protocol != IPPROTO_TCP_ && sk->protocol != IPPROTO_UDP_) return 1;
    struct sock_state* st = bpf_sk_storage_get(&sock_states, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!st) return 1;
    struct task_struct* task = bpf_get_current_task_btf();
    st->owner.tgid = bpf_get_current_pid_tgid() >> 32;
    st->owner.start_ns = BPF_CORE_READ(task, group_leader, start_time);
    bpf_get_current_comm(st->owner.comm, sizeof st->owner.comm);
    return 1;
}

SEC("cgroup/sock_release")
int tarvo_sock_release(struct bpf_sock* sk) {
    struct sock_state* st = bpf_sk_storage_get(&sock_states, sk, 0, 0);
    if (!st || !st->recorded) return 1;
    struct tarvo_sock_event* ev = bpf_ringbuf_reserve(&socket_events, sizeof *ev, 0);
    if (!ev) {
        count(0);
        return 1;
    }
    ev->kind = TARVO_EVENT_CLOSE;
    ev->pad = 0;
    ev->key = st->key;
    ev->owner = st->owner;
    bpf_ringbuf_submit(ev, 0);
    return 1;
}

// Local and remote endpoint of a packet of `sk`, from its headers; false when it is not
// TCP or UDP over IPv4 or IPv6 without extension headers.
static __always_inline int read_endpoints(struct __sk_buff* skb, int egress, struct tarvo_sock_key* key) {
    __u8 proto = 0;
    __u32 l4 = 0;
    if (skb->protocol == bpf_htons(ETH_P_IP)) {
        struct iphdr ip;
        if (bpf_skb_load_bytes(skb, 0, &ip, sizeof ip)) return 0;
        if (ip.frag_off & bpf_htons(0x1FFF)) return 0;  // not the first fragment
        proto = ip.protocol;
        l4 = (__u32)ip.ihl * 4;
        key->family = 4;
        __builtin_memcpy(egress ? key->laddr : key->raddr, &ip.saddr, 4);
        __builtin_memcpy(egress ? key->raddr : key->laddr, &ip.daddr, 4);
    } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
        struct ipv6hdr ip6;
        if (bpf_skb_load_bytes(skb, 0, &ip6, sizeof ip6)) return 0;
        proto = ip6.nexthdr;
        l4 = sizeof ip6;
        key->family = 6;
        __builtin_memcpy(egress ? key->laddr : key->raddr, &ip6.saddr, 16);
        __builtin_memcpy(egress ? key->raddr : key->laddr, &ip6.daddr, 16);
    } else {
        return 0;
    }
    if (proto != IPPROTO_TCP_ && proto != IPPROTO_UDP_) return 0;
    __be16 ports[2];
    if (bpf_skb_load_bytes(skb, l4, ports, sizeof ports)) return 0;
    key->proto = proto;
    key->lport = bpf_ntohs(egress ? ports[0] : ports[1]);
    key->rport = bpf_ntohs(egress ? ports[1] : ports[0]);
    return 1;
}

static __always_inline __u32 fold(const __u8* a) {
    __u32 w[4];
    __builtin_memcpy(w, a, 16);
    return w[0] ^ w[1] ^ w[2] ^ w[3];
}

static __always_inline int record(struct __sk_buff* skb, int egress) {
    if (skb->ifindex == skip_ifindex && skip_ifindex != 0) return 1;
    struct bpf_sock* sk = skb->sk;
    if (!sk) return 1;
    sk = bpf_sk_fullsock(sk);
    if (!sk) return 1;
    struct sock_state* st = bpf_sk_storage_get(&sock_states, sk, 0, 0);
    if (!st || st->full) return 1;

    struct tarvo_sock_key key;
    __builtin_memset(&key, 0, sizeof key);
    if (!read_endpoints(skb, egress, &key)) return 1;
    // A connected socket is one connection for good; a listener or an unconnected UDP
    // socket is known by its local endpoint alone, recorded again only when that changes.
    const int connected = sk->dst_port != 0 && sk->state != BPF_TCP_LISTEN;
    const __u32 laddr = fold(key.laddr);
    if (!connected) {
        if (st->recorded && st->key.lport == key.lport && st->laddr_fold == laddr) return 1;
        __builtin_memset(key.raddr, 0, sizeof key.raddr);
        key.rport = 0;
    }
    st->full = connected;
    st->recorded = 1;
    st->key = key;
    st->laddr_fold = laddr;

    bpf_map_update_elem(&sockets, &key, &st->owner, BPF_ANY);
    struct tarvo_sock_event* ev = bpf_ringbuf_reserve(&socket_events, sizeof *ev, 0);
    if (!ev) {
        count(0);
        return 1;
    }
    ev->kind = TARVO_EVENT_OPEN;
    ev->pad = 0;
    ev->key = key;
    ev->owner = st->owner;
    bpf_ringbuf_submit(ev, 0);
    return 1;
}

SEC("cgroup_skb/egress")
int tarvo_egress(struct __sk_buff* skb) { return record(skb, 1); }

SEC("cgroup_skb/ingress")
int tarvo_ingress(struct __sk_buff* skb) { return record(skb, 0); }

// 1: let the call go on; 0: refuse it (EPERM).
static __always_inline int decide(void) {
    if (!refusals_active) return 1;
    const __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    if (tgid == self_tgid) return 1;
    struct task_struct* task = bpf_get_current_task_btf();
    struct tarvo_refused_pid* pid = bpf_map_lookup_elem(&refused_tgids, &tgid);
    if (pid && (pid->until_ns == 0 || bpf_ktime_get_ns() < pid->until_ns)) {
        // Another process under a reused PID is not the one blocked.
        const __u64 started = BPF_CORE_READ(task, group_leader, start_boottime);
        if (pid->start_ns == 0 || (started >= pid->start_ns && started < pid->start_ns + pid->start_slack_ns)) {
            count(2);
            return 0;
        }
    }
    struct file* exe = BPF_CORE_READ(task, mm, exe_file);
    if (!exe) return 1;
    struct tarvo_file_key file;
    __builtin_memset(&file, 0, sizeof file);
    file.inode = BPF_CORE_READ(exe, f_inode, i_ino);
    file.device = BPF_CORE_READ(exe, f_inode, i_sb, s_dev);
    if (bpf_map_lookup_elem(&refused_files, &file)) {
        count(2);
        return 0;
    }
    return 1;
}

SEC("cgroup/connect4")
int tarvo_connect4(struct bpf_sock_addr* ctx) { return decide(); }

SEC("cgroup/connect6")
int tarvo_connect6(struct bpf_sock_addr* ctx) { return decide(); }

SEC("cgroup/sendmsg4")
int tarvo_sendmsg4(struct bpf_sock_addr* ctx) { return decide(); }

SEC("cgroup/sendmsg6")
int tarvo_sendmsg6(struct bpf_sock_addr* ctx) { return decide(); }

// A program started: the daemon checks its file against the digest blocks.
SEC("raw_tp/sched_process_exec")
int tarvo_exec(struct bpf_raw_tracepoint_args* ctx) {
    if (!exec_watch) return 0;
    struct task_struct* task = (struct task_struct*)ctx->args[0];
    struct tarvo_exec_event* ev = bpf_ringbuf_reserve(&exec_events, sizeof *ev, 0);
    if (!ev) {
        count(1);
        return 0;
    }
    ev->tgid = BPF_CORE_READ(task, tgid);
    ev->file.inode = BPF_CORE_READ(task, mm, exe_file, f_inode, i_ino);
    ev->file.device = BPF_CORE_READ(task, mm, exe_file, f_inode, i_sb, s_dev);
    bpf_ringbuf_submit(ev, 0);
    return 0;
}

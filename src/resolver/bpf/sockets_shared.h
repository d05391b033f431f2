/* Records shared by the kernel programs and the daemon. */
#ifndef TARVO_SOCKETS_SHARED_H
#define TARVO_SOCKETS_SHARED_H

#define TARVO_SOCKET_ENTRIES 262144
#define TARVO_RING_BYTES (256 * 1024)
#define TARVO_REFUSED_ENTRIES 65536

#define TARVO_EVENT_OPEN 1
#define TARVO_EVENT_CLOSE 2

/* A socket by protocol and endpoints; the remote is zero for a listener or an unconnected
 * UDP socket. Ports in host order; addresses in network order, IPv4 in the first four. */
struct tarvo_sock_key {
    __u8 proto;
    __u8 family; /* 4 or 6 */
    __u16 lport;
    __u16 rport;
    __u16 pad;
    __u8 laddr[16];
    __u8 raddr[16];
};

/* The process that created a socket. start_ns: its start, in ns of the boot clock. */
struct tarvo_owner {
    __u32 tgid;
    __u32 pad;
    __u64 start_ns;
    char comm[16];
};

struct tarvo_sock_event {
    struct tarvo_sock_key key;
    struct tarvo_owner owner;
    __u32 kind;
    __u32 pad;
};

/* A file as the kernel names it: its superblock's device (major << 20 | minor) and inode. */
struct tarvo_file_key {
    __u64 device;
    __u64 inode;
};

/* A refused process: until (monotonic ns, 0 for good), and its start on the boot clock as
 * /proc gives it, to a clock tick (start_ns 0: not checked). */
struct tarvo_refused_pid {
    __u64 until_ns;
    __u64 start_ns;
    __u64 start_slack_ns;
};

struct tarvo_exec_event {
    __u32 tgid;
    __u32 pad;
    struct tarvo_file_key file;
};

#endif

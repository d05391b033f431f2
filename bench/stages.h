#pragma once

// Pieces the benchmarks share to switch on the stages of the daemon's path: the process
// blocks of a daemon that blocks programs, and a TCP client of the export socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "blocker/process.h"
#include "util/unique_fd.h"

namespace tarvo::bench {

// One executable and one hash block that no benchmark process matches: every attributed
// packet then goes through the identity check.
inline void add_unmatched_process_blocks(blocker::ProcessBlocker& blocker) {
    (void)blocker.block_executable("/usr/bin/nc", "bench");
    (void)blocker.block_hash(*blocker::parse_digest(std::string(64, 'a')), "bench");
}

// Connects to the export socket on 127.0.0.1:`port` and counts the lines received until
// the connection ends; `connected` is set once the connection stands.
inline void read_export_lines(std::uint16_t port, std::atomic<std::uint64_t>& lines,
                              std::atomic<bool>& connected) {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
    connected = true;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') lines.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

}  // namespace tarvo::bench

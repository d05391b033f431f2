#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/ip.h"

namespace tarvo::bench {

// A synthetic /proc in a temporary directory (under /dev/shm when there is one): the given
// local sockets in the four tables, held `per_process` each by consecutive processes
// ("worker-N", PIDs from 1000) that also hold a few descriptors of other kinds and all run
// one small executable file.
class SyntheticProc {
public:
    struct Socket {
        std::uint8_t klass = 6;  // 6 TCP, 17 UDP
        IpAddr address;
        std::uint16_t port = 0;
    };

    SyntheticProc(const std::vector<Socket>& sockets, std::uint32_t per_process) {
        // In memory where there is a tmpfs: on a disk, writing the tree and removing it
        // again takes tens of milliseconds, hundreds when the disk is busy.
        std::error_code ec;
        const bool shm = std::filesystem::is_directory("/dev/shm", ec);
        std::string templ = shm ? "/dev/shm/tarvo-bench-proc-XXXXXX" : "/tmp/tarvo-bench-proc-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = templ;
        std::filesystem::create_directories(root_ / "net");
        const char* names[] = {"tcp", "tcp6", "udp", "udp6"};
        std::string tables[4];
        for (auto& t : tables) t = "  sl  local_address rem_address   st ... inode\n";
        for (std::uint32_t i = 0; i < sockets.size(); ++i) {
            const Socket& s = sockets[i];
            const std::uint32_t which = (s.klass == 17 ? 2U : 0U) + (s.address.is_v6() ? 1U : 0U);
            std::string local;
            for (std::size_t w = 0; w < s.address.byte_size() / 4; ++w) {
                std::uint32_t word = 0;  // the kernel prints host-order words
                std::memcpy(&word, s.address.bytes().data() + w * 4, 4);
                local += fmt::format("{:08X}", word);
            }
            tables[which] += fmt::format(
                "{:4}: {}:{:04X} 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0  0 "
                "{} 1 0000000000000000 100 0 0 10 0\n",
                i, local, s.port, inode(i));
        }
        for (int t = 0; t < 4; ++t) std::ofstream(root_ / "net" / names[t]) << tables[t];
        std::ofstream(root_ / "worker") << "worker program";
        const auto count = static_cast<std::uint32_t>(sockets.size());
        const std::uint32_t processes = (count + per_process - 1) / per_process;
        for (std::uint32_t p = 0; p < processes; ++p) {
            const auto dir = root_ / std::to_string(1000 + p);
            std::filesystem::create_directories(dir / "fd");
            std::filesystem::create_symlink(root_ / "worker", dir / "exe");
            std::ofstream(dir / "stat")
                << fmt::format("{} (worker-{}) S 1 0 0 0 -1\n", 1000 + p, p);
            int fd = 0;
            const auto link = [&](const std::string& target) {
                std::filesystem::create_symlink(target, dir / "fd" / std::to_string(fd++));
            };
            link("/dev/null");
            link(fmt::format("pipe:[{}]", 900000 + p));
            link("anon_inode:[eventfd]");
            for (std::uint32_t s = p * per_process; s < (p + 1) * per_process && s < count; ++s) {
                link(fmt::format("socket:[{}]", inode(s)));
            }
        }
    }
    // `sockets` sockets spread over the four tables: socket i at address(i), port(i).
    SyntheticProc(std::uint32_t sockets, std::uint32_t per_process)
        : SyntheticProc(indexed(sockets), per_process) {}
    ~SyntheticProc() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    SyntheticProc(const SyntheticProc&) = delete;
    SyntheticProc& operator=(const SyntheticProc&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // Socket i: 10.0.0.0 + i in the IPv4 tables, 2001:db8::i in the IPv6 ones.
    static IpAddr address(std::uint32_t i) {
        if (i % 2 == 0) return IpAddr::v4(0x0A000000U + i);
        std::uint8_t b[16] = {0x20, 0x01, 0x0D, 0xB8};
        b[12] = static_cast<std::uint8_t>(i >> 24U);
        b[13] = static_cast<std::uint8_t>(i >> 16U);
        b[14] = static_cast<std::uint8_t>(i >> 8U);
        b[15] = static_cast<std::uint8_t>(i);
        return IpAddr::v6_bytes(b);
    }
    static std::uint16_t port(std::uint32_t i) {
        return static_cast<std::uint16_t>(20000 + i % 40000);
    }
    static std::uint8_t klass(std::uint32_t i) { return i % 4 < 2 ? 6 : 17; }
    static std::uint64_t inode(std::uint32_t i) { return 100000 + i; }

private:
    static std::vector<Socket> indexed(std::uint32_t n) {
        std::vector<Socket> out;
        for (std::uint32_t i = 0; i < n; ++i) out.push_back({klass(i), address(i), port(i)});
        return out;
    }
    std::filesystem::path root_;
};

}  // namespace tarvo::bench

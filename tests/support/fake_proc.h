#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarvo::test {

// A /proc tree in a temporary directory: socket tables and processes with fd links.
class FakeProc {
public:
    const std::filesystem::path& root() const { return dir_.path(); }

    // `lines` as the kernel lists them, after the header line.
    void table(const std::string& name, const std::string& lines) {
        test::write_file(dir_ / ("net/" + name),
                         "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                         "retrnsmt   uid  timeout inode\n" +
                             lines);
    }
    // A process with the given fd link targets; no stat file when `stat_name` is empty.
    void process(std::uint32_t pid, const std::string& stat_name,
                 const std::vector<std::string>& links) {
        const auto dir = dir_ / std::to_string(pid);
        std::filesystem::create_directories(dir / "fd");
        if (!stat_name.empty()) {
            test::write_file(dir / "stat",
                             fmt::format("{} ({}) S 1 {} {} 0 -1\n", pid, stat_name, pid, pid));
        }
        int fd = 0;
        for (const auto& target : links) {
            std::filesystem::create_symlink(target, dir / "fd" / std::to_string(fd++));
        }
    }

private:
    test::TempDir dir_;
};

// One socket line; `local` is the kernel's "ADDR:PORT" hex form.
inline std::string line(const std::string& local, std::uint64_t inode) {
    return fmt::format(
        "   0: {} 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0   "
        "     0 {} 1 0000000000000000 100 0 0 10 0\n",
        local, inode);
}

inline std::string sock(std::uint64_t inode) {
    return fmt::format("socket:[{}]", inode);
}

}  // namespace tarvo::test

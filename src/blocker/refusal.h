#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tarvo::blocker {

// Refuses blocked programs' connect() and sendmsg() in the kernel, in front of the packet
// path's reports and address blocks. Files are named as stat() names them (st_dev, st_ino).
class KernelRefusal {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~KernelRefusal() = default;
    // `start_ticks`: the process's start time from its stat file; a later process under
    // the same PID is not refused. `until`: none for good.
    virtual void refuse_pid(std::uint32_t pid, std::optional<std::uint64_t> start_ticks,
                            std::optional<TimePoint> until) = 0;
    virtual void allow_pid(std::uint32_t pid) = 0;
    virtual void refuse_file(std::uint64_t device, std::uint64_t inode) = 0;
    virtual void allow_file(std::uint64_t device, std::uint64_t inode) = 0;
    // While watched, each program start reaches `handler` with its PID (on a thread of the
    // implementation's own).
    virtual void watch_exec(std::function<void(std::uint32_t pid)> handler) = 0;
    virtual void unwatch_exec() = 0;
};

}  // namespace tarvo::blocker

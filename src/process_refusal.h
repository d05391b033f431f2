/*
 * Adapts blocker::KernelRefusal onto a shared KernelSockets, which holds the kernel maps and the
 * exec-watching thread; every override forwards exactly one call. Holding a shared pointer keeps
 * that KernelSockets alive for as long as this object exists.
 */
#pragma once

#include <memory>

#include "blocker/refusal.h"
#include "resolver/kernel_sockets.h"

namespace tarvo {

// The process blocker's kernel refusal, carried out by the socket programs.
class ProcessRefusal final : public blocker::KernelRefusal {
public:
    explicit ProcessRefusal(std::shared_ptr<resolver::KernelSockets> kernel) : kernel_(std::move(kernel)) {}
    void refuse_pid(std::uint32_t pid, std::optional<std::uint64_t> start_ticks,
                    std::optional<TimePoint> until) override;
    void allow_pid(std::uint32_t pid) override;
    void refuse_file(std::uint64_t device, std::uint64_t inode) override;
    void allow_file(std::uint64_t device, std::uint64_t inode) override;
    void watch_exec(std::function<void(std::uint32_t pid)> handler) override;
    void unwatch_exec() override;

private:
    std::shared_ptr<resolver::KernelSockets> kernel_;
};

}  // namespace tarvo

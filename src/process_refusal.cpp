/*
 * Forwards each call of the process blocker's refusal interface to KernelSockets. Files arrive as
 * a stat device number plus inode and go through kernel_device, because the kernel programs key
 * refused files by the kernel's own device encoding.
 */
#include "process_refusal.h"

namespace tarvo {

void ProcessRefusal::refuse_pid(std::uint32_t pid, std::optional<std::uint64_t> start_ticks,
                                std::optional<TimePoint> until) {
    kernel_->refuse_pid(pid, start_ticks, until);
}

void ProcessRefusal::allow_pid(std::uint32_t pid) { kernel_->allow_pid(pid); }

void ProcessRefusal::refuse_file(std::uint64_t device, std::uint64_t inode) {
    kernel_->refuse_file(resolver::KernelFile{resolver::KernelSockets::kernel_device(device), inode});
}

void ProcessRefusal::allow_file(std::uint64_t device, std::uint64_t inode) {
    kernel_->allow_file(resolver::KernelFile{resolver::KernelSockets::kernel_device(device), inode});
}

void ProcessRefusal::watch_exec(std::function<void(std::uint32_t pid)> handler) {
    // The kernel handler's file argument is dropped; the blocker's handler receives only the pid.
    kernel_->watch_exec([h = std::move(handler)](std::uint32_t pid, resolver::KernelFile) { h(pid); });
}

void ProcessRefusal::unwatch_exec() { kernel_->unwatch_exec(); }

}  // namespace tarvo

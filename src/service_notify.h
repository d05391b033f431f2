#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/net.h"

namespace tarvo {

// Tells the service manager (through the socket named by NOTIFY_SOCKET) that the daemon is
// ready, that it is stopping, and, while the packet loop makes progress, that it is alive.
// Without NOTIFY_SOCKET nothing is sent and nothing waits. One instance, owned by the main
// task; ready() and stopping() run there, the watchdog task on the async workers.
class ServiceNotifier {
public:
    // Delivers one state text ("READY=1", ...) to the manager.
    using Sender = std::function<void(std::string_view)>;

    // `notify_socket` and `watchdog_usec`, `watchdog_pid` are the environment's values;
    // pings are asked for only when WATCHDOG_USEC is a positive number and WATCHDOG_PID,
    // when given, is this process.
    static std::shared_ptr<ServiceNotifier> from_environment(
        const std::optional<std::string>& notify_socket,
        const std::optional<std::string>& watchdog_usec,
        const std::optional<std::string>& watchdog_pid);

    // The watchdog interval the environment asks for, or none.
    static std::optional<std::chrono::microseconds> watchdog_interval(
        const std::optional<std::string>& usec, const std::optional<std::string>& pid, pid_t self);

    // A null `send` sends nothing.
    ServiceNotifier(Sender send, std::optional<std::chrono::microseconds> watchdog);

    // Capture runs and the daemon takes commands and signals. Lines logged before are
    // written out first, so the manager never reports a start the log has not shown.
    void ready(std::string_view status);
    // Shutdown has begun; no watchdog ping follows.
    void stopping();

    // Pings every half watchdog interval, but only when `progress` has moved since the
    // previous tick: a stuck packet loop stops the pings and the manager restarts the
    // daemon. Ends at once without a watchdog, and when `run_flag` is cleared.
    static net::awaitable<void> run_watchdog(
        std::shared_ptr<ServiceNotifier> self,
        std::shared_ptr<const std::atomic<std::uint64_t>> progress,
        std::shared_ptr<const std::atomic<bool>> run_flag);

    // Watchdog ticks so far, and those that found no progress and sent nothing.
    std::uint64_t ticks() const { return ticks_.load(); }
    std::uint64_t withheld() const { return withheld_.load(); }

private:
    void send(std::string_view state);

    Sender send_;
    std::optional<std::chrono::microseconds> watchdog_;
    std::mutex mutex_;       // orders sends, so no ping follows STOPPING=1
    bool stopping_ = false;  // guarded by mutex_
    std::atomic<std::uint64_t> ticks_{0};
    std::atomic<std::uint64_t> withheld_{0};
};

using ServiceNotifierPtr = std::shared_ptr<ServiceNotifier>;

}  // namespace tarvo

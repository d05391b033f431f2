/*
 * Talks to the service manager through sd_notify. from_environment builds a notifier whose sender
 * calls sd_notify, or one with a null sender when NOTIFY_SOCKET is absent or empty, so that ready,
 * stopping and run_watchdog return at once. Every send passes through one mutex-guarded method
 * that drops everything after STOPPING=1. The watchdog coroutine wakes every half interval and
 * pings only when the shared progress counter has changed since the last tick, counting ticks and
 * withheld pings.
 */
#include "service_notify.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <charconv>
#include <system_error>
#include <utility>

#include "logger/logger.h"

namespace tarvo {
namespace {

constexpr std::string_view kTarget = "tarvo::service";

template <typename T>
std::optional<T> parse_number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    T value{};
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::chrono::microseconds> ServiceNotifier::watchdog_interval(
    const std::optional<std::string>& usec, const std::optional<std::string>& pid, pid_t self) {
    // For example, WATCHDOG_USEC=30000000 gives a 30 s interval, while a zero or unparsable value
    // gives none.
    const auto interval = parse_number<std::uint64_t>(usec);
    // Limited to what a microseconds count holds; no manager asks for centuries.
    if (!interval || *interval == 0 || *interval > (std::uint64_t{1} << 62U)) return std::nullopt;
    // The variables are inherited by children the manager did not start: they are meant
    // for the process WATCHDOG_PID names.
    if (pid && parse_number<pid_t>(pid) != self) return std::nullopt;
    // The cap above keeps the value within the signed microseconds count, so this cast keeps it
    // exact.
    return std::chrono::microseconds(static_cast<std::int64_t>(*interval));
}

std::shared_ptr<ServiceNotifier> ServiceNotifier::from_environment(
    const std::optional<std::string>& notify_socket,
    const std::optional<std::string>& watchdog_usec,
    const std::optional<std::string>& watchdog_pid) {
    // An empty NOTIFY_SOCKET counts as absent: no sender and no watchdog interval.
    if (!notify_socket || notify_socket->empty()) {
        return std::make_shared<ServiceNotifier>(nullptr, std::nullopt);
    }
    // sd_notify finds the socket through NOTIFY_SOCKET itself.
    Sender send = [](std::string_view state) {
        const std::string text(state);
        const int rc = ::sd_notify(0, text.c_str());
        // A negative return is a negated errno, turned back into a message for the warning. Zero
        // or positive results are not logged.
        if (rc < 0) {
            logger::warn(kTarget, "Service manager notification failed",
                         {{"state", text},
                          {"error", std::error_code(-rc, std::generic_category()).message()}});
        }
    };
    return std::make_shared<ServiceNotifier>(
        std::move(send), watchdog_interval(watchdog_usec, watchdog_pid, ::getpid()));
}

ServiceNotifier::ServiceNotifier(Sender send, std::optional<std::chrono::microseconds> watchdog)
    : send_(std::move(send)), watchdog_(watchdog) {}

void ServiceNotifier::send(std::string_view state) {
    const std::lock_guard lock(mutex_);
    // The flag is set before the STOPPING=1 text goes out, within the same lock. A watchdog ping
    // racing with shutdown then either goes before it or is dropped here.
    if (stopping_) return;
    if (state.starts_with("STOPPING=1")) stopping_ = true;
    send_(state);
}

void ServiceNotifier::ready(std::string_view status) {
    if (!send_) return;
    logger::flush();
    send(fmt::format("READY=1\nSTATUS={}", status));
    logger::debug(
        kTarget, "Service manager told ready",
        {{"watchdog_usec", watchdog_ ? static_cast<std::int64_t>(watchdog_->count()) : 0}});
}

void ServiceNotifier::stopping() {
    if (!send_) return;
    logger::flush();
    send("STOPPING=1\nSTATUS=Shutting down");
}

net::awaitable<void> ServiceNotifier::run_watchdog(
    std::shared_ptr<ServiceNotifier> self,
    std::shared_ptr<const std::atomic<std::uint64_t>> progress,
    std::shared_ptr<const std::atomic<bool>> run_flag) {
    // Without a sender or an interval there is nothing to ping, and the coroutine ends at once.
    if (!self->send_ || !self->watchdog_) co_return;
    net::steady_timer tick(co_await net::this_coro::executor);
    // Half the interval: with 30000000 µs the timer fires every 15 s, giving two chances per
    // deadline.
    const auto period = *self->watchdog_ / 2;
    std::uint64_t last = progress->load(std::memory_order_relaxed);
    bool warned = false;
    for (;;) {
        tick.expires_after(period);
        boost::system::error_code ec;
        co_await tick.async_wait(net::redirect_error(net::use_awaitable, ec));
        // A cancelled timer (a set error code) or a cleared run flag ends the loop, so no further
        // ping is sent.
        if (ec || !run_flag->load()) co_return;
        const std::uint64_t now = progress->load(std::memory_order_relaxed);
        const bool moved = now != last;
        last = now;
        if (moved) {
            // Progress resets the warning, so a later stall logs again.
            warned = false;
            self->send("WATCHDOG=1");
            self->ticks_.fetch_add(1);
            continue;
        }
        self->withheld_.fetch_add(1);
        self->ticks_.fetch_add(1);
        // Only the first tick of a stall warns; the later ones are only counted in withheld_ and
        // ticks_.
        if (!warned) {
            warned = true;
            logger::warn(kTarget, "Packet loop made no progress; watchdog ping withheld");
        }
    }
}

}  // namespace tarvo

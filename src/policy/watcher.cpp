/*
 * Watches the rules file's directory with inotify on a dedicated thread and reloads the policy
 * engine once writes settle. The thread polls the inotify descriptor and a stop eventfd; a
 * matching event raises a ReloadSignal, which sets a pending flag under a mutex and cancels the
 * reload task's timer by posting to the strand. reload_task, a coroutine on that strand, waits for
 * a signal, restarts its debounce wait on every further signal and calls load_rules after a full
 * quiet interval. stop writes the eventfd, joins the thread and then closes the signal so the task
 * exits.
 */
#include "policy/watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "logger/logger.h"
#include "policy/rules_file.h"
#include "runtime/task.h"
#include "util/strings.h"

namespace tarvo::policy {

namespace {
constexpr std::string_view kTarget = "tarvo::policy::watcher";
}  // namespace

// At most one pending reload signal between the watcher thread and the reload task.
// The task runs on `strand`, and every wake-up of its timer is posted there too, so the
// "check, then wait" of the task never misses a signal.
class ReloadSignal : public std::enable_shared_from_this<ReloadSignal> {
public:
    // timer_ is built on strand_, so its completions run there.
    explicit ReloadSignal(net::any_io_executor executor)
        : strand_(net::make_strand(executor)), timer_(strand_) {}

    // From any thread. false when a signal was already pending (this one is dropped).
    bool raise() {
        {
            std::lock_guard lock(mutex_);
            // While pending_ is true, further raises are dropped, so a burst of events leaves one
            // pending signal until take clears it.
            if (closed_ || pending_) return false;
            pending_ = true;
        }
        wake();
        return true;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        // The wake ends any wait so the task sees closed_ promptly.
        wake();
    }
    bool take() {
        std::lock_guard lock(mutex_);
        return std::exchange(pending_, false);
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    net::strand<net::any_io_executor>& strand() { return strand_; }
    net::steady_timer& timer() { return timer_; }

private:
    void wake() {
        // raise is called from the watcher thread, so the cancel is posted to the strand that owns
        // the timer; the captured shared_ptr keeps the signal alive until the handler runs, which
        // requires the signal to be owned by a shared_ptr.
        net::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
    }

    net::strand<net::any_io_executor> strand_;
    net::steady_timer timer_;  // used on strand_ only
    std::mutex mutex_;
    bool pending_ = false;  // guarded by mutex_
    bool closed_ = false;   // guarded by mutex_
};

namespace {

// Waits on the signal's timer until `deadline`; true when it ran to the deadline.
net::awaitable<bool> wait_until(ReloadSignal& s, net::steady_timer::time_point deadline) {
    s.timer().expires_at(deadline);
    boost::system::error_code ec;
    co_await s.timer().async_wait(net::redirect_error(net::use_awaitable, ec));
    // ec is set when a wake cancelled the wait, so false means woken and true means the deadline
    // was reached.
    co_return !ec;
}

net::awaitable<void> reload_task(std::shared_ptr<ReloadSignal> s, std::filesystem::path path,
                                 PolicyEnginePtr engine, std::chrono::milliseconds debounce) {
    const auto closed = [&] {
        logger::info(kTarget, "Policy watcher channel closed — hot-reload task exiting");
    };
    for (;;) {
        // take and the following wait run on the strand, so a wake posted after take is queued
        // behind the coroutine and cancels the wait it then starts.
        while (!s->take()) {
            if (s->closed()) co_return closed();
            co_await wait_until(*s, net::steady_timer::time_point::max());
        }
        logger::info(kTarget, "Detected change in rules.yaml — reloading policy rules",
                     {{"path", path.string()}});
        for (;;) {
            // With a 500 ms debounce and writes at 0 and 300 ms, the second raise ends this wait
            // early, take succeeds and a new 500 ms wait starts, so the load runs about 800 ms
            // after the first write.
            const bool elapsed = co_await wait_until(*s, std::chrono::steady_clock::now() + debounce);
            if (s->closed()) co_return closed();
            if (s->take()) {
                logger::debug(kTarget, "Debounce reset — another write event received");
                continue;
            }
            // Neither elapsed nor pending: the wake belonged to a signal already taken.
            if (elapsed) break;
            // A wake-up whose signal was already taken: wait a full interval again.
        }
        logger::info("tarvo::policy::reloader", fmt::format("Reloading policies from {}", path.string()));
        // Runs on the strand; a raise during the load sets pending_, and the outer loop then
        // starts another reload.
        auto loaded = load_rules(path, *engine);
        engine->count_reload(loaded.has_value());
        if (loaded) {
            logger::info(kTarget, "Policy rules reloaded successfully", {{"path", path.string()}});
        } else {
            logger::warn(kTarget, "Policy reload failed — previous rule set remains active",
                         {{"path", path.string()}, {"error", loaded.error()}});
        }
    }
}

// Creation bits are tested first, then removal, then modification, so a mask with several bits
// reports the first kind found; any other event gives null and is ignored.
const char* event_kind(std::uint32_t mask) {
    if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) return "create";
    if ((mask & (IN_DELETE | IN_MOVED_FROM)) != 0) return "remove";
    if ((mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) return "modify";
    return nullptr;
}

}  // namespace

Expected<std::unique_ptr<PolicyWatcher>, std::string> PolicyWatcher::start(
    std::filesystem::path rules_path, PolicyEnginePtr engine, net::any_io_executor executor,
    std::chrono::milliseconds debounce) {
    const auto dir = rules_path.parent_path();
    // A bare "rules.yaml" has an empty parent and "/" is its own root; the directory is what gets
    // watched, so both are refused.
    if (dir.empty() || rules_path == rules_path.root_path()) {
        return Unexpected(std::string("rules.yaml path has no parent directory"));
    }
    // UniqueFd closes both descriptors on every early return.
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    UniqueFd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!inotify || !stop) return Unexpected(std::string("Failed to create file-system watcher"));
    // Watching the directory rather than the file also catches a file replaced by rename or
    // created later.
    const int watch = ::inotify_add_watch(inotify.get(), dir.c_str(),
                                          IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                              IN_MOVED_TO | IN_MOVED_FROM);
    if (watch < 0) {
        return Unexpected(fmt::format("Failed to register filesystem watch on {}", dir.string()));
    }
    std::error_code ec;
    // The error_code overload means an error checking the path counts as missing and only warns.
    if (!std::filesystem::exists(rules_path, ec)) {
        logger::warn(kTarget,
                     "rules.yaml does not exist yet — watcher registered but no events will fire "
                     "until the file is created",
                     {{"path", rules_path.string()}});
    }
    auto signal = std::make_shared<ReloadSignal>(executor);
    // The task is spawned before the thread exists, so it is already waiting when the first signal
    // can arrive.
    runtime::spawn(signal->strand(), {kTarget, "rules reload"},
                   reload_task(signal, rules_path, std::move(engine), debounce));
    std::unique_ptr<PolicyWatcher> watcher(
        new PolicyWatcher(std::move(inotify), watch, std::move(stop), signal));
    // The thread holds a raw pointer; the destructor's stop joins it before the watcher is freed.
    watcher->thread_ = std::thread([w = watcher.get(), rules_path] { w->run(rules_path); });
    logger::info(kTarget, "Policy hot-reload watcher active",
                 {{"path", rules_path.string()}, {"watch_dir", dir.string()},
                  {"debounce_ms", static_cast<std::uint64_t>(debounce.count())}});
    return watcher;
}

PolicyWatcher::~PolicyWatcher() { stop(); }

void PolicyWatcher::stop() {
    // After the join the thread is not joinable, so a second stop, such as the destructor's after
    // an explicit call, does nothing.
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
    // Closed after the join, so the thread raises nothing more; the task exits at its next closed
    // check.
    signal_->close();
    // The kernel frees a watch only after a grace period, and closing the descriptor waits
    // for that (tens of milliseconds, hundreds on a busy machine): removed now, the wait
    // passes in the kernel's own worker while the caller goes on.
    (void)::inotify_rm_watch(inotify_.get(), watch_);
}

void PolicyWatcher::run(std::filesystem::path rules_path) {
    pthread_setname_np(pthread_self(), "tarvo-watcher");
    const std::string file = rules_path.filename().string();
    // The alignment lets the event headers inside the buffer be read through inotify_event
    // pointers.
    alignas(inotify_event) std::array<char, 16384> buf{};
    for (;;) {
        std::array<pollfd, 2> fds = {{{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            logger::error(kTarget, "notify watcher error", {{"error", errno_text(errno)}});
            return;
        }
        // A stop request is checked before reading, so it wins over pending events.
        if ((fds[1].revents & POLLIN) != 0) return;
        const ssize_t n = ::read(inotify_.get(), buf.data(), buf.size());
        // The descriptor is nonblocking; a read that returns nothing or fails goes back to poll.
        if (n <= 0) continue;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
            // The offset is advanced first; len covers the padded name that follows each header.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if ((ev->mask & IN_Q_OVERFLOW) != 0) {
                // Events were lost; one of them may have been ours.
                logger::error(kTarget, "notify watcher error", {{"error", "event queue overflow"}});
                // An overflow raises a reload whatever file the lost events were about.
                signal_->raise();
                continue;
            }
            // IN_IGNORED means inotify removed the watch, so this directory delivers no further
            // events while the thread keeps polling.
            if ((ev->mask & IN_IGNORED) != 0) {
                logger::error(kTarget, "notify watcher error",
                              {{"error", "the watched directory is gone"}});
                continue;
            }
            const char* kind = event_kind(ev->mask);
            // len 0 means an event about the directory itself; a name other than the rules file's
            // base name is another file in the directory.
            if (kind == nullptr || ev->len == 0 || file != ev->name) continue;
            logger::debug(kTarget, "File-system event — signalling reload",
                          {{"kind", kind}, {"path", rules_path.string()}});
            signal_->raise();
        }
    }
}

}  // namespace tarvo::policy

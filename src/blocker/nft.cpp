#include "blocker/nft.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "logger/logger.h"
#include "util/unique_fd.h"

namespace tarvo::blocker {
namespace {

constexpr std::string_view kTarget = "tarvo::blocker::linux";
// nft's complaints are a few lines; anything past this is drained but not kept.
constexpr std::size_t kMaxStderr = 64 * 1024;

std::string os_error(int code) {
    return std::error_code(code, std::system_category()).message();
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Close-on-exec, so a concurrent spawn on another thread never inherits our ends.
Expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Unexpected(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Blocks SIGPIPE on this thread while the script is written, so a child that exits before
// reading everything gives EPIPE instead of ending the daemon. A SIGPIPE raised by our own
// write is taken back before the old mask returns.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    }
    ~SigpipeGuard() {
        if (raised_ && !was_pending_) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    void note_epipe() noexcept { raised_ = true; }

private:
    sigset_t old_{};
    bool was_pending_ = false;
    bool raised_ = false;
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

class SpawnAttr {
public:
    SpawnAttr() { posix_spawnattr_init(&attr_); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
};

std::string describe_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = sigabbrev_np(sig);
        std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev)
                                             : fmt::format("signal: {}", sig);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status: {}", status);
}

// Length of the valid UTF-8 sequence at the start of `s`, or of its longest valid prefix
// (at least 1) negated when the sequence is broken.
int utf8_sequence(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    int need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
        if (b < lo || b > hi) return -i;
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

// Invalid sequences become U+FFFD, one per longest broken prefix.
std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const int n = utf8_sequence(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(n)));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(static_cast<std::size_t>(-n));
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Feeds the script and drains both output pipes in one poll loop, so a child that fills
// one pipe while we wait on another never deadlocks. Returns the write error, if any; the
// pipes are read to their ends whatever happens to the write side.
std::optional<std::string> exchange(std::string_view script, UniqueFd in, UniqueFd out,
                                    UniqueFd err, std::string& err_text) {
    SigpipeGuard sigpipe;
    std::optional<std::string> write_error;
    if (script.empty()) in.reset();
    std::array<char, 4096> buf{};
    while (in || out || err) {
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        const auto watch = [&](const UniqueFd& fd, short events) {
            if (fd) fds[n++] = pollfd{fd.get(), events, 0};
        };
        watch(in, POLLOUT);
        watch(out, POLLIN);
        watch(err, POLLIN);
        if (::poll(fds.data(), n, -1) < 0) {
            if (errno == EINTR) continue;
            // Not expected with valid descriptors; close ours so the child sees EOF/EPIPE and
            // ends, and let the caller reap it.
            if (!write_error && in) write_error = os_error(errno);
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (in && fds[i].fd == in.get()) {
                const ssize_t w = ::write(in.get(), script.data(), script.size());
                if (w > 0) {
                    script.remove_prefix(static_cast<std::size_t>(w));
                    if (script.empty()) in.reset();
                } else if (w == 0) {
                    write_error = "failed to write whole buffer";
                    in.reset();
                } else if (errno != EINTR && errno != EAGAIN) {
                    if (errno == EPIPE) sigpipe.note_epipe();
                    write_error = os_error(errno);
                    in.reset();
                }
                continue;
            }
            UniqueFd& fd = (out && fds[i].fd == out.get()) ? out : err;
            const ssize_t r = ::read(fd.get(), buf.data(), buf.size());
            if (r > 0) {
                if (&fd == &err && err_text.size() < kMaxStderr) {
                    err_text.append(buf.data(), std::min(static_cast<std::size_t>(r),
                                                         kMaxStderr - err_text.size()));
                }
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        }
    }
    return write_error;
}

}  // namespace

Expected<Ok, BlockError> run_nft_script(std::string_view script) {
    auto in = make_pipe();
    auto out = make_pipe();
    auto err = make_pipe();
    for (const auto* p : {&in, &out, &err}) {
        if (!*p)
            return Unexpected(
                BlockError::nftables(fmt::format("nft spawn failed: {}", os_error(p->error()))));
    }

    SpawnActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), in->read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);
    // The calling thread may block signals (SIGPIPE among them) or the daemon may ignore
    // some; nft starts with neither.
    SpawnAttr attr;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(attr.get(), &none);
    posix_spawnattr_setsigdefault(attr.get(), &defaults);
    posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::array<char*, 4> argv{const_cast<char*>("nft"), const_cast<char*>("-f"),  // NOLINT
                              const_cast<char*>("-"), nullptr};                   // NOLINT
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "nft", actions.get(), attr.get(), argv.data(), environ);
    if (rc != 0)
        return Unexpected(BlockError::nftables(fmt::format("nft spawn failed: {}", os_error(rc))));

    // Only the child holds these ends now, so EOF arrives when it exits.
    in->read.reset();
    out->write.reset();
    err->write.reset();
    set_nonblocking(in->write.get());
    set_nonblocking(out->read.get());
    set_nonblocking(err->read.get());

    std::string err_bytes;
    const auto write_error = exchange(script, std::move(in->write), std::move(out->read),
                                      std::move(err->read), err_bytes);

    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (write_error)
        return Unexpected(BlockError::nftables(fmt::format("nft stdin write: {}", *write_error)));
    if (waited < 0)
        return Unexpected(BlockError::nftables(fmt::format("nft wait: {}", os_error(errno))));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok{};

    const std::string text = decode_lossy(err_bytes);
    if (text.find("File exists") != std::string::npos ||
        text.find("already exists") != std::string::npos) {
        logger::debug(kTarget, "nft: element already present (idempotent)");
        return Ok{};
    }
    return Unexpected(BlockError::nftables(
        fmt::format("nft exit={} stderr={}", describe_status(status), trim(text))));
}

std::optional<std::string_view> nft_stderr_of(const BlockError& error) {
    constexpr std::string_view kExit = "nft exit=";
    constexpr std::string_view kStderr = " stderr=";
    const std::string_view text = error.text;
    if (error.kind != BlockError::Kind::Nftables || text.substr(0, kExit.size()) != kExit) {
        return std::nullopt;
    }
    const auto at = text.find(kStderr);
    if (at == std::string_view::npos) return std::nullopt;
    return text.substr(at + kStderr.size());
}

}  // namespace tarvo::blocker

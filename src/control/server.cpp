/*
 * Serves the control language over a Unix stream socket. Startup refuses to run when another
 * instance still answers on the path, then replaces any stale file, binds, listens and opens the
 * socket to all local users. The accept loop gives each connection its own strand and a serve
 * coroutine, which reads one request bounded by size and deadlines, decodes it and checks the
 * peer's credentials for state-changing commands in respond, runs it through handle, writes one
 * reply and closes. Admission caps connections overall and per user; SocketFile remembers the
 * socket file's identity so that only that file is later unlinked.
 */
#include "control/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/command.h"
#include "control/handler.h"
#include "logger/line_limiter.h"
#include "logger/logger.h"
#include "runtime/task.h"
#include "util/deadline.h"
#include "util/fd_budget.h"
#include "util/strings.h"
#include "util/unique_fd.h"

namespace tarvo::control {
namespace {

constexpr std::string_view kTarget = "tarvo::control::server";
// Reads go through a 64 KiB buffer, further capped by how much room is left under the request
// limit.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

using Stream = net::local::stream_protocol::socket;
using StreamPtr = std::shared_ptr<Stream>;

// The path must be non-empty and shorter than sun_path, so the zero-initialised address keeps a
// terminating NUL.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof(addr.sun_path)) return std::nullopt;
    std::memcpy(addr.sun_path, text.data(), text.size());
    return addr;
}

// A string of only whitespace becomes an empty view.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kWhiteSpace) - first + 1);
}

struct Peer {
    std::optional<ucred> cred;
};

// SO_PEERCRED gives the connecting process's pid, uid and gid; on failure the peer has no
// credentials, counts only toward the total limit and may not change state.
Peer peer_of(Stream& stream) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return {};
    return {cred};
}

// Whose repeated warnings share one gate: the user, as connections come from anywhere.
std::string peer_key(const Peer& peer) {
    return peer.cred ? std::to_string(peer.cred->uid) : std::string("unknown");
}

// The connections being served, in all and per peer user; shared by the accept loop and
// the connections' strands.
class Admission {
public:
    explicit Admission(const ServerOptions& options)
        : max_total_(options.max_connections), max_per_uid_(options.max_per_uid) {}

    // Root (uid 0) and peers without credentials count only toward the total; other users also
    // have a per-uid cap. Example: with max_per_uid 2, a third connection from uid 1000 is refused
    // while two are open.
    bool admit(const Peer& peer) {
        const std::lock_guard lock(mutex_);
        if (total_ >= max_total_) return false;
        if (peer.cred && peer.cred->uid != 0) {
            std::size_t& mine = per_uid_[peer.cred->uid];
            if (mine >= max_per_uid_) return false;
            ++mine;
        }
        ++total_;
        return true;
    }
    // Mirrors admit's conditions exactly, so it must follow one successful admit for the same
    // peer; the per-uid entry is erased when its count reaches 0.
    void release(const Peer& peer) {
        const std::lock_guard lock(mutex_);
        --total_;
        if (peer.cred && peer.cred->uid != 0) {
            const auto it = per_uid_.find(peer.cred->uid);
            if (--it->second == 0) per_uid_.erase(it);
        }
    }

private:
    const std::size_t max_total_;
    const std::size_t max_per_uid_;
    std::mutex mutex_;
    std::size_t total_ = 0;                 // guarded by mutex_
    std::map<uid_t, std::size_t> per_uid_;  // guarded by mutex_
};

using StreamDeadline = Deadline<Stream>;

// NotStarted means no byte arrived within the start limit; TimedOut means the request began but
// did not finish within io_limit.
enum class ReadEnd : std::uint8_t { Complete, TooLarge, TimedOut, NotStarted, Failed };

struct ReadResult {
    ReadEnd end = ReadEnd::Complete;
    std::string bytes;
    boost::system::error_code error;
};

// A request ends only at end of stream, so the client must shut down its writing side after
// sending; there is no delimiter.
net::awaitable<ReadResult> read_request(StreamPtr stream, StreamDeadline& deadline,
                                        const ServerOptions& options) {
    ReadResult result;
    std::vector<char> chunk(kReadChunk);
    const auto began = std::chrono::steady_clock::now();
    // Until the first byte the shorter start limit runs; the whole request keeps io_limit.
    bool waiting_start = options.start_limit < options.io_limit;
    deadline.arm(waiting_start ? options.start_limit : options.io_limit);
    const auto timed_out = [&] {
        return waiting_start && result.bytes.empty() ? ReadEnd::NotStarted : ReadEnd::TimedOut;
    };
    for (;;) {
        if (deadline.expired()) {
            result.end = timed_out();
            break;
        }
        // One byte past the cap is enough to know the request is too long.
        const std::size_t room = options.max_request_bytes + 1 - result.bytes.size();
        boost::system::error_code ec;
        const std::size_t n = co_await stream->async_read_some(
            net::buffer(chunk.data(), std::min(chunk.size(), room)),
            net::redirect_error(net::use_awaitable, ec));
        result.bytes.append(chunk.data(), n);
        // On the first bytes the deadline is rearmed for what is left of io_limit. Example:
        // io_limit 5000 ms, first byte after 800 ms, rearm for 4200 ms.
        if (waiting_start && n > 0 && !deadline.expired()) {
            waiting_start = false;
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - began);
            deadline.arm(std::max(options.io_limit - spent, std::chrono::milliseconds{0}));
        }
        // The size is checked before end of stream, so data past the cap is TooLarge even if the
        // stream then ended.
        if (result.bytes.size() > options.max_request_bytes) {
            result.end = ReadEnd::TooLarge;
            break;
        }
        if (ec == net::error::eof) break;
        if (ec) {
            // An error seen after the deadline has passed counts as a timeout (NotStarted if
            // nothing was read during the start phase), not as a read failure.
            result.end = deadline.expired() ? timed_out() : ReadEnd::Failed;
            result.error = ec;
            break;
        }
    }
    deadline.disarm();
    co_return result;
}

// Only root or the uid in options.owner may change state; a peer without credentials never may.
bool may_change_state(const Peer& peer, uid_t owner) {
    return peer.cred && (peer.cred->uid == 0 || peer.cred->uid == owner);
}

// The reply for one request, or none when the connection is to close without one.
net::awaitable<std::optional<Response>> respond(const ReadResult& read, const Peer& peer,
                                                ControlContextPtr context,
                                                const ServerOptions& options) {
    const auto now = [&] { return context->wall_clock(); };
    std::optional<std::string> malformed_error;
    // The bytes are made valid UTF-8 once, and that text is used both for decoding and for the
    // log.
    std::string text = to_valid_utf8(read.bytes);
    // NotStarted and Failed close without a reply; TooLarge and TimedOut get a malformed reply
    // naming the limit.
    switch (read.end) {
        case ReadEnd::NotStarted:
            co_return std::nullopt;
        case ReadEnd::Failed:
            options.warnings->warn(
                peer_key(peer), kTarget,
                fmt::format("Control connection read error: {}", read.error.message()), {});
            co_return std::nullopt;
        case ReadEnd::TooLarge:
            malformed_error =
                fmt::format("request longer than {} bytes", options.max_request_bytes);
            break;
        case ReadEnd::TimedOut:
            malformed_error =
                fmt::format("request not complete within {} ms", options.io_limit.count());
            break;
        case ReadEnd::Complete:
            break;
    }
    std::optional<Command> command;
    if (!malformed_error) {
        auto decoded = decode_command(text);
        if (decoded) {
            command = std::move(*decoded);
        } else {
            malformed_error = std::move(decoded).error();
        }
    }
    if (malformed_error) {
        // Both fields quote the request: cut, so that a megabyte of junk is no log line.
        options.warnings->warn(peer_key(peer), kTarget, "Malformed control command",
                               {{"error", logger::cut_field(*malformed_error)},
                                {"raw", logger::cut_field(trim(text))}});
        co_return malformed(*malformed_error, now());
    }
    // The permission check follows decoding, so junk gets a malformed reply rather than a refusal,
    // and read-only commands need no credentials at all.
    if (changes_state(*command) && !may_change_state(peer, options.owner)) {
        const std::int64_t uid = peer.cred ? std::int64_t{peer.cred->uid} : -1;
        const std::int64_t pid = peer.cred ? std::int64_t{peer.cred->pid} : -1;
        options.warnings->warn(peer_key(peer), kTarget, "Control command refused: it needs root",
                     {{"cmd", std::string(command_name(*command))}, {"uid", uid}, {"pid", pid}});
        co_return failure("Permission denied: this command needs root", now());
    }
    // handle decides whether the command runs here or on the blocking executor.
    co_return co_await handle(std::move(*command), std::move(context));
}

net::awaitable<void> serve(StreamPtr stream, Peer peer, std::shared_ptr<Admission> admission,
                           ControlContextPtr context, ServerOptions options) {
    // Releases the admission slot however the coroutine ends, exceptions included; the peer it
    // refers to lives in this coroutine's frame.
    struct Release {
        Admission& admission;
        const Peer& peer;
        ~Release() { admission.release(peer); }
    } release{*admission, peer};
    StreamDeadline deadline(stream);
    const ReadResult read = co_await read_request(stream, deadline, options);
    const auto response = co_await respond(read, peer, std::move(context), options);
    boost::system::error_code ignored;
    if (response) {
        const auto text = encode(*response);
        if (!text) {
            logger::error(kTarget, fmt::format("Failed to serialise response: {}", text.error()));
        } else {
            boost::system::error_code ec;
            // The write gets its own io_limit deadline, so a client that never reads cannot hold
            // the connection open.
            deadline.arm(options.io_limit);
            co_await net::async_write(*stream, net::buffer(*text),
                                      net::redirect_error(net::use_awaitable, ec));
            deadline.disarm();
            // discard_rest runs only after a TooLarge request and only when the reply was written
            // without error.
            if (!ec && read.end == ReadEnd::TooLarge) {
                co_await discard_rest(stream, deadline, options.io_limit);
            }
        }
    }
    // Shutdown and close errors are ignored because the connection is finished either way.
    stream->shutdown(Stream::shutdown_both, ignored);
    stream->close(ignored);
}

void bind_failed(const std::string& error, const std::filesystem::path& path) {
    logger::error(kTarget, "Failed to bind control socket — CLI will be unavailable",
                  {{"error", error}, {"path", path.string()}});
}

}  // namespace

// An unusable path or a socket that cannot be created yields Ok, leaving the later bind to report
// the problem.
Expected<Ok, std::string> ensure_sole_instance(const std::filesystem::path& path) {
    const auto addr = socket_address(path);
    if (!addr) return Ok{};
    // Non-blocking: a live daemon whose backlog is full answers EAGAIN instead of making
    // the caller wait.
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Ok{};
    const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
    // A completed connect, EAGAIN or EINPROGRESS each mean a listener is behind the file.
    if (rc == 0 || errno == EAGAIN || errno == EINPROGRESS) {
        return Unexpected(
            fmt::format("another tarvo is running (control socket {} answers)", path.string()));
    }
    return Ok{};  // ENOENT: no file; ECONNREFUSED: a file nobody listens behind
}

// lstat records the socket file itself rather than a link target; if lstat fails nothing is
// recorded and remove does nothing.
void SocketFile::created(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    const std::lock_guard lock(mutex_);
    path_ = path;
    device_ = st.st_dev;
    inode_ = st.st_ino;
}

// Unlinks only while the path still names the recorded device and inode, so a file another daemon
// has since created at that path stays.
void SocketFile::remove() const {
    const std::lock_guard lock(mutex_);
    struct stat st {};
    if (!path_ || ::lstat(path_->c_str(), &st) != 0) return;
    if (st.st_dev == device_ && st.st_ino == inode_) ::unlink(path_->c_str());
}

net::awaitable<void> run_control_server(ControlContextPtr context, ServerOptions options) {
    // Asio sends with MSG_NOSIGNAL; this covers every other write to a closed peer.
    std::signal(SIGPIPE, SIG_IGN);
    const auto executor = co_await net::this_coro::executor;
    const auto& path = options.path;
    // Without a limiter from the caller, a fresh one gates repeated warnings for this server.
    if (!options.warnings) options.warnings = std::make_shared<logger::LineLimiter>();

    // Replacing the file of a daemon that still answers would orphan it.
    if (auto sole = ensure_sole_instance(path); !sole) {
        bind_failed(sole.error(), path);
        co_return;
    }
    std::error_code ignored;
    // The stale file is removed only after the sole-instance check; errors such as a missing file
    // are ignored.
    std::filesystem::remove(path, ignored);
    const auto addr = socket_address(path);
    if (!addr) {
        bind_failed("path too long for a Unix socket", path);
        co_return;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // errno is read right after the first call in this chain to fail.
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        bind_failed(errno_text(errno), path);
        co_return;
    }
    net::local::stream_protocol::acceptor acceptor(executor);
    boost::system::error_code ec;
    // release hands the descriptor to the acceptor.
    acceptor.assign(net::local::stream_protocol(), fd.release(), ec);
    if (ec) {
        bind_failed(ec.message(), path);
        co_return;
    }
    // The file's identity is recorded only once the socket is bound and assigned.
    if (options.file) options.file->created(path);
    logger::info(kTarget, "Control server listening (Unix socket)", {{"path", path.string()}});
    // Mode 0666 lets any local user connect; state-changing commands are still gated per request
    // by may_change_state.
    if (::chmod(path.c_str(), 0666) == 0) {
        logger::info(kTarget, "Control socket permissions set",
                     {{"path", path.string()}, {"mode", "0666"}});
    } else {
        logger::warn(kTarget,
                     "Could not set socket permissions to 0666 — non-root users will get "
                     "'Permission denied' when running tarvo-cli",
                     {{"error", errno_text(errno)}, {"path", path.string()}});
    }

    net::steady_timer pause(executor);
    const auto admission = std::make_shared<Admission>(options);
    for (;;) {
        // Each connection gets its own strand, so connections proceed independently of each other
        // and of the accept loop.
        auto stream = std::make_shared<Stream>(net::make_strand(executor));
        co_await acceptor.async_accept(*stream, net::redirect_error(net::use_awaitable, ec));
        // A cancelled accept ends the server; other errors pause for accept_pause, so a persistent
        // failure does not spin the loop.
        if (ec == net::error::operation_aborted) co_return;
        if (ec) {
            options.warnings->error({}, kTarget, "Control server accept error",
                                    {{"error", ec.message()}});
            pause.expires_after(options.accept_pause);
            co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
            if (ec) co_return;
            continue;
        }
        // Asio accepts without SOCK_CLOEXEC; an nft child must not hold a client open.
        ::fcntl(stream->native_handle(), F_SETFD, FD_CLOEXEC);
        Peer peer = peer_of(*stream);
        // fd_room is checked before admit, so a connection turned away for lack of descriptors
        // takes no admission slot; refused peers are closed without a reply.
        if (!fd_room() || !admission->admit(peer)) {
            stream->close(ec);
            continue;
        }
        // Each connection shares the admission counter and the context, and gets its own copy of
        // the options.
        runtime::spawn(stream->get_executor(), {kTarget, "control connection"},
                       serve(stream, std::move(peer), admission, context, options));
    }
}

}  // namespace tarvo::control

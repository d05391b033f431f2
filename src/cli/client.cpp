/*
 * Client side of the control socket: one request and one reply over a non-blocking Unix stream
 * socket, all bounded by a single deadline. exchange connects, sends, shuts its write side and
 * reads until end of stream, calling wait_ready whenever a step would block. connect_error and the
 * local error helper turn errno values into ClientError kinds carrying the line the operator sees.
 */
#include "cli/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/unique_fd.h"

namespace tarvo::cli {
namespace {

using Clock = std::chrono::steady_clock;

ClientError error(ClientError::Kind kind, std::string text) {
    return {kind, std::move(text)};
}

// ENOENT means there is no socket file and ECONNREFUSED a file with no listener; both read as
// NotRunning, while any unlisted code keeps the system's text for it.
ClientError connect_error(int err, const std::string& path) {
    switch (err) {
        case ENOENT:
            return error(ClientError::Kind::NotRunning,
                         fmt::format("tarvo is not running (no {})", path));
        case ECONNREFUSED:
            // A file left behind by a daemon that did not exit cleanly.
            return error(ClientError::Kind::NotRunning,
                         fmt::format("tarvo is not running (nobody answers on {})", path));
        case EACCES:
        case EPERM:
            return error(ClientError::Kind::PermissionDenied,
                         fmt::format("permission denied on {}", path));
        default:
            return error(ClientError::Kind::Unreachable,
                         fmt::format("cannot open {}: {}", path,
                                     std::error_code(err, std::generic_category()).message()));
    }
}

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // The time left is recomputed on each turn, so retries after EINTR never run past the
        // deadline; less than a millisecond left truncates to zero and counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // revents starts at zero and is never read: whether poll reported readiness is all that
        // matters here.
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return true;  // the next call reports the error
    }
}

}  // namespace

Expected<std::string, ClientError> exchange(const std::string& socket_path,
                                            std::string_view request,
                                            std::chrono::milliseconds timeout) {
    // A single deadline is shared by the connect, send and receive waits.
    const auto deadline = Clock::now() + timeout;
    const auto timed_out = [&] {
        // (timeout + 999) / 1000 rounds up to whole seconds: 1500 ms prints as 2 s, 500 ms as 1 s.
        return Unexpected(error(ClientError::Kind::Timeout,
                                fmt::format("no reply from tarvo on {} within {} s", socket_path,
                                            (timeout.count() + 999) / 1000)));
    };

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must keep a terminating NUL, which the zeroed addr supplies, so the longest
    // accepted path is one byte shorter than sun_path; an empty path is refused too.
    if (socket_path.empty() || socket_path.size() >= sizeof(addr.sun_path)) {
        return Unexpected(error(ClientError::Kind::Unreachable,
                                fmt::format("cannot open {}: path too long", socket_path)));
    }
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

    UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    // A failing socket call goes through connect_error too, so for example EACCES still reads as
    // PermissionDenied.
    if (!fd) return Unexpected(connect_error(errno, socket_path));
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-cstyle-cast): the sockaddr idiom
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // A full backlog answers EAGAIN on a non-blocking Unix socket: the daemon is busy,
        // so wait for room instead of failing.
        int err = errno;
        // Each retry either succeeds (err becomes 0), reports EISCONN if an earlier attempt has
        // completed meanwhile, or fails with a code that connect_error maps.
        while (err == EAGAIN) {
            if (!wait_ready(fd.get(), POLLOUT, deadline)) return timed_out();
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-cstyle-cast): the sockaddr idiom
            err = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0
                      ? 0
                      : errno;
        }
        if (err != 0 && err != EISCONN) return Unexpected(connect_error(err, socket_path));
    }

    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n =
            ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN) {
            if (!wait_ready(fd.get(), POLLOUT, deadline)) return timed_out();
        } else if (errno != EINTR) {
            break;  // the daemon may still have replied (a request it refused): read it
        }
    }
    ::shutdown(fd.get(), SHUT_WR);

    std::string reply;
    char buffer[16384];
    // Reading stops only when the daemon closes (recv returns 0); a failure after some bytes have
    // arrived still returns what came.
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN) {
            if (!wait_ready(fd.get(), POLLIN, deadline)) return timed_out();
        } else if (errno != EINTR) {
            if (!reply.empty()) break;
            return Unexpected(error(
                ClientError::Kind::NoReply,
                fmt::format("tarvo closed the connection on {} without a reply", socket_path)));
        }
    }
    // An orderly close before any byte arrived also counts as NoReply.
    if (reply.empty()) {
        return Unexpected(
            error(ClientError::Kind::NoReply,
                  fmt::format("tarvo closed the connection on {} without a reply", socket_path)));
    }
    return reply;
}

}  // namespace tarvo::cli

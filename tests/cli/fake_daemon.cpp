/*
 * Serves a Unix stream socket at the given path on its own thread. Each accepted connection is
 * read until the client ends its stream, then the request is recorded and passed to the responder.
 * The returned FakeReply decides whether to answer and close, close silently, or keep the
 * connection open. A pipe stops the thread: the destructor writes one byte, serve() sees it in
 * either poll and returns, and only then are held connections, the listener and the pipe closed.
 * requests() and set_responder share mutex_ with the server thread.
 */
#include "cli/fake_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tarvo::test {

FakeDaemon::FakeDaemon(std::filesystem::path path, Responder responder)
    : path_(std::move(path)), responder_(std::move(responder)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path_.string();
    // addr is zero-filled and the path must be strictly shorter than sun_path, so the byte after
    // the copied path stays zero as its terminator.
    if (listener_ < 0 || p.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket");
    std::memcpy(addr.sun_path, p.data(), p.size());
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-cstyle-cast): the sockaddr idiom
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("fake daemon: cannot listen on " + p);
    }
    // The thread starts only after the listener and wake pipe exist, because serve() polls both
    // from its first pass.
    thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (const int fd : held_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::vector<std::string> FakeDaemon::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

void FakeDaemon::set_responder(Responder responder) {
    const std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void FakeDaemon::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // The wake pipe is checked before accepting, so a waiting client does not delay shutdown.
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string request;
        char buffer[4096];
        bool stopped = false;
        for (;;) {
            // A client that never closes its end must not keep the destructor waiting.
            pollfd rf[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(rf, 2, -1) < 0) continue;
            if (rf[1].revents != 0) {
                stopped = true;
                break;
            }
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        if (stopped) {
            ::close(fd);
            return;
        }
        FakeReply reply;
        {
            const std::lock_guard lock(mutex_);
            requests_.push_back(request);
            // The responder runs while mutex_ is held, so set_responder cannot replace it
            // mid-call; a responder that called requests() or set_responder would deadlock on this
            // non-recursive mutex.
            reply = responder_(request);
        }
        switch (reply.kind) {
            case FakeReply::Kind::Text:
                (void)!::send(fd, reply.text.data(), reply.text.size(), MSG_NOSIGNAL);
                ::close(fd);
                break;
            case FakeReply::Kind::Close:
                ::close(fd);
                break;
            case FakeReply::Kind::Hold:
                // The descriptor stays open until the destructor, so the client gets neither a
                // reply nor end of stream.
                held_.push_back(fd);
                break;
        }
    }
}

}  // namespace tarvo::test

/*
 * Blocking loopback TCP client that splits the received stream into lines. Unread bytes stay in
 * buffered_ between calls, and end of stream is remembered in eof_.
 */
#include "support/line_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace tarvo::test {

LineClient::LineClient(std::uint16_t port, std::optional<int> rcvbuf)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (rcvbuf) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &*rcvbuf, sizeof(*rcvbuf));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

std::string LineClient::line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A complete buffered line is returned before eof or the deadline is checked, so lines
        // received before a close are still delivered.
        if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string out = buffered_.substr(0, nl + 1);
            buffered_.erase(0, nl + 1);
            return out;
        }
        // A trailing fragment without a line feed is never returned.
        if (eof_) return {};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) return {};
        pollfd p{fd_.get(), POLLIN, 0};
        // A timeout or a poll error loops back, where the deadline check ends the wait.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        // A receive error counts as end of stream, just as an orderly close does.
        if (n <= 0) {
            eof_ = true;
        } else {
            buffered_.append(buf, static_cast<std::size_t>(n));
        }
    }
}

bool LineClient::closed_by_peer(std::chrono::milliseconds timeout) {
    // Each returned line is dropped. An empty result means either eof or a timeout, and eof_ tells
    // the two apart.
    while (!eof_ && !line(timeout).empty()) {
    }
    return eof_;
}

}  // namespace tarvo::test

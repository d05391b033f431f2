#include "support/tcp_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvo::test {

TcpFlood::TcpFlood(const char* source, std::uint16_t port, std::size_t count,
                   const std::string& payload) {
    for (std::size_t i = 0; i < count; ++i) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) continue;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        // Binding before connect fixes the source address. Port zero lets the kernel choose the
        // source port.
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) continue;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) continue;
        // A partial send counts as a failure. MSG_NOSIGNAL turns a reset peer into an error
        // instead of SIGPIPE.
        if (::send(fd.get(), payload.data(), payload.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(payload.size())) {
            continue;
        }
        sockets_.push_back(std::move(fd));
    }
}

}  // namespace tarvo::test

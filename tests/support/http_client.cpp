/*
 * Test-side HTTP helpers: one builds request text, one sends raw bytes over a single Boost.Beast
 * connection and parses one reply, and one picks a loopback port. http_exchange runs its own
 * io_context, so each call is synchronous and independent of the others. Its nested callbacks
 * chain connect, then write, then read, and the reply is filled only from the read handler.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "util/http.h"
#include "util/unique_fd.h"

namespace tarvo::test {

std::string http_request_text(const std::string& method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body) {
    std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: test\r\nConnection: close\r\n", method, target);
    for (const auto& [name, value] : headers) text += fmt::format("{}: {}\r\n", name, value);
    // A POST with an empty body still gets "Content-Length: 0", so the server knows no body
    // follows.
    if (!body.empty() || method == "POST") text += fmt::format("Content-Length: {}\r\n", body.size());
    return text + "\r\n" + body;
}

HttpReply http_exchange(const std::string& host, std::uint16_t port, const std::string& raw,
                        std::chrono::milliseconds limit) {
    net::io_context io;
    beast::tcp_stream stream(io);
    HttpReply reply;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises the parser's body cap to 64 MiB so that large test replies parse whole.
    parser.body_limit(64 * 1024 * 1024);
    // This deadline is set once and never reset, so it covers connect, write and read together.
    stream.expires_after(limit);
    stream.async_connect(net::ip::tcp::endpoint(net::ip::make_address(host), port),
                         [&](beast::error_code ec) {
        // A failed connect leaves status at 0, which callers read as no reply.
        if (ec) return;
        net::async_write(stream, net::buffer(raw), [&](beast::error_code, std::size_t) {
            // A server that refuses early may reset the rest of the write; read what it said.
            http::async_read(stream, buffer, parser, [&](beast::error_code read_ec, std::size_t) {
                // After a read error, a reply whose header arrived is still reported, with
                // whatever body was parsed. Without a header, status stays 0.
                if (read_ec && !parser.is_header_done()) return;
                const auto& res = parser.get();
                reply.status = static_cast<int>(res.result_int());
                for (const auto& field : res) {
                    std::string name(field.name_string());
                    std::transform(name.begin(), name.end(), name.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                    reply.headers[name] = std::string(field.value());
                }
                reply.body = res.body();
            });
        });
    });
    // Returns once the handlers are done or the deadline has closed the stream.
    io.run();
    return reply;
}

std::uint16_t free_tcp_port() {
    // Binding port 0 lets the kernel pick a free port, and getsockname reads it back. The socket
    // closes on return, leaving the port unbound. A failed socket() makes bind fail, which gives
    // 0.
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 0;
    }
    return ntohs(addr.sin_port);
}

}  // namespace tarvo::test

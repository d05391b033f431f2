#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::test {

struct HttpReply {
    int status = 0;                              // 0: no reply came
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    bool has(const std::string& name) const { return headers.contains(name); }
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// An HTTP/1.1 request text with Host, Connection: close and, for a body, Content-Length.
std::string http_request_text(const std::string& method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              const std::string& body = {});

// Sends `raw` as it stands on a fresh connection to host:port and reads one reply, waiting
// at most `limit`.
HttpReply http_exchange(const std::string& host, std::uint16_t port, const std::string& raw,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// A TCP port on 127.0.0.1 that nothing listens on right now (bound, then closed); 0 when
// none could be found.
std::uint16_t free_tcp_port();

}  // namespace tarvo::test

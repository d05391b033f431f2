#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/expected.h"
#include "util/http.h"
#include "util/ip.h"

namespace tarvo::httpd {

using Request = http::request<http::string_body>;
using Reply = http::response<http::string_body>;
using Acceptor = net::ip::tcp::acceptor;

struct Limits {
    // A request must arrive whole within this time (408 once it started, else the
    // connection just closes); a reply must be written within it too.
    std::chrono::milliseconds read_limit{10'000};
    std::size_t body_limit = 64 * 1024;    // past it: 413
    std::size_t header_limit = 8 * 1024;   // past it: 413
    // Past either cap a new connection takes the place of the one idle longest (in all, or
    // from its address), or is closed at accept when none is idle.
    std::size_t max_connections = 256;
    std::size_t max_per_address = 16;
    // How long a connection may wait for the first byte of its next request.
    std::chrono::milliseconds idle_limit{5'000};
};

// The reply to one whole request, made on the connection's strand.
using Handler = std::function<net::awaitable<Reply>(const Request&, const IpAddr& peer)>;
// Applied to every reply, refusals included, just before it is written.
using Finisher = std::function<void(Reply&)>;

struct Listener {
    std::shared_ptr<Acceptor> acceptor;
    net::ip::tcp::endpoint endpoint;  // as bound: port 0 asked becomes the port given
};

// Opens, binds and listens on `endpoint`; the system's error when a step fails.
Expected<Listener, boost::system::error_code> listen(net::any_io_executor executor,
                                                    const net::ip::tcp::endpoint& endpoint);

// Serves HTTP/1.1 (keep-alive included) on every connection the listener accepts, each on
// a strand of its own, until the io_context stops. A 401 reply ends its connection. Accept failures (descriptors running out)
// pause and retry. `target` names the component in the diagnostic log, `name` the task whose
// failure is logged there.
void spawn_server(net::any_io_executor executor, Listener listener, Handler handler,
                  Finisher finish, Limits limits, std::string target, std::string name);

Reply make_reply(http::status status, std::string_view content_type, std::string body);
// A plain-text reply (text/plain; charset=utf-8).
Reply text_reply(http::status status, std::string body);
Reply method_not_allowed(std::string_view allow);

// Beast 1.74 speaks boost::string_view.
inline std::string_view std_view(beast::string_view s) { return {s.data(), s.size()}; }

// The request target without its query.
std::string_view path_of(const Request& request);

// "127.0.0.1:7878", "[::1]:7878".
std::string endpoint_text(const net::ip::tcp::endpoint& endpoint);

}  // namespace tarvo::httpd

/*
 * Runs an HTTP/1.1 server on Boost.Beast coroutines. `serve` accepts sockets and screens each by
 * descriptor room and by the per-address and total limits kept in `Connections`. Each admitted
 * socket then gets a `serve_connection` coroutine on its own strand. That coroutine reads one
 * request at a time under idle and read deadlines, passes it to the shared handler, lets the
 * finisher adjust the reply, writes it, and loops while keep-alive holds. A full server makes room
 * by cancelling the longest-idle socket; that connection learns it was dropped when `set_idle`
 * returns false, and its `Release` guard frees the slot.
 */
#include "httpd/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "runtime/task.h"
#include "util/deadline.h"
#include "util/fd_budget.h"

namespace tarvo::httpd {
namespace {

using tcp = net::ip::tcp;
using Socket = tcp::socket;
using SocketPtr = std::shared_ptr<Socket>;

// How long a refused request's remaining input is read and dropped before closing.
constexpr std::chrono::milliseconds kDrainLimit{1000};
// Wait after a failed accept before trying again, so an error that repeats at once does not spin
// the loop.
constexpr std::chrono::milliseconds kAcceptPause{100};

using Clock = std::chrono::steady_clock;

// The connections being served, and which of them wait idle for a request: a full server
// makes room by closing the one idle longest.
class Connections {
public:
    explicit Connections(const Limits& limits) : limits_(limits) {}

    // The new connection's number, or none when it must be closed.
    std::optional<std::uint64_t> admit(const SocketPtr& socket, const IpAddr& peer) {
        // Victims are collected under the lock but cancelled after it is released, each through a
        // post to its own strand, which is the only place its socket is touched.
        std::vector<SocketPtr> evicted;
        std::optional<std::uint64_t> id;
        {
            const std::lock_guard lock(mutex_);
            id = admit_locked(socket, peer, evicted);
        }
        for (auto& victim : evicted) {
            // Cancelling aborts the victim's pending wait or read, so its coroutine returns. Its
            // `Release` then calls `release` with an id that is already erased, which does
            // nothing.
            net::post(victim->get_executor(), [victim] {
                boost::system::error_code ignored;
                victim->cancel(ignored);
            });
        }
        return id;
    }
    // False once the connection was closed to make room: it is to end.
    bool set_idle(std::uint64_t id, bool idle) {
        const std::lock_guard lock(mutex_);
        const auto it = held_.find(id);
        // A missing id means the connection was evicted; the caller must end it.
        if (it == held_.end()) return false;
        // The time is reset only on a busy-to-idle change. Repeated idle marks keep the first
        // time, so eviction order follows the real length of the wait.
        if (idle && !it->second.idle) it->second.idle_since = Clock::now();
        it->second.idle = idle;
        return true;
    }
    void release(std::uint64_t id) {
        const std::lock_guard lock(mutex_);
        const auto it = held_.find(id);
        if (it != held_.end()) erase(it);
    }

private:
    struct Held {
        SocketPtr socket;
        IpAddr peer;
        bool idle = true;
        Clock::time_point idle_since;
    };
    using Map = std::map<std::uint64_t, Held>;

    std::optional<std::uint64_t> admit_locked(const SocketPtr& socket, const IpAddr& peer,
                                              std::vector<SocketPtr>& evicted) {
        const auto from_peer = [&](const Held& h) { return h.peer == peer; };
        const auto any = [](const Held&) { return true; };
        // The per-address cap comes first: a peer at its cap may only displace one of its own idle
        // connections. With a cap of 4 and four busy connections from one address, a fifth is
        // refused even when the server has room.
        const auto count = per_address_.find(peer);
        if (count != per_address_.end() && count->second >= limits_.max_per_address &&
            !evict_oldest_idle(from_peer, evicted)) {
            return std::nullopt;
        }
        // If a per-address eviction just happened, `held_` has already shrunk by one, so this
        // check passes without a second eviction.
        if (held_.size() >= limits_.max_connections && !evict_oldest_idle(any, evicted)) {
            return std::nullopt;
        }
        // Ids rise from zero and are not reused, so a stale id held by an evicted coroutine never
        // matches a newer connection.
        const std::uint64_t id = next_id_++;
        // A new connection counts as idle from now, so it can be evicted before it sends its first
        // byte.
        held_.emplace(id, Held{socket, peer, true, Clock::now()});
        ++per_address_[peer];
        return id;
    }
    template <class Match>
    bool evict_oldest_idle(const Match& match, std::vector<SocketPtr>& evicted) {
        auto oldest = held_.end();
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            // A linear scan: only idle entries that pass the predicate compete, and the earliest
            // `idle_since` wins.
            if (!it->second.idle || !match(it->second)) continue;
            if (oldest == held_.end() || it->second.idle_since < oldest->second.idle_since) {
                oldest = it;
            }
        }
        if (oldest == held_.end()) return false;
        evicted.push_back(oldest->second.socket);
        erase(oldest);
        return true;
    }
    void erase(Map::iterator it) {
        const auto count = per_address_.find(it->second.peer);
        // Counts are dropped at zero, so `per_address_` holds only peers with live connections.
        // The entry is guaranteed to exist because `admit_locked` incremented it.
        if (--count->second == 0) per_address_.erase(count);
        held_.erase(it);
    }

    const Limits limits_;
    std::mutex mutex_;
    Map held_;                                          // guarded by mutex_
    std::unordered_map<IpAddr, std::size_t> per_address_;  // guarded by mutex_
    std::uint64_t next_id_ = 0;                         // guarded by mutex_
};

// Each connection coroutine holds a `shared_ptr` to this, so the handler and the connection table
// outlive the accept loop until the last connection ends.
struct Shared {
    explicit Shared(const Limits& l) : limits(l), connections(l) {}
    Handler handler;
    Finisher finish;
    Limits limits;
    std::string target;
    Connections connections;
};

IpAddr peer_address(const tcp::endpoint& peer) {
    const auto a = peer.address();
    if (a.is_v4()) return IpAddr::v4(a.to_v4().to_uint());
    // A dual-stack listener sees IPv4 clients in mapped form: one client, one address.
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
        return IpAddr::v4(net::ip::make_address_v4(net::ip::v4_mapped, v6).to_uint());
    }
    const auto bytes = v6.to_bytes();
    return IpAddr::v6_bytes(bytes.data());
}

// Why a request could not be read, answered (when it is answered) before the connection
// closes.
std::optional<Reply> read_failure(const boost::system::error_code& ec, bool timed_out, bool started) {
    // `timed_out` means the deadline fired. Only a request that had begun gets a 408.
    if (timed_out) {
        if (!started) return std::nullopt;  // an idle keep-alive connection just closes
        return text_reply(http::status::request_timeout, "Request Timeout");
    }
    if (ec == http::error::body_limit) {
        return text_reply(http::status::payload_too_large, "Payload Too Large");
    }
    if (ec == http::error::header_limit) {
        return text_reply(http::status::payload_too_large, "Request Header Fields Too Large");
    }
    // A request the parser refuses; anything else (the peer went away) ends without a word.
    if (ec != http::error::end_of_stream &&
        &ec.category() == &http::make_error_code(http::error::bad_target).category()) {
        return text_reply(http::status::bad_request, "Bad Request");
    }
    return std::nullopt;
}

// Serves one connection's requests in turn on the connection's strand.
net::awaitable<void> serve_connection(SocketPtr socket, IpAddr peer, std::uint64_t id,
                                      std::shared_ptr<Shared> shared) {
    // Frees the connection's slot on every exit path: errors, eviction, timeouts and a normal
    // close.
    struct Release {
        Shared& s;
        std::uint64_t id;
        ~Release() { s.connections.release(id); }
    } release{*shared, id};
    const Limits& limits = shared->limits;

    boost::system::error_code ec;
    Deadline<Socket> deadline(socket);
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(limits.body_limit);
        parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
        // Idle until the request's first byte, and open to eviction meanwhile; the whole
        // request still has the read limit.
        const auto began = Clock::now();
        // Bytes already buffered (a pipelined request) skip the idle wait and go straight to
        // parsing.
        if (buffer.size() == 0) {
            if (!shared->connections.set_idle(id, true)) co_return;
            deadline.arm(std::min(limits.idle_limit, limits.read_limit));
            co_await socket->async_wait(Socket::wait_read,
                                        net::redirect_error(net::use_awaitable, ec));
            deadline.disarm();
            if (ec) co_return;
        }
        // This also catches an eviction that happened during the idle wait.
        if (!shared->connections.set_idle(id, false)) co_return;
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        // Idle time counts against the read limit. With a 10 s read limit and a first byte after 3
        // s, the parse gets 7 s. The value is clamped at zero, so a wait that used it all arms an
        // already-expired deadline.
        deadline.arm(std::max(limits.read_limit - spent, std::chrono::milliseconds{0}));
        co_await http::async_read(*socket, buffer, parser, net::redirect_error(net::use_awaitable, ec));
        deadline.disarm();

        std::optional<Reply> reply;
        bool keep_alive = false;
        if (ec) {
            // Separates an idle keep-alive timeout, which closes silently, from a request that
            // stalled partway.
            const bool started = parser.got_some() || buffer.size() > 0;
            reply = read_failure(ec, deadline.expired(), started);
            if (!reply) co_return;
        } else {
            const Request& req = parser.get();
            keep_alive = req.keep_alive();
            reply = co_await shared->handler(req, peer);
            // A client without the token gets one answer per connection, not a session.
            if (reply->result() == http::status::unauthorized) keep_alive = false;
        }

        // The finisher sees every reply, read-failure ones included, before keep-alive and the
        // body length are set.
        if (shared->finish) shared->finish(*reply);
        reply->keep_alive(keep_alive);
        reply->prepare_payload();
        // The write gets a fresh, full read limit.
        deadline.arm(limits.read_limit);
        co_await http::async_write(*socket, *reply, net::redirect_error(net::use_awaitable, ec));
        deadline.disarm();
        if (ec) co_return;
        if (!keep_alive) {
            // Unread input (the rest of a refused body) would make the close a reset that
            // can destroy the reply before the client reads it.
            co_await discard_rest(socket, deadline, kDrainLimit);
            co_return;
        }
    }
}

}  // namespace

Reply make_reply(http::status status, std::string_view content_type, std::string body) {
    // 11 is HTTP/1.1. An empty content type leaves the header unset.
    Reply r{status, 11};
    if (!content_type.empty()) {
        r.set(http::field::content_type, beast::string_view(content_type.data(), content_type.size()));
    }
    r.body() = std::move(body);
    return r;
}

Reply text_reply(http::status status, std::string body) {
    return make_reply(status, "text/plain; charset=utf-8", std::move(body));
}

Reply method_not_allowed(std::string_view allow) {
    Reply r = text_reply(http::status::method_not_allowed, "Method Not Allowed");
    r.set(http::field::allow, beast::string_view(allow.data(), allow.size()));
    return r;
}

std::string_view path_of(const Request& request) {
    const std::string_view target = std_view(request.target());
    // Without a '?', `find` returns npos and the whole target is kept.
    return target.substr(0, target.find('?'));
}

std::string endpoint_text(const tcp::endpoint& e) {
    // IPv6 is bracketed so the colon before the port is unambiguous.
    if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
    return fmt::format("{}:{}", e.address().to_string(), e.port());
}

Expected<Listener, boost::system::error_code> listen(net::any_io_executor executor,
                                                    const tcp::endpoint& endpoint) {
    auto acceptor = std::make_shared<Acceptor>(std::move(executor));
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    // Each step runs only if the previous ones succeeded. The first error is returned, and the
    // shared acceptor is then released.
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    tcp::endpoint bound;
    // The bound endpoint reports the real port, for example the one the kernel chose when the
    // requested port is 0.
    if (!ec) bound = acceptor->local_endpoint(ec);
    if (ec) return Unexpected(ec);
    return Listener{std::move(acceptor), bound};
}

namespace {

net::awaitable<void> serve(std::shared_ptr<Acceptor> acceptor, Handler handler, Finisher finish,
                           Limits limits, std::string target) {
    auto shared = std::make_shared<Shared>(limits);
    shared->handler = std::move(handler);
    shared->finish = std::move(finish);
    shared->target = std::move(target);
    for (;;) {
        // Each socket gets its own strand, so its coroutine and any eviction cancel posted to it
        // never run at the same time.
        auto socket = std::make_shared<Socket>(net::make_strand(acceptor->get_executor()));
        boost::system::error_code ec;
        co_await acceptor->async_accept(*socket, net::redirect_error(net::use_awaitable, ec));
        // An aborted accept means the acceptor was closed or cancelled: the loop ends, and running
        // connections finish on their own.
        if (ec == net::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors or memory: accept fails again at once, so pause.
            net::steady_timer pause(acceptor->get_executor(), kAcceptPause);
            co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
            continue;
        }
        const auto remote = socket->remote_endpoint(ec);
        // A socket whose peer is already gone, or accepted when no descriptor budget is left, is
        // closed at once without being counted.
        if (ec || !fd_room()) {
            socket->close(ec);
            continue;
        }
        const IpAddr peer = peer_address(remote);
        const auto id = shared->connections.admit(socket, peer);
        if (!id) {
            socket->close(ec);
            continue;
        }
        // The coroutine takes its own copies of `socket` and `shared`, so they live as long as the
        // connection.
        runtime::spawn(socket->get_executor(), {shared->target, "HTTP connection"},
                       serve_connection(socket, peer, *id, shared));
    }
}

}  // namespace

void spawn_server(net::any_io_executor executor, Listener listener, Handler handler,
                  Finisher finish, Limits limits, std::string target, std::string name) {
    // The task name is built from `target` before `target` is moved into `serve`.
    runtime::TaskName task{target, std::move(name)};
    runtime::spawn(std::move(executor), std::move(task),
                   serve(std::move(listener.acceptor), std::move(handler), std::move(finish), limits,
                         std::move(target)));
}

}  // namespace tarvo::httpd

#include "dashboard/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "control/command.h"
#include "control/handler.h"
#include "dashboard/page.h"
#include "dashboard/token.h"
#include "logger/logger.h"
#include "util/deadline.h"
#include "util/http.h"

namespace tarvo::dashboard {
namespace {

constexpr std::string_view kTarget = "tarvo::dashboard::server";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
// How long a refused request's remaining input is read and dropped before closing.
constexpr std::chrono::milliseconds kDrainLimit{1000};
constexpr std::chrono::milliseconds kAcceptPause{100};

using tcp = net::ip::tcp;
using Socket = tcp::socket;
using SocketPtr = std::shared_ptr<Socket>;
using Request = http::request<http::string_body>;
using Reply = http::response<http::string_body>;

// What every request handler shares; immutable but for the limiter and the connection count.
struct State {
    State(std::string token_, std::string origin_, control::ControlContextPtr context_,
          ServerOptions options_)
        : token(std::move(token_)),
          origin(std::move(origin_)),
          context(std::move(context_)),
          options(std::move(options_)),
          limiter(options.clock) {}

    const std::string token;
    const std::string origin;
    const control::ControlContextPtr context;
    const ServerOptions options;
    RateLimiter limiter;
    std::atomic<std::size_t> connections{0};
};
using StatePtr = std::shared_ptr<State>;

// The API routes. Every one needs the token; the POST routes carry a JSON record.
enum class Action { Stats, Status, Rules, Block, Unblock, BlockPid };

struct FieldSpec {
    enum class Kind { Text, U64, U32 };
    std::string_view name;
    Kind kind;
    bool required;
};

struct Route {
    std::string_view path;
    http::verb method;
    RateClass rate;
    bool preflight;  // answers OPTIONS
    Action action;
    std::string_view command;          // the control command of a POST route
    std::vector<FieldSpec> record;     // its body's fields
};

using Kind = FieldSpec::Kind;
const std::array<Route, 6>& routes() {
    static const std::array<Route, 6> table = {{
        {"/api/stats", http::verb::get, RateClass::Read, true, Action::Stats, "", {}},
        {"/api/status", http::verb::get, RateClass::Read, false, Action::Status, "", {}},
        {"/api/rules", http::verb::get, RateClass::Read, false, Action::Rules, "", {}},
        {"/api/block", http::verb::post, RateClass::Write, true, Action::Block, "block_ip",
         {{"ip", Kind::Text, true}, {"duration_secs", Kind::U64, false}, {"reason", Kind::Text, false}}},
        {"/api/unblock", http::verb::post, RateClass::Write, true, Action::Unblock, "unblock_ip",
         {{"ip", Kind::Text, true}}},
        {"/api/block_pid", http::verb::post, RateClass::Write, true, Action::BlockPid, "block_pid",
         {{"pid", Kind::U32, true}, {"duration_secs", Kind::U64, false}, {"reason", Kind::Text, false}}},
    }};
    return table;
}

// Beast 1.74 speaks boost::string_view.
std::string_view std_view(beast::string_view s) { return {s.data(), s.size()}; }

Reply make_reply(http::status status, std::string_view type, std::string body) {
    Reply r{status, 11};
    if (!type.empty()) r.set(http::field::content_type, beast::string_view(type.data(), type.size()));
    r.body() = std::move(body);
    return r;
}

Reply text_reply(http::status status, std::string body) {
    return make_reply(status, kTextType, std::move(body));
}

Reply json_reply(http::status status, std::string body) {
    Reply r = make_reply(status, kJsonType, std::move(body));
    r.set(http::field::cache_control, "no-store");
    return r;
}

Reply failure_reply(http::status status, std::string_view message) {
    nlohmann::ordered_json body;
    body["success"] = false;
    body["message"] = message;
    return json_reply(status, body.dump());
}

// Set on every reply, replacing what a handler set.
void add_common_headers(Reply& r, const State& s) {
    r.set(http::field::access_control_allow_origin, s.origin);
    r.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
    r.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
    r.set(http::field::access_control_max_age, "3600");
    r.set("X-Content-Type-Options", "nosniff");
    r.set("X-Frame-Options", "DENY");
    r.set("X-XSS-Protection", "1; mode=block");
    r.set("Referrer-Policy", "no-referrer");
    r.set("Content-Security-Policy",
          "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
          "connect-src 'self'; img-src 'none'; object-src 'none'; frame-ancestors 'none'");
}

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

bool is_json_type(std::string_view value) {
    const std::string_view media = value.substr(0, value.find(';'));
    const auto first = media.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    const std::string_view trimmed = media.substr(first, media.find_last_not_of(" \t") - first + 1);
    return std::equal(trimmed.begin(), trimmed.end(), kJsonType.begin(), kJsonType.end(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool fits(const nlohmann::json& v, Kind kind) {
    switch (kind) {
        case Kind::Text:
            return v.is_string();
        case Kind::U64:
            return v.is_number_unsigned();
        case Kind::U32:
            return v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX;
    }
    return false;
}

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Text:
            return "a string";
        case Kind::U64:
            return "an unsigned 64-bit integer";
        case Kind::U32:
            return "an unsigned 32-bit integer";
    }
    return "";
}

// The body of a POST route as its control command's JSON object, or the rejection a
// malformed request gets before any token check.
Expected<nlohmann::json, Reply> decode_record(const Route& route, const Request& req) {
    if (!is_json_type(std_view(req[http::field::content_type]))) {
        return Unexpected(text_reply(http::status::unsupported_media_type,
                                     "Expected request with `Content-Type: application/json`"));
    }
    auto parsed = control::parse_json(req.body());
    if (!parsed) {
        return Unexpected(text_reply(http::status::bad_request,
                                     fmt::format("Failed to parse the request body as JSON: {}",
                                                 parsed.error())));
    }
    const auto reject = [](std::string_view why) {
        return Unexpected(text_reply(
            http::status::unprocessable_entity,
            fmt::format("Failed to deserialize the JSON body into the target type: {}", why)));
    };
    if (!parsed->is_object()) return reject("expected an object");
    nlohmann::json command = {{"cmd", route.command}};
    for (const auto& field : route.record) {
        const auto it = parsed->find(field.name);
        if (it == parsed->end() || it->is_null()) {
            if (field.required) return reject(fmt::format("missing field `{}`", field.name));
            continue;
        }
        if (!fits(*it, field.kind)) {
            return reject(fmt::format("`{}` must be {}", field.name, kind_name(field.kind)));
        }
        command[std::string(field.name)] = *it;
    }
    return command;
}

Reply command_reply(const control::Response& response) {
    auto text = control::encode(response);
    if (!text) return text_reply(http::status::internal_server_error, text.error());
    return json_reply(http::status::ok, std::move(*text));
}

net::awaitable<Reply> run_command(control::Command command, const State& s) {
    const control::Response response = co_await control::handle(std::move(command), s.context);
    co_return command_reply(response);
}

Reply stats_reply(const State& s) {
    try {
        return json_reply(http::status::ok, s.context->live_stats->json());
    } catch (const std::exception& e) {
        return text_reply(http::status::internal_server_error,
                          fmt::format("Failed to serialise statistics: {}", e.what()));
    }
}

IpAddr peer_address(const tcp::endpoint& peer) {
    const auto a = peer.address();
    if (a.is_v4()) return IpAddr::v4(a.to_v4().to_uint());
    // A dual-stack listener sees IPv4 clients in mapped form: one client, one budget.
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
        return IpAddr::v4(net::ip::make_address_v4(net::ip::v4_mapped, v6).to_uint());
    }
    const auto bytes = v6.to_bytes();
    return IpAddr::v6_bytes(bytes.data());
}

// The reply to one whole request, before the common headers.
net::awaitable<Reply> respond(const Request& req, const IpAddr& peer, State& s) {
    const std::string_view path = path_of(std_view(req.target()));
    if (path == "/") {
        if (req.method() != http::verb::get) {
            Reply r = text_reply(http::status::method_not_allowed, "Method Not Allowed");
            r.set(http::field::allow, "GET");
            co_return r;
        }
        Reply r = make_reply(http::status::ok, "text/html; charset=utf-8", std::string(page()));
        r.set(http::field::cache_control, "no-store");
        co_return r;
    }
    const auto& table = routes();
    const auto route = std::find_if(table.begin(), table.end(),
                                    [&](const Route& r) { return r.path == path; });
    if (route == table.end()) co_return text_reply(http::status::not_found, "Not Found");
    if (route->preflight && req.method() == http::verb::options) {
        co_return make_reply(http::status::no_content, "", "");
    }
    if (req.method() != route->method) {
        Reply r = text_reply(http::status::method_not_allowed, "Method Not Allowed");
        r.set(http::field::allow, std::string(http::to_string(route->method)) +
                                      (route->preflight ? ", OPTIONS" : ""));
        co_return r;
    }

    // The framework's decoding comes first, then the token, then the budget.
    nlohmann::json record;
    if (route->method == http::verb::post) {
        auto decoded = decode_record(*route, req);
        if (!decoded) co_return std::move(decoded).error();
        record = std::move(*decoded);
    }
    if (!token_matches(presented_token(std_view(req[http::field::authorization])), s.token)) {
        Reply r = failure_reply(http::status::unauthorized, "Unauthorized");
        r.set(http::field::www_authenticate, "Bearer realm=\"TARVO\"");
        co_return r;
    }
    if (!s.limiter.allow(peer, route->rate)) {
        co_return failure_reply(http::status::too_many_requests, "Too many requests — slow down");
    }

    switch (route->action) {
        case Action::Stats:
            co_return stats_reply(s);
        case Action::Status:
            co_return co_await run_command(control::cmd::Status{}, s);
        case Action::Rules:
            co_return co_await run_command(control::cmd::GetRules{}, s);
        case Action::Block:
        case Action::Unblock:
        case Action::BlockPid:
            break;
    }
    // An address that does not parse is the command decoder's to refuse, as on the socket.
    auto command = control::decode_command(record.dump());
    if (!command) co_return command_reply(control::malformed(command.error(), s.context->wall_clock()));
    co_return co_await run_command(std::move(*command), s);
}

// Why a request could not be read, answered (when it is answered) before the connection
// closes.
std::optional<Reply> read_failure(const boost::system::error_code& ec, bool timed_out, bool started) {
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
net::awaitable<void> serve(SocketPtr socket, StatePtr state) {
    struct Release {
        State& s;
        ~Release() { s.connections.fetch_sub(1); }
    } release{*state};
    const ServerOptions& options = state->options;

    boost::system::error_code ec;
    const auto remote = socket->remote_endpoint(ec);
    if (ec) co_return;
    const IpAddr peer = peer_address(remote);

    Deadline<Socket> deadline(socket);
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(options.body_limit);
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        deadline.arm(options.read_limit);
        co_await http::async_read(*socket, buffer, parser, net::redirect_error(net::use_awaitable, ec));
        deadline.disarm();

        std::optional<Reply> reply;
        bool keep_alive = false;
        if (ec) {
            const bool started = parser.got_some() || buffer.size() > 0;
            reply = read_failure(ec, deadline.expired(), started);
            if (!reply) co_return;
        } else {
            const Request& req = parser.get();
            keep_alive = req.keep_alive();
            reply = co_await respond(req, peer, *state);
        }

        add_common_headers(*reply, *state);
        reply->keep_alive(keep_alive);
        reply->prepare_payload();
        deadline.arm(options.read_limit);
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

net::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, StatePtr state) {
    for (;;) {
        auto socket = std::make_shared<Socket>(net::make_strand(acceptor->get_executor()));
        boost::system::error_code ec;
        co_await acceptor->async_accept(*socket, net::redirect_error(net::use_awaitable, ec));
        if (ec == net::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors or memory: accept fails again at once, so pause.
            net::steady_timer pause(acceptor->get_executor(), kAcceptPause);
            co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
            continue;
        }
        if (state->connections.fetch_add(1) >= state->options.max_connections) {
            state->connections.fetch_sub(1);
            socket->close(ec);
            continue;
        }
        net::co_spawn(socket->get_executor(), serve(socket, state), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                logger::warn(kTarget, "Dashboard connection failed", {{"error", ex.what()}});
            }
        });
    }
}

std::string url(const net::ip::address& address, std::uint16_t port) {
    if (address.is_v6()) return fmt::format("http://[{}]:{}", address.to_string(), port);
    return fmt::format("http://{}:{}", address.to_string(), port);
}

std::string endpoint_text(const tcp::endpoint& e) {
    if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
    return fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

std::string allowed_origin(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address().is_unspecified()
                             ? net::ip::address(net::ip::address_v4::loopback())
                             : endpoint.address();
    return url(address, endpoint.port());
}

std::optional<Started> start_dashboard(const config::DashboardConfig& config,
                                       control::ControlContextPtr context, std::string token,
                                       net::any_io_executor executor, ServerOptions options) {
    if (!config.enabled) {
        logger::info(kTarget, "Dashboard disabled in config — skipping");
        return std::nullopt;
    }
    boost::system::error_code ec;
    net::ip::address address = net::ip::make_address(config.host, ec);
    if (ec) {
        logger::warn(kTarget, "Invalid dashboard.host — falling back to 127.0.0.1",
                     {{"raw", config.host}, {"error", ec.message()}});
        address = net::ip::address_v4::loopback();
    }
    if (address.is_unspecified()) {
        logger::warn(kTarget,
                     "Dashboard bound to 0.0.0.0 — reachable from ALL network interfaces. The "
                     "session token is still required for every request.");
    }
    logger::info(kTarget, "Dashboard server starting (token authentication active)");

    const tcp::endpoint wanted(address, config.port);
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    acceptor->open(wanted.protocol(), ec);
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(wanted, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    tcp::endpoint bound;
    if (!ec) bound = acceptor->local_endpoint(ec);
    if (ec) {
        logger::error(kTarget, "Dashboard failed to bind — running without dashboard",
                      {{"addr", endpoint_text(wanted)}, {"error", ec.message()}});
        return std::nullopt;
    }

    auto state = std::make_shared<State>(std::move(token), allowed_origin(bound),
                                         std::move(context), std::move(options));
    logger::info(kTarget, "Dashboard server listening", {{"addr", endpoint_text(bound)}});
    net::co_spawn(executor, accept_loop(acceptor, state), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            logger::error(kTarget, "Dashboard server exited with error", {{"error", ex.what()}});
        }
    });
    return Started{bound, url(address, bound.port())};
}

}  // namespace tarvo::dashboard

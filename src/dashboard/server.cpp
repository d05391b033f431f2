/*
 * Serves the dashboard page and a token-protected JSON API over the shared HTTP layer.
 * start_dashboard binds the listener and builds one shared State holding the token, the allowed
 * origin, the control context and the rate limiter. It then hands the HTTP layer two callbacks:
 * respond, which maps each request to a reply, and a finish step that stamps the CORS and security
 * headers on every reply. respond looks the path up in a fixed route table and checks, in order,
 * the method, the body, the token and the rate budget. Only then does it read statistics directly
 * or build and run a control command.
 */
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
#include "control/command_table.h"
#include "control/handler.h"
#include "dashboard/page.h"
#include "dashboard/request.h"
#include "dashboard/token.h"
#include "httpd/server.h"
#include "logger/logger.h"
#include "stats/history.h"

namespace tarvo::dashboard {
namespace {

constexpr std::string_view kTarget = "tarvo::dashboard::server";
constexpr std::string_view kJsonType = "application/json";

using tcp = net::ip::tcp;
using httpd::Reply;
using httpd::Request;

// What every request handler shares; immutable but for the limiter and the connection count.
struct State {
    // Of the options only the clock is used, and the limiter times its windows and sweeps with it.
    State(std::string token_, std::string origin_, control::ControlContextPtr context_,
          ServerOptions options_)
        : token(std::move(token_)),
          origin(std::move(origin_)),
          context(std::move(context_)),
          limiter(options_.clock) {}

    const std::string token;
    const std::string origin;
    const control::ControlContextPtr context;
    // Left mutable because allow changes it; it locks internally, so concurrent handlers can share
    // it.
    RateLimiter limiter;
};
using StatePtr = std::shared_ptr<State>;

// What a route without a command reads directly.
enum class Reading { Stats, History };

// The API routes. Every one needs the token; the POST routes carry a JSON record whose
// fields are those of the route's control command.
struct Route {
    std::string_view path;
    http::verb method;
    RateClass rate;
    // Routes with this set answer OPTIONS with 204 and list OPTIONS in their 405 Allow header.
    bool preflight;                       // answers OPTIONS
    const control::CommandSpec* command;  // null: `reading`, read directly
    Reading reading = Reading::Stats;
};

// Built once, on the first call, and then only read; it holds eight entries.
const std::array<Route, 8>& routes() {
    namespace cmd = control::cmd;
    using control::entry_of;
    static const std::array<Route, 8> table = {{
        {"/api/stats", http::verb::get, RateClass::Read, true, nullptr},
        {"/api/history", http::verb::get, RateClass::Read, false, nullptr, Reading::History},
        {"/api/status", http::verb::get, RateClass::Read, false, &entry_of<cmd::Status>()},
        {"/api/rules", http::verb::get, RateClass::Read, false, &entry_of<cmd::GetRules>()},
        {"/api/blocks", http::verb::get, RateClass::Read, false, &entry_of<cmd::ListBlocked>()},
        {"/api/block", http::verb::post, RateClass::Write, true, &entry_of<cmd::BlockIp>()},
        {"/api/unblock", http::verb::post, RateClass::Write, true, &entry_of<cmd::UnblockIp>()},
        {"/api/block_pid", http::verb::post, RateClass::Write, true, &entry_of<cmd::BlockPid>()},
    }};
    return table;
}

using httpd::make_reply;
using httpd::std_view;
using httpd::text_reply;

// Every JSON reply carries no-store, as the token-gated data it holds changes from one request to
// the next.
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
void add_common_headers(Reply& r, const std::string& origin) {
    // The only origin allowed is the server's own, derived from the bound endpoint by
    // allowed_origin.
    r.set(http::field::access_control_allow_origin, origin);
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

Reply command_reply(const control::Response& response) {
    auto text = control::encode(response);
    // A response that fails to encode becomes a plain-text 500 carrying the encoder's error.
    if (!text) return text_reply(http::status::internal_server_error, text.error());
    return json_reply(http::status::ok, std::move(*text));
}

net::awaitable<Reply> run_command(control::Command command, const State& s) {
    const control::Response response = co_await control::handle(std::move(command), s.context);
    co_return command_reply(response);
}

Reply stats_reply(const State& s) {
    try {
        // The exception's text goes into a 500 instead of escaping the coroutine.
        return json_reply(http::status::ok, s.context->live_stats->json());
    } catch (const std::exception& e) {
        return text_reply(http::status::internal_server_error,
                          fmt::format("Failed to serialise statistics: {}", e.what()));
    }
}

Reply history_reply(const State& s) {
    // With no history in the context, a default-constructed TrafficHistory answers, so the route
    // still returns 200 with its JSON.
    static const stats::TrafficHistory kNone;
    const auto& history = s.context->history ? *s.context->history : kNone;
    return json_reply(http::status::ok, history.json());
}

// The reply to one whole request, before the common headers.
net::awaitable<Reply> respond(const Request& req, const IpAddr& peer, State& s) {
    const std::string_view path = httpd::path_of(req);
    // The page is matched before the route table, and it needs neither the token nor any budget.
    if (path == "/") {
        if (req.method() != http::verb::get) co_return httpd::method_not_allowed("GET");
        Reply r = make_reply(http::status::ok, "text/html; charset=utf-8", std::string(page()));
        r.set(http::field::cache_control, "no-store");
        co_return r;
    }
    const auto& table = routes();
    const auto route = std::find_if(table.begin(), table.end(),
                                    [&](const Route& r) { return r.path == path; });
    if (route == table.end()) co_return text_reply(http::status::not_found, "Not Found");
    // Preflight is checked before the method, so OPTIONS on /api/block gets 204 while OPTIONS on
    // /api/status gets 405.
    if (route->preflight && req.method() == http::verb::options) {
        co_return make_reply(http::status::no_content, "", "");
    }
    if (req.method() != route->method) {
        // GET routes that take preflight list "GET, OPTIONS" and other GET routes list "GET"; POST
        // routes always list "POST, OPTIONS".
        co_return httpd::method_not_allowed(route->method == http::verb::get
                                                ? (route->preflight ? "GET, OPTIONS" : "GET")
                                                : "POST, OPTIONS");
    }

    // The framework's decoding comes first, then the token, then the budget.
    nlohmann::json record = nlohmann::json::object();
    // Only POST routes read a body; GET routes keep the empty object, and their command is built
    // from it.
    if (route->method == http::verb::post) {
        auto decoded = decode_record(*route->command, req);
        // Decoding errors go out as plain text with their own status (415, 400 or 422), before the
        // token is checked.
        if (!decoded) co_return text_reply(decoded.error().status, std::move(decoded.error().text));
        record = std::move(*decoded);
    }
    // A missing or wrong token gets 401 with a Bearer challenge, and the limiter is never reached,
    // so such requests spend no budget.
    if (!token_matches(presented_token(std_view(req[http::field::authorization])), s.token)) {
        Reply r = failure_reply(http::status::unauthorized, "Unauthorized");
        r.set(http::field::www_authenticate, "Bearer realm=\"TARVO\"");
        co_return r;
    }
    // The budget is charged per peer address only once the token matches, and allow counts the
    // denied requests too.
    if (!s.limiter.allow(peer, route->rate)) {
        co_return failure_reply(http::status::too_many_requests, "Too many requests — slow down");
    }

    if (route->command == nullptr) {
        // The Stats and History routes bypass the control handler and read the context directly.
        co_return route->reading == Reading::History ? history_reply(s) : stats_reply(s);
    }
    // An address that does not parse is the command's to refuse, as on the socket.
    auto command = route->command->build(record);
    // If build cannot turn the record into a command, the reply is the socket's malformed-command
    // response, stamped with the context's wall clock and sent with status 200.
    if (!command) {
        co_return command_reply(control::malformed(command.error(), s.context->wall_clock()));
    }
    co_return co_await run_command(std::move(*command), s);
}

std::string url(const net::ip::address& address, std::uint16_t port) {
    if (address.is_v6()) return fmt::format("http://[{}]:{}", address.to_string(), port);
    return fmt::format("http://{}:{}", address.to_string(), port);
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
    boost::system::error_code parse_error;
    net::ip::address address = net::ip::make_address(config.host, parse_error);
    // A host that does not parse falls back to loopback with a warning instead of failing the
    // start.
    if (parse_error) {
        logger::warn(kTarget, "Invalid dashboard.host — falling back to 127.0.0.1",
                     {{"raw", config.host}, {"error", parse_error.message()}});
        address = net::ip::address_v4::loopback();
    }
    if (address.is_unspecified()) {
        logger::warn(kTarget,
                     "Dashboard bound to 0.0.0.0 — reachable from ALL network interfaces. The "
                     "session token is still required for every request.");
    }
    logger::info(kTarget, "Dashboard server starting (token authentication active)");

    const tcp::endpoint wanted(address, config.port);
    auto listener = httpd::listen(executor, wanted);
    // A bind failure returns nullopt after an ERROR line, and the caller goes on without a
    // dashboard.
    if (!listener) {
        logger::error(kTarget, "Dashboard failed to bind — running without dashboard",
                      {{"addr", httpd::endpoint_text(wanted)}, {"error", listener.error().message()}});
        return std::nullopt;
    }
    // The listener's endpoint, not the configured one, feeds both the allowed origin and the
    // returned URL's port.
    const tcp::endpoint bound = listener->endpoint;

    const httpd::Limits limits{options.read_limit,     options.body_limit,
                               options.header_limit,   options.max_connections,
                               options.max_per_address, options.idle_limit};
    auto state = std::make_shared<State>(std::move(token), allowed_origin(bound),
                                         std::move(context), std::move(options));
    logger::info(kTarget, "Dashboard server listening", {{"addr", httpd::endpoint_text(bound)}});
    // Both callbacks hold the shared State, which keeps it alive for as long as the server keeps
    // them.
    auto handler = [state](const Request& req, const IpAddr& peer) { return respond(req, peer, *state); };
    auto finish = [state](Reply& r) { add_common_headers(r, state->origin); };
    httpd::spawn_server(executor, std::move(*listener), std::move(handler), std::move(finish), limits,
                        std::string(kTarget), "dashboard server");
    return Started{bound, url(address, bound.port())};
}

}  // namespace tarvo::dashboard

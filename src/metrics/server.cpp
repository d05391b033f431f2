/*
 * Serves the metrics figures over HTTP. start_metrics checks the configured listen address, binds
 * a listener and spawns a server whose handler answers only GET /metrics. Each request runs gather
 * and render on the blocking executor, so reading the figures does not hold up the serving
 * executor. The sources are moved once into a shared const object that every handler call and job
 * captures, so they stay alive while any request uses them. Every failure before the spawn is
 * logged and returns no endpoint.
 */
#include "metrics/server.h"

#include <memory>
#include <utility>

#include "export/dispatcher.h"
#include "httpd/server.h"
#include "logger/logger.h"

namespace tarvo::metrics {
namespace {

constexpr std::string_view kTarget = "tarvo::metrics::server";
constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

net::awaitable<httpd::Reply> respond(const httpd::Request& req, std::shared_ptr<const Sources> sources,
                                     net::any_io_executor blocking) {
    // The path is tested before the method, so a POST to any other path gets 404 rather than 405.
    if (httpd::path_of(req) != "/metrics") {
        co_return httpd::text_reply(http::status::not_found, "Not Found");
    }
    if (req.method() != http::verb::get) co_return httpd::method_not_allowed("GET");
    // Copying the shared pointer into the job keeps the sources alive for as long as the job runs
    // on the other executor.
    auto job = [sources]() -> net::awaitable<std::string> { co_return render(gather(*sources)); };
    std::string text = co_await net::co_spawn(blocking, std::move(job), net::use_awaitable);
    co_return httpd::make_reply(http::status::ok, kContentType, std::move(text));
}

}  // namespace

std::optional<net::ip::tcp::endpoint> start_metrics(const config::MetricsConfig& config,
                                                    Sources sources, net::any_io_executor executor,
                                                    net::any_io_executor blocking) {
    if (!config.enabled) {
        logger::info(kTarget, "Metrics disabled in config");
        return std::nullopt;
    }
    const auto host_port = exports::split_host_port(config.listen);
    boost::system::error_code ec;
    // When the split fails, make_address is never called and ec stays clear, so the test below has
    // to check both. A host name rather than an IP literal sets ec.
    const auto address = host_port ? net::ip::make_address(host_port->host, ec) : net::ip::address();
    if (!host_port || ec) {
        logger::warn(kTarget, "Invalid metrics.listen — running without metrics",
                     {{"raw", config.listen}, {"expected", "IP:PORT, e.g. 127.0.0.1:9749"}});
        return std::nullopt;
    }
    const net::ip::tcp::endpoint wanted(address, host_port->port);
    auto listener = httpd::listen(executor, wanted);
    if (!listener) {
        logger::warn(kTarget, "Metrics failed to bind — running without metrics",
                     {{"addr", httpd::endpoint_text(wanted)}, {"error", listener.error().message()}});
        return std::nullopt;
    }
    // The endpoint is read back from the listener, so a configured port 0 is logged and returned
    // as the port actually bound.
    const net::ip::tcp::endpoint bound = listener->endpoint;
    logger::info(kTarget, "Metrics listening", {{"addr", httpd::endpoint_text(bound)}});

    auto shared = std::make_shared<const Sources>(std::move(sources));
    auto handler = [shared, blocking](const httpd::Request& req, const IpAddr&) {
        return respond(req, shared, blocking);
    };
    httpd::spawn_server(executor, std::move(*listener), std::move(handler), nullptr, httpd::Limits{},
                        std::string(kTarget), "metrics server");
    return bound;
}

}  // namespace tarvo::metrics

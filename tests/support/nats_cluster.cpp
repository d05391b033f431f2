/*
 * Runs and watches a set of nats-server processes for tests, each inside a FleetNet node's network
 * namespace. The constructor lays out a directory per server. start() optionally makes a CA and
 * one server certificate, writes every configuration, launches every process and polls the
 * monitoring port until all are healthy. kill() and restart() act on one server and reuse its
 * directory, configuration and store. Failures are reported through error_, with the output tails
 * that logs() gathers.
 */
#include "support/nats_cluster.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/command.h"

namespace tarvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kNsenter = "/usr/bin/nsenter";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr int kClientPort = 4222;
constexpr int kRoutePort = 6222;
constexpr int kMonitorPort = 8222;

// Runs a helper to completion, with its output under out. It succeeds only on exit status 0 within
// 30 seconds.
bool run(std::vector<std::string> argv, const fs::path& out) {
    Process p(plain_child(std::move(argv), out));
    return p.wait_exit(30s) == 0;
}

// A string in the server's configuration syntax.
std::string conf_string(const std::string& text) {
    // Escapes quotes and backslashes: the text a"b becomes "a\"b".
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

std::string tail(const std::string& text, std::size_t bytes = 3000) {
    // Keeps only the last bytes: a 5000-byte text becomes "..." followed by its final 3000 bytes.
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

}  // namespace

std::string nats_server_binary() {
    for (const char* candidate : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    // Falls back to the shell's lookup and trims its trailing line feed and spaces. Only an
    // absolute executable path is accepted, so a builtin or alias name yields empty.
    std::string found = command_output("command -v nats-server");
    while (!found.empty() && (found.back() == '\n' || found.back() == ' ')) found.pop_back();
    return !found.empty() && found.front() == '/' && ::access(found.c_str(), X_OK) == 0 ? found
                                                                                        : "";
}

NatsCluster::NatsCluster(const FleetNet& net, Options options)
    : net_(net), options_(std::move(options)), binary_(nats_server_binary()) {
    // Default placement: servers = 3 gives nodes 0, 1 and 2.
    if (options_.nodes.empty()) {
        for (std::size_t i = 0; i < options_.servers; ++i) options_.nodes.push_back(i);
    }
    for (std::size_t i = 0; i < options_.nodes.size(); ++i) {
        Server s;
        s.node = options_.nodes[i];
        // Directories follow the server index (s0, s1, ...), not the node number, just as names
        // do.
        s.dir = dir_ / fmt::format("s{}", i);
        fs::create_directories(s.dir / "store");
        servers_.push_back(std::move(s));
    }
}

NatsCluster::~NatsCluster() {
    for (std::size_t i = 0; i < servers_.size(); ++i) kill(i);
}

std::string NatsCluster::name(std::size_t server) const {
    return fmt::format("n{}", server);
}

std::string NatsCluster::url(std::size_t server) const {
    return fmt::format("{}://{}:{}", options_.tls ? "tls" : "nats", net_.addr(node(server)),
                       kClientPort);
}

std::vector<std::string> NatsCluster::urls() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < servers_.size(); ++i) out.push_back(url(i));
    return out;
}

std::string NatsCluster::ca_file() const {
    return options_.tls ? (dir_ / "ca.pem").string() : "";
}

bool NatsCluster::make_pki() {
    const fs::path d = dir_.path();
    std::string san;
    for (const auto& s : servers_) {
        // The certificate lists each server's node address, as IP:a,IP:b. One certificate
        // therefore serves all servers, and clients checking the address they dialled accept it.
        san += (san.empty() ? "IP:" : ",IP:") + net_.addr(s.node);
    }
    write_file(d / "server.ext",
               "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth,clientAuth\n");
    // Three openssl steps run in order: a self-signed CA, then the server key and request, then
    // the CA-signed certificate. The chain stops at the first failure. All steps write to the same
    // openssl output directory, whose stderr start() reports.
    return run({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                "/CN=Tarvo fleet test CA", "-keyout", (d / "ca.key").string(), "-out",
                (d / "ca.pem").string()},
               d / "openssl") &&
           run({kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-subj", "/CN=fleet", "-keyout", (d / "server.key").string(), "-out",
                (d / "server.csr").string()},
               d / "openssl") &&
           run({kOpenssl, "x509", "-req", "-in", (d / "server.csr").string(), "-CA",
                (d / "ca.pem").string(), "-CAkey", (d / "ca.key").string(), "-CAcreateserial",
                "-days", "2", "-extfile", (d / "server.ext").string(), "-out",
                (d / "server.pem").string()},
               d / "openssl");
}

void NatsCluster::write_config(std::size_t server) {
    const Server& s = servers_[server];
    const std::string& addr = net_.addr(s.node);
    // JetStream is capped at 64 MiB of memory and 4 GiB of file store. Names and paths go through
    // conf_string, so quotes in them stay inside the string.
    std::string conf = fmt::format(
        "server_name: {}\n"
        "listen: \"{}:{}\"\n"
        "http: \"{}:{}\"\n"
        "jetstream {{\n"
        "  store_dir: {}\n"
        "  max_memory_store: 67108864\n"
        "  max_file_store: 4294967296\n"
        "}}\n",
        conf_string(name(server)), addr, kClientPort, addr, kMonitorPort,
        conf_string((s.dir / "store").string()));
    // A single server gets no cluster block. Otherwise each server lists routes to every other
    // server on the route port.
    if (servers_.size() > 1) {
        std::string routes;
        for (std::size_t j = 0; j < servers_.size(); ++j) {
            if (j == server) continue;
            routes += fmt::format("    \"nats-route://{}:{}\"\n", net_.addr(servers_[j].node),
                                  kRoutePort);
        }
        conf += fmt::format(
            "cluster {{\n"
            "  name: tvfleet\n"
            "  listen: \"{}:{}\"\n"
            "  routes: [\n{}  ]\n"
            "}}\n",
            addr, kRoutePort, routes);
    }
    if (options_.tls) {
        conf += fmt::format(
            "tls {{\n"
            "  cert_file: {}\n"
            "  key_file: {}\n"
            "  ca_file: {}\n"
            "  timeout: 5\n"
            "}}\n",
            conf_string((dir_ / "server.pem").string()),
            conf_string((dir_ / "server.key").string()), conf_string(ca_file()));
    }
    if (!options_.user.empty()) {
        conf += fmt::format("authorization {{\n  user: {}\n  password: {}\n}}\n",
                            conf_string(options_.user), conf_string(options_.password));
    }
    write_file(s.dir / "nats.conf", conf);
}

bool NatsCluster::launch(std::size_t server) {
    Server& s = servers_[server];
    // Each launch gets a fresh run<N> output directory, so logs() can read the latest one at runs
    // - 1.
    const fs::path out = s.dir / fmt::format("run{}", s.runs++);
    s.process =
        std::make_unique<Process>(plain_child({kNsenter, "--net=" + net_.netns_path(s.node),
                                               binary_, "-c", (s.dir / "nats.conf").string()},
                                              out));
    // Always returns true; whether the server actually came up shows only in wait_healthy.
    return true;
}

bool NatsCluster::start(std::chrono::milliseconds timeout) {
    // Checks run in order: binary, network, then certificates. Each failure leaves its reason in
    // error_.
    if (binary_.empty()) {
        error_ = "nats-server is not installed";
        return false;
    }
    if (!net_.ok()) {
        error_ = "the fleet network is not up: " + net_.error();
        return false;
    }
    if (options_.tls && !make_pki()) {
        error_ = "openssl failed: " + read_file(dir_ / "openssl/stderr.txt");
        return false;
    }
    // Every server is launched before any waiting, so the servers all run while health is polled.
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        write_config(i);
        launch(i);
    }
    return wait_healthy(timeout);
}

void NatsCluster::kill(std::size_t server) {
    Server& s = servers_.at(server);
    // A server that is not running is skipped, so repeating kill does nothing.
    if (!s.process) return;
    s.process->send(SIGKILL);
    (void)s.process->wait_exit(10s);
    s.process.reset();
}

bool NatsCluster::restart(std::size_t server, std::chrono::milliseconds timeout) {
    kill(server);
    // Relaunches with the configuration start() wrote and the same store directory.
    launch(server);
    return wait_healthy(timeout);
}

std::string NatsCluster::monitor(std::size_t server, const std::string& path) const {
    const std::string& addr = net_.addr(node(server));
    // curl runs inside the node's namespace with a 2-second cap and stderr discarded, so a failure
    // yields empty output.
    return command_output(net_.in(
        node(server),
        fmt::format("{} -s -m 2 'http://{}:{}{}' 2>/dev/null", kCurl, addr, kMonitorPort, path)));
}

bool NatsCluster::server_healthy(std::size_t server, std::string& why) const {
    // Parsing without exceptions turns empty or malformed output into a non-object, which counts
    // as unhealthy.
    const auto health =
        nlohmann::json::parse(monitor(server, "/healthz?js-enabled-only=true"), nullptr, false);
    if (!health.is_object() || health.value("status", "") != "ok") {
        why = fmt::format("{} not healthy: {}", name(server), health.dump());
        return false;
    }
    // A lone server has no meta group to agree on, so JetStream health is enough.
    if (servers_.size() == 1) return true;
    const auto jsz = nlohmann::json::parse(monitor(server, "/jsz"), nullptr, false);
    if (!jsz.is_object() || !jsz.contains("meta_cluster") ||
        jsz["meta_cluster"].value("leader", "").empty()) {
        why = fmt::format("{} knows no meta leader: {}", name(server), jsz.dump());
        return false;
    }
    return true;
}

bool NatsCluster::healthy() const {
    std::string why;
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        // Killed servers are skipped, and the reason is discarded here.
        if (servers_[i].process && !server_healthy(i, why)) return false;
    }
    return true;
}

bool NatsCluster::wait_healthy(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string why;
    for (;;) {
        bool all = true;
        // The scan stops at the first unhealthy server, so why names that server when time runs
        // out.
        for (std::size_t i = 0; i < servers_.size() && all; ++i) {
            Server& s = servers_[i];
            if (!s.process) continue;
            // A process that has already ended fails the wait at once with the tail of its stderr,
            // instead of polling until the deadline.
            if (s.process->wait_exit(0ms)) {
                error_ = fmt::format("{} exited: {}", name(i), tail(s.process->err()));
                s.process.reset();
                return false;
            }
            all = server_healthy(i, why);
        }
        if (all) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = fmt::format("not healthy in time: {}\n{}", why, logs());
            return false;
        }
        // Each probe starts curl in a namespace: ask a few times a second, not more.
        std::this_thread::sleep_for(100ms);
    }
}

std::string NatsCluster::logs() const {
    std::string out;
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        const Server& s = servers_[i];
        // Servers never launched have no output to show.
        if (s.runs == 0) continue;
        const fs::path last = s.dir / fmt::format("run{}", s.runs - 1);
        out +=
            fmt::format("--- {} ({}):\n{}{}", name(i), net_.addr(s.node),
                        tail(read_file(last / "stdout.txt")), tail(read_file(last / "stderr.txt")));
    }
    return out;
}

}  // namespace tarvo::test

#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/fleet_net.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarvo::test {

// The Debian nats-server, or empty when it is not installed.
std::string nats_server_binary();

// nats-server processes with JetStream, one in each of some nodes of a FleetNet, clustered
// over the fleet's switch. Clients reach them on port 4222 of the node addresses;
// monitoring answers on port 8222 there. Each server keeps its store, configuration and
// output in a directory of its own, so a restart finds its data again.
class NatsCluster {
public:
    struct Options {
        std::size_t servers = 3;
        std::vector<std::size_t> nodes;  // the nodes hosting them; empty: 0 .. servers-1
        bool tls = false;                // TLS required of clients, with a CA of this run
        std::string user;                // with a password: required of clients
        std::string password;
    };

    NatsCluster(const FleetNet& net, Options options);
    ~NatsCluster();  // kills every server
    NatsCluster(const NatsCluster&) = delete;
    NatsCluster& operator=(const NatsCluster&) = delete;

    // Starts every server and waits until all report JetStream healthy and know the leader of
    // the JetStream meta group. error() says what went wrong otherwise.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void kill(std::size_t server);  // SIGKILL; its store stays
    // Starts a killed server again on the same store, and waits as start() does.
    bool restart(std::size_t server, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // All servers healthy and agreed on a meta leader (the running ones only, after kill()).
    bool healthy() const;

    std::size_t size() const { return servers_.size(); }
    std::size_t node(std::size_t server) const { return servers_.at(server).node; }
    std::string name(std::size_t server) const;  // server_name, as JetStream reports leaders
    std::vector<std::string> urls() const;       // "nats://<addr>:4222" or "tls://<addr>:4222"
    std::string url(std::size_t server) const;
    std::string ca_file() const;  // empty without tls
    const std::string& user() const { return options_.user; }
    const std::string& password() const { return options_.password; }
    const std::string& error() const { return error_; }
    // GET `path` (e.g. "/jsz") of server's monitoring port, from inside its node; empty on
    // failure.
    std::string monitor(std::size_t server, const std::string& path) const;
    // The tail of each server's output, for failure messages.
    std::string logs() const;

private:
    struct Server {
        std::size_t node = 0;
        std::filesystem::path dir;
        std::unique_ptr<Process> process;
        int runs = 0;
    };
    bool make_pki();
    void write_config(std::size_t server);
    bool launch(std::size_t server);
    bool wait_healthy(std::chrono::milliseconds timeout);
    bool server_healthy(std::size_t server, std::string& why) const;

    const FleetNet& net_;
    Options options_;
    std::string binary_;
    TempDir dir_;
    std::vector<Server> servers_;
    std::string error_;
};

}  // namespace tarvo::test

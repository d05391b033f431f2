#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarvo::test {

// A switch of the test's own: a network namespace holding a Linux bridge, and `nodes`
// namespaces each joined to it by a veth pair. Every node sees the same interface name
// (ifname()) with its own IPv4 address in a /24 of this run. Names carry the process id
// and a counter; a namespace of that name that exists already is left alone, and only
// what this object made is deleted at scope end.
class FleetNet {
public:
    explicit FleetNet(std::size_t nodes);
    ~FleetNet();
    FleetNet(const FleetNet&) = delete;
    FleetNet& operator=(const FleetNet&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    std::size_t size() const { return nodes_.size(); }

    const std::string& ns(std::size_t i) const { return nodes_.at(i).ns; }
    const std::string& addr(std::size_t i) const { return nodes_.at(i).addr; }
    const std::string& ifname() const { return ifname_; }
    const std::string& switch_ns() const { return switch_ns_; }
    // "ip netns exec <ns> <command>": for std::system, popen and the like.
    std::string in(std::size_t i, const std::string& command) const;
    // Node i's namespace as a path to setns or `nsenter --net=` into. It stays valid in a
    // private mount namespace, where /run/netns may be another directory: a holder process
    // keeps the namespace and names it.
    const std::string& netns_path(std::size_t i) const { return nodes_.at(i).netns_path; }

    // Takes node i off the switch (the bridge end of its veth down) and puts it back.
    void cut(std::size_t i);
    void mend(std::size_t i);

private:
    struct Node {
        std::string ns;
        std::string addr;
        std::string port;  // the veth's bridge end, in the switch namespace
        std::string netns_path;
        bool made = false;
        std::unique_ptr<Process> holder;
    };
    bool fail(std::string what);
    bool add_node(std::size_t i, unsigned subnet);

    std::string run_;  // process id and counter, in every name
    std::string switch_ns_;
    bool made_switch_ = false;
    std::string ifname_ = "fl0";
    std::vector<Node> nodes_;
    TempDir dir_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace tarvo::test

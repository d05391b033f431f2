/*
 * Builds a private virtual switch with the `ip` tool: a switch namespace holding bridge br0, and
 * one namespace per node joined to it by a veth pair. Every step goes through run, which checks
 * the shell's exit status. The first failure is kept in error_, and ok_ stays false. A holder
 * process keeps each node namespace reachable through its /proc path. The destructor kills the
 * holders, then deletes only the namespaces this object created.
 */
#include "support/fleet_net.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "support/command.h"
#include "support/poll.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIp = "/usr/bin/ip";

// Runs `command` with its output kept: empty when it succeeded, else what it printed.
bool run(const std::string& command, std::string& why) {
    // The appended echo puts the exit status in the output. rfind takes the last "rc=", and the
    // exact five-character "rc=0\n" matches 0 only, not "rc=127\n".
    const std::string out = command_output(command + "; echo \"rc=$?\"");
    const auto at = out.rfind("rc=");
    if (at != std::string::npos && out.compare(at, 5, "rc=0\n") == 0) return true;
    why = command + ": " + out;
    return false;
}

// Returns readlink's raw text, newline included; callers only compare two such texts.
std::string ns_inode(const std::string& command) {
    return command_output(command);
}

}  // namespace

FleetNet::FleetNet(std::size_t nodes) {
    // A counter kept across instances, so two FleetNets in one process get different names.
    static unsigned serial = 0;
    const unsigned n = serial++;
    const auto pid = static_cast<unsigned>(::getpid());
    run_ = fmt::format("{}_{}", pid, n);
    switch_ns_ = "tvflsw" + run_;
    // The namespaces are private to this run already; a subnet of its own as well keeps the
    // addresses apart in the logs of runs side by side.
    const unsigned subnet = (pid + n * 37) % 254 + 1;
    nodes_.resize(nodes);

    std::string why;
    // Set only when `netns add` succeeds, so a namespace of this name that existed already fails
    // here and is never deleted by the destructor.
    made_switch_ = run(fmt::format("{} netns add {} 2>&1", kIp, switch_ns_), why);
    if (!made_switch_) {
        fail(why);
        return;
    }
    const std::string sw = fmt::format("{} -n {} ", kIp, switch_ns_);
    // The || chain stops at the first failing step, and `why` holds that step's output.
    if (!run(sw + "link set lo up 2>&1", why) ||
        !run(sw + "link add br0 type bridge stp_state 0 forward_delay 0 2>&1", why) ||
        !run(sw + "link set br0 up 2>&1", why)) {
        fail(why);
        return;
    }
    for (std::size_t i = 0; i < nodes; ++i) {
        // On failure the loop stops. Later nodes keep made == false, so the destructor skips them.
        if (!add_node(i, subnet)) return;
    }
    ok_ = true;
}

bool FleetNet::add_node(std::size_t i, unsigned subnet) {
    Node& node = nodes_[i];
    node.ns = fmt::format("tvfln{}_{}", run_, i);
    node.addr = fmt::format("10.77.{}.{}", subnet, i + 1);
    node.port = fmt::format("p{}", i);
    std::string why;
    // Recorded before the steps that follow, so the namespace is deleted even if one of them
    // fails.
    node.made = run(fmt::format("{} netns add {} 2>&1", kIp, node.ns), why);
    if (!node.made) return fail(why);
    const std::string sw = fmt::format("{} -n {} ", kIp, switch_ns_);
    const std::string nd = fmt::format("{} -n {} ", kIp, node.ns);
    // The veth is created in the switch namespace and its peer is moved into the node namespace
    // under ifname_, so every node sees the same interface name.
    if (!run(fmt::format("{}link add {} type veth peer name {} netns {} 2>&1", sw, node.port,
                         ifname_, node.ns),
             why) ||
        !run(fmt::format("{}link set {} master br0 up 2>&1", sw, node.port), why) ||
        !run(nd + "link set lo up 2>&1", why) ||
        !run(fmt::format("{}addr add {}/24 dev {} 2>&1", nd, node.addr, ifname_), why) ||
        !run(fmt::format("{}link set {} up 2>&1", nd, ifname_), why)) {
        return fail(why);
    }
    node.holder = std::make_unique<Process>(
        plain_child({kIp, "netns", "exec", node.ns, "/usr/bin/sleep", "3600"},
                    dir_ / fmt::format("holder{}", i)));
    node.netns_path = fmt::format("/proc/{}/ns/net", node.holder->pid());
    // `want` is the namespace link as seen from inside the node. Polling up to 10 s until the
    // holder's link matches guarantees that netns_path names the node namespace and not the one
    // the holder started in.
    const std::string want = ns_inode(in(i, "readlink /proc/self/ns/net"));
    if (!poll_until([&] { return ns_inode("readlink " + node.netns_path) == want; }, 10s)) {
        return fail(
            fmt::format("the holder of {} did not enter it: {}", node.ns, node.holder->err()));
    }
    return true;
}

// Keeps the first error only, and returns false so that callers can `return fail(...)`.
bool FleetNet::fail(std::string what) {
    ok_ = false;
    if (error_.empty()) error_ = std::move(what);
    return false;
}

FleetNet::~FleetNet() {
    for (auto& node : nodes_) {
        // The holder goes first, so no process of this object is left in the namespace being
        // deleted.
        node.holder.reset();  // kills and reaps it
        if (node.made) (void)command_output(fmt::format("{} netns del {}", kIp, node.ns));
    }
    // The veths go with the node namespaces; the bridge with its own.
    if (made_switch_) (void)command_output(fmt::format("{} netns del {}", kIp, switch_ns_));
}

std::string FleetNet::in(std::size_t i, const std::string& command) const {
    return fmt::format("{} netns exec {} {}", kIp, ns(i), command);
}

void FleetNet::cut(std::size_t i) {
    std::string why;
    // A failed cut or mend is recorded like a setup failure and clears ok_.
    if (!run(fmt::format("{} -n {} link set {} down 2>&1", kIp, switch_ns_, nodes_.at(i).port),
             why))
        fail(why);
}

void FleetNet::mend(std::size_t i) {
    std::string why;
    if (!run(fmt::format("{} -n {} link set {} up 2>&1", kIp, switch_ns_, nodes_.at(i).port), why))
        fail(why);
}

}  // namespace tarvo::test

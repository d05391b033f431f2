#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarvo::test {

// The built daemon copied into a temporary layout: T/tarvo beside T/configs. The daemon
// runs in a mount namespace of its own where T/var/log/tarvo, T/var/run and
// T/var/lib/tarvo stand in for the machine's directories, so a test neither reads nor
// disturbs the logs and state of a daemon an operator runs, or of another test.
class DaemonLayout {
public:
    explicit DaemonLayout(const std::string& config_yaml, const std::string& rules_yaml = "[]\n");

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path binary() const { return dir_ / "tarvo"; }
    std::filesystem::path configs() const { return dir_ / "configs"; }
    // What the daemon sees as /var/log/tarvo.
    std::filesystem::path log_dir() const { return dir_ / "var/log/tarvo"; }
    // The stand-ins and the machine paths they cover, in mount order.
    BindMounts private_dirs() const;

    // Starts the daemon (behind `prefix`, e.g. {"unshare", "-n"}) with TERM=dumb,
    // TARVO_LOG=debug and NO_COLOR=1 on top of `env`, in its private mount namespace.
    // Unless `env` sets PATH, a preloaded stand-in for libnftables accepts every script and
    // changes nothing (TARVO_NFT_STAND_IN_REFUSE and _LOG in `env` steer it): only a daemon
    // in a network namespace of the test's own may reach the kernel.
    std::unique_ptr<Process> start(const std::vector<std::string>& env = {},
                                   std::optional<uid_t> uid = std::nullopt,
                                   std::filesystem::path executable = {},
                                   std::vector<std::string> prefix = {}) const;

private:
    TempDir dir_;
};

// Lines every test configuration starts with; capture on loopback needs no test bed.
inline constexpr const char* kLoopbackConfig =
    "mode: Block\n"
    "capture_interface: lo\n"
    "promiscuous: false\n"
    "buffer_size_mb: 4\n"
    "timeout_ms: 10\n"
    "snaplen: 65535\n"
    "dashboard: {enabled: false}\n"
    "metrics: {enabled: false}\n";

// kLoopbackConfig capturing on `interface` instead.
std::string config_for(const std::string& interface);

bool is_root();

}  // namespace tarvo::test

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.h"
#include "util/net.h"

namespace tarvo::ui {

// An interface as the banner lists it.
struct InterfaceRow {
    std::string name;
    std::string description;
    std::size_t addresses = 0;
};

// Everything the startup banner shows, gathered by the startup sequence.
struct BannerInput {
    int theme = 1;
    bool colour = false;
    bool export_active = false;
    std::string interface;
    std::string filter;
    std::string mode;  // "Block", "Monitor" or "Off"
    bool promiscuous = false;
    std::uint64_t buffer_size_mb = 0;
    bool log_normal_traffic = false;
    std::uint64_t normal_sample_divisor = 1;
    std::string default_action;
    bool auto_cleanup = false;
    std::uint64_t block_timeout_seconds = 0;
    std::string configs_dir;
    std::size_t rule_count = 0;
    std::vector<std::string> preblocked;  // the addresses blocked at startup
    std::optional<std::string> dashboard;  // "http://host:port" while the dashboard runs
    std::optional<std::string> token;
    // Standard output is a terminal. Elsewhere (a journal, a file) the token is not
    // printed: the banner names token_file, where it is kept, instead.
    bool token_on_terminal = true;
    std::string token_file;
    std::string hostname;
    std::string kernel;
    std::string timestamp;  // "%Y-%m-%d %H:%M:%S UTC"
    Expected<std::vector<InterfaceRow>, std::string> interfaces = std::vector<InterfaceRow>{};
};

// One piece of the banner and the pause after it: the banner unrolls line by line.
struct BannerStep {
    std::string text;
    std::chrono::milliseconds pause{0};
};

std::vector<BannerStep> startup_banner(const BannerInput& in);
// The banner's whole text, without the pauses.
std::string render(const std::vector<BannerStep>& steps);

// "[" + bar + "] " + percent: rules and startup blocks, capped at 100.
std::string posture_gauge(std::size_t rules, std::size_t blocked);

// The host's name (/proc/sys/kernel/hostname, else $HOSTNAME, else "unknown"), the
// kernel release (`uname -r`, else "Linux") and the current UTC time.
std::string host_name(const std::optional<std::string>& hostname_env);
std::string kernel_release();
std::string utc_timestamp();

// Writes the steps to standard output, pausing on the io_context between them.
net::awaitable<void> print_banner(std::vector<BannerStep> steps);

}  // namespace tarvo::ui

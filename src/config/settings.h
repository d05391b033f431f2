#pragma once

// The configuration's settings, section by section, as the loader fills them in. Components
// that take a section include this header, not the loader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::config {

enum class OperationMode : std::uint8_t { Block = 0, Monitor = 1, Off = 2 };

std::string_view describe(OperationMode mode);  // "Block", "Monitor", "Off"

struct ExportConfig {
    bool enabled = false;
    std::optional<std::string> webhook_url;
    std::optional<std::string> storage_path;
    std::optional<std::string> socket_addr;
    std::uint64_t batch_size = 50;
    std::uint64_t flush_interval_secs = 10;
    std::uint64_t webhook_timeout_secs = 5;
    std::uint32_t webhook_retry_count = 3;
};

struct DashboardConfig {
    bool enabled = true;
    std::string host = "127.0.0.1";
    std::uint16_t port = 7878;
};

// The Prometheus endpoint: loopback by default, as exporters bind.
struct MetricsConfig {
    bool enabled = true;
    std::string listen = "127.0.0.1:9749";
};

struct FastPathConfig {
    bool enable_sampling = false;
    double sampling_rate_high = 0.3;
    bool enable_aggregation = false;
    std::uint64_t aggregation_window_ms = 1000;
};

struct BlockingConfig {
    std::string iptables_chain = "TARVO";
    std::uint64_t block_timeout_seconds = 3600;
    std::string default_action = "drop";
    bool enabled = true;
    bool auto_cleanup = true;
    bool flush_on_exit = false;
    // Operator blocks are kept in the state directory and restored at the next start.
    bool persist_blocks = true;
};

// Detections turned into kernel blocks of their sources.
struct ResponseConfig {
    bool auto_block = false;
    // Detection category names ("SYN_SCAN", ...); the daemon refuses an unknown one.
    std::vector<std::string> categories = {"SYN_SCAN", "CONNECT_SCAN", "NULL_SCAN", "FIN_SCAN",
                                           "XMAS_SCAN", "ACK_SCAN", "UDP_SCAN", "OS_SCAN",
                                           "SYN_FLOOD", "PING_FLOOD", "PING_SWEEP"};
    std::optional<std::uint64_t> block_seconds;  // absent: blocking.block_timeout_seconds
    // A source blocked again within a day gets this many times its last duration.
    std::uint64_t repeat_factor = 2;
    std::uint64_t max_block_seconds = 604'800;
    std::uint64_t max_blocks = 100'000;  // automatic blocks at once
    std::uint64_t max_new_per_second = 200;
};

// Decisions and events shared with the other hosts of a fleet through a JetStream cluster.
struct FleetConfig {
    bool enabled = false;
    std::vector<std::string> servers;  // "nats://host:4222", "tls://host:4222"
    std::string host;                  // this host's name in the fleet; the hostname when empty
    std::string credentials;           // a credentials file (JWT and seed), or
    std::string user;                  // user and a password read from password_file
    std::string password_file;
    std::string tls_ca;                // the servers' CA; the system store when empty
    bool share_blocks = true;          // publish this host's blocks and unblocks
    bool apply_blocks = true;          // apply the other hosts' ones
    bool publish_events = true;        // every export event into the event stream
    std::uint64_t events_max_age_secs = 7 * 86'400;
    std::uint64_t events_max_bytes = 1ULL << 30;
    std::uint64_t spool_limit_mb = 256;  // events kept on disk while the servers are away
};

struct LoggingConfig {
    std::string level = "info";
    std::string file_path = "/var/log/tarvo/tarvo.log";
    bool json_format = true;
    std::uint64_t max_file_size_mb = 100;
    std::uint32_t rotation_count = 5;
    bool console_output = true;
    bool log_normal_traffic = false;
    std::uint64_t normal_sample_divisor = 100;
    std::uint64_t normal_ring_capacity = 200;
    std::uint64_t normal_channel_depth = 4096;
};

// The daemon's configuration, read once at startup and never changed. A default-built
// record is the built-in configuration used when no file exists.
struct TarvoConfig {
    OperationMode mode = OperationMode::Block;
    std::string capture_interface = "auto";
    bool promiscuous = true;
    std::uint64_t buffer_size_mb = 64;
    std::uint64_t timeout_ms = 10;
    std::uint32_t snaplen = 65535;
    std::optional<std::string> bpf_filter;
    std::vector<std::string> trusted_cidrs;
    ExportConfig export_section;  // the `export` section; the word is a C++ keyword
    DashboardConfig dashboard;
    MetricsConfig metrics;
    FastPathConfig fast_path;
    BlockingConfig blocking;
    ResponseConfig response;
    FleetConfig fleet;
    LoggingConfig logging;
};

}  // namespace tarvo::config

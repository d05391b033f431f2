#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/ring.h"

namespace tarvo::logger {

enum class LogLevel : std::uint8_t { Block = 0, Alert = 1, Normal = 2, Threat = 3, Error = 4 };

std::string_view describe(LogLevel level);  // "block", "alert", ...

// One security event as the rings keep it.
struct LogEntry {
    std::string time;  // local "%H:%M:%S%.3f"
    LogLevel level = LogLevel::Normal;
    std::string src_ip;
    std::string dst_ip;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::string proto;
    std::string process;  // at most 32 characters
    std::string detail;   // at most 64 characters (normal entries: "allow")

    static LogEntry make(std::string_view time, LogLevel level, std::string_view src_ip,
                         std::string_view dst_ip, std::uint16_t src_port, std::uint16_t dst_port,
                         std::string_view proto, std::string_view process, std::string_view detail);
    // make() into an existing entry, reusing its strings' storage.
    void assign(std::string_view time, LogLevel level, std::string_view src_ip,
                std::string_view dst_ip, std::uint16_t src_port, std::uint16_t dst_port,
                std::string_view proto, std::string_view process, std::string_view detail);
};

// The first `n` characters (code points) of UTF-8 text.
std::string_view cut_chars(std::string_view text, std::size_t n);

// The packet loop keeps its latest entries and threats in rings of these capacities.
inline constexpr std::size_t kRecentLogsCapacity = 50;
inline constexpr std::size_t kRecentThreatsCapacity = 20;

}  // namespace tarvo::logger

#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "export/event.h"

namespace tarvo::test {

// Export event number `n`: its second after the epoch, and its number in the detail, so
// that a consumer's output tells which events arrived and in what order.
inline exports::ExportEvent numbered(std::size_t n) {
    using exports::ExportEvent;
    return ExportEvent::make(exports::ExportKind::Alert, exports::ExportSeverity::High,
                             ExportEvent::Clock::time_point{} + std::chrono::seconds{n},
                             "203.0.113.9", "10.0.0.5", 51514, 22, "TCP", "sshd",
                             fmt::format("event={}", n));
}

// The number of a numbered() event as exported in JSON; none for any other event.
inline std::optional<std::size_t> number_of(const nlohmann::ordered_json& event) {
    const auto detail = event.value("detail", std::string());
    if (!detail.starts_with("event=")) return std::nullopt;
    return std::stoul(detail.substr(6));
}

}  // namespace tarvo::test

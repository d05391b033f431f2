/*
 * Lists the rotated copies of a live log, sorted by name, for the logger tests.
 */
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::logger {

// The rotated copies of `live` in `dir`, by name.
inline std::vector<std::string> copies_of(const std::filesystem::path& dir, const std::string& live) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // alerts.log.x matches alerts.log, but alerts.log itself and alerts.logx do not.
        if (name.size() > live.size() && name.starts_with(live + ".")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tarvo::logger

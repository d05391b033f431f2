#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "util/expected.h"

namespace tarvo::config {

inline constexpr const char* kConfigDirName = "configs";
inline constexpr const char* kPlatformFile = "tarvo.linux.yaml";
inline constexpr const char* kCommonFile = "tarvo.common.yaml";
inline constexpr const char* kRulesFile = "rules.yaml";

// The first of exe_dir/configs, exe_dir/../configs, exe_dir/../../configs that resolves
// to a directory (canonical path); otherwise the relative path "configs".
std::filesystem::path find_config_dir();
// The same search starting from a given executable path (symbolic links resolved).
std::filesystem::path find_config_dir_from(const std::filesystem::path& executable);

// Parses configuration text. The error names the problem and, where known, its line
// and column.
Expected<TarvoConfig, std::string> parse_config(std::string_view yaml);

// Loads tarvo.linux.yaml, else tarvo.common.yaml, else the built-in defaults (with a
// warning). A file that exists but cannot be read or parsed is an error.
Expected<TarvoConfig, std::string> load_config(const std::filesystem::path& dir);

}  // namespace tarvo::config

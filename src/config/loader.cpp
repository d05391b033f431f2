/*
 * Turns the daemon's YAML configuration into a TarvoConfig and finds which file to read.
 * parse_config checks the text is UTF-8, reads it with fixed size and nesting limits, and hands
 * the tree to parse_into, whose table pairs each known key with a handler that writes straight
 * into one field of the config; a nested section is a handler holding its own table. After the
 * walk, parse_into checks the required top-level keys and the rules that tie fields together.
 * load_config prefers the platform file over the common one and falls back to built-in defaults,
 * and find_config_dir looks for the directory beside the running executable.
 */
#include "config/loader.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "logger/logger.h"
#include "util/strings.h"
#include "util/yaml.h"

namespace tarvo::config {
namespace {

// Logger target that tags the "Loaded ... config" and "No config file" messages.
constexpr std::string_view kTarget = "tarvo::config::loader";

// A configuration is a few dozen lines; these bounds leave room and stop any input
// from making the reader run or allocate without limit.
constexpr yaml::Limits kLimits{1024 * 1024, 64, 100'000};

using Error = std::string;
using Result = std::optional<Error>;  // nullopt: the value was taken

using yaml::Node;
using yaml::ScalarType;

// How the YAML reader would name what it found, for "invalid type" errors.
std::string describe_node(const Node& node) {
    if (node.is_null()) return "null";
    if (node.is_sequence()) return "sequence";
    if (node.is_mapping()) return "map";
    switch (node.type()) {
        case ScalarType::Bool: return fmt::format("boolean `{}`", node.text);
        case ScalarType::Int: return fmt::format("integer `{}`", node.text);
        case ScalarType::Float: return fmt::format("floating point `{}`", node.text);
        default: return fmt::format("string \"{}\"", node.text);
    }
}

// Every type error starts with the dotted key and ends with where(), e.g. "export.batch_size:
// invalid type: string \"ten\", expected u..." followed by the position.
Error invalid_type(const std::string& key, const Node& node, std::string_view expected) {
    return fmt::format("{}: invalid type: {}, expected {}{}", key, describe_node(node), expected,
                       node.where());
}

// Only a scalar the reader typed as boolean is accepted; anything else, even the integer 1, is a
// type error.
Result read_bool(const std::string& key, const Node& node, bool& out) {
    if (!node.is(ScalarType::Bool)) return invalid_type(key, node, "a boolean");
    out = !node.is_false();
    return std::nullopt;
}

template <typename U>
Result read_unsigned(const std::string& key, const Node& node, U& out) {
    constexpr int kBits = std::numeric_limits<U>::digits;
    const std::string expected = fmt::format("u{}", kBits);
    if (!node.is(ScalarType::Int)) return invalid_type(key, node, expected);
    yaml::IntValue v;
    const bool fits = yaml::parse_int(node.text, v);
    // A number parse_int cannot hold, any negative other than -0, and anything above U's maximum
    // all give the same error; for std::uint16_t, 70000 gives "expected u16 (0 to 65535)".
    if (!fits || (v.negative && v.magnitude != 0) || v.magnitude > std::numeric_limits<U>::max()) {
        return fmt::format("{}: invalid value: integer `{}`, expected {} (0 to {}){}", key,
                           node.text, expected, std::numeric_limits<U>::max(), node.where());
    }
    out = static_cast<U>(v.magnitude);
    return std::nullopt;
}

// Integers are accepted where a float is expected, so "2" reads as 2.0; a number parse_number
// rejects falls through to the type error.
Result read_float(const std::string& key, const Node& node, double& out) {
    if ((node.is(ScalarType::Int) || node.is(ScalarType::Float)) && yaml::parse_number(node.text, out)) {
        return std::nullopt;
    }
    return invalid_type(key, node, "f64");
}

// Only scalars the reader typed as strings are accepted; a value it typed as a boolean or number
// is refused here even where text was meant.
Result read_string(const std::string& key, const Node& node, std::string& out) {
    if (!node.is(ScalarType::String)) return invalid_type(key, node, "a string");
    out = node.text;
    return std::nullopt;
}

Result read_optional_string(const std::string& key, const Node& node,
                            std::optional<std::string>& out) {
    // An explicit null clears a default value instead of keeping it.
    if (node.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::string s;
    if (auto err = read_string(key, node, s)) return err;
    out = std::move(s);
    return std::nullopt;
}

// Null clears the value; anything else must pass read_unsigned as a u64.
Result read_optional_unsigned(const std::string& key, const Node& node,
                              std::optional<std::uint64_t>& out) {
    if (node.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::uint64_t v = 0;
    if (auto err = read_unsigned(key, node, v)) return err;
    out = v;
    return std::nullopt;
}

Result read_string_list(const std::string& key, const Node& node, std::vector<std::string>& out) {
    // Cleared first, so a given list replaces the default rather than extending it, and null
    // leaves it empty.
    out.clear();
    if (node.is_null()) return std::nullopt;
    if (!node.is_sequence()) return invalid_type(key, node, "a sequence");
    for (const auto& item : node.items) {
        std::string s;
        if (auto err = read_string(key, item, s)) return err;
        out.push_back(std::move(s));
    }
    return std::nullopt;
}

// The text must equal describe(m) exactly for one of the three modes; the comparison is
// case-sensitive.
Result read_mode(const std::string& key, const Node& node, OperationMode& out) {
    if (!node.is_scalar()) return invalid_type(key, node, "one of `Block`, `Monitor`, `Off`");
    static constexpr std::array kModes = {OperationMode::Block, OperationMode::Monitor,
                                          OperationMode::Off};
    for (const auto m : kModes) {
        if (node.text == describe(m)) {
            out = m;
            return std::nullopt;
        }
    }
    return fmt::format("{}: unknown variant `{}`, expected one of `Block`, `Monitor`, `Off`{}", key,
                       node.text, node.where());
}

using Handler = std::function<Result(const std::string& key, const Node&)>;
using Handlers = std::vector<std::pair<std::string_view, Handler>>;

// Walks one mapping: known keys go to their handler, unknown keys are ignored unread,
// a known key given twice is an error. `seen` receives the keys that were present.
Result read_mapping(const Node& map, const std::string& path, const Handlers& handlers,
                    std::set<std::string>& seen) {
    // A section with a key but no body, such as "metrics:", keeps all its defaults.
    if (map.is_null()) return std::nullopt;  // an empty section: its defaults
    if (!map.is_mapping()) return invalid_type(path.empty() ? "configuration" : path, map, "a map");
    for (const auto& [k, value] : map.entries) {
        // Keys that are not scalars are skipped like unknown keys.
        if (!k.is_scalar()) continue;
        const std::string& name = k.text;
        const auto h = std::find_if(handlers.begin(), handlers.end(),
                                    [&](const auto& p) { return p.first == name; });
        // Unknown or misspelt keys are skipped unread, so such a field silently keeps its default.
        if (h == handlers.end()) continue;
        const std::string key = path.empty() ? name : path + "." + name;
        // Duplicates are tracked by bare name within one mapping; the dotted key is used only for
        // messages.
        if (!seen.insert(name).second) return fmt::format("duplicate field `{}`{}", name, k.where());
        if (auto err = h->second(key, value)) return err;
    }
    return std::nullopt;
}

template <typename T>
Handler field(T& target) {
    // target is captured by reference, so the handler writes into the config and must not outlive
    // it; parse_into's table lives only for the call.
    return [&target](const std::string& key, const Node& node) -> Result {
        if constexpr (std::is_same_v<T, bool>) {
            return read_bool(key, node, target);
        } else if constexpr (std::is_same_v<T, double>) {
            return read_float(key, node, target);
        } else if constexpr (std::is_integral_v<T>) {
            return read_unsigned(key, node, target);
        } else if constexpr (std::is_same_v<T, std::string>) {
            return read_string(key, node, target);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            return read_optional_string(key, node, target);
        } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
            return read_optional_unsigned(key, node, target);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            return read_string_list(key, node, target);
        } else {
            static_assert(std::is_same_v<T, OperationMode>);
            return read_mode(key, node, target);
        }
    };
}

Handler section(Handlers handlers) {
    // A fresh seen set per call limits duplicate checking to this section; a section named twice
    // at the top level is caught by the outer set.
    return [handlers = std::move(handlers)](const std::string& key, const Node& node) {
        std::set<std::string> seen;
        return read_mapping(node, key, handlers, seen);
    };
}

Result parse_into(const Node& root, TarvoConfig& c) {
    auto& e = c.export_section;
    auto& d = c.dashboard;
    auto& m = c.metrics;
    auto& f = c.fast_path;
    auto& b = c.blocking;
    auto& l = c.logging;
    auto& r = c.response;
    auto& fl = c.fleet;
    // Each pair binds a key to a handler writing into c or one of its sections through the aliases
    // above; handlers run in document order.
    const Handlers top = {
        {"mode", field(c.mode)},
        {"capture_interface", field(c.capture_interface)},
        {"promiscuous", field(c.promiscuous)},
        {"buffer_size_mb", field(c.buffer_size_mb)},
        {"timeout_ms", field(c.timeout_ms)},
        {"snaplen", field(c.snaplen)},
        {"bpf_filter", field(c.bpf_filter)},
        {"trusted_cidrs", field(c.trusted_cidrs)},
        {"export", section({{"enabled", field(e.enabled)},
                            {"webhook_url", field(e.webhook_url)},
                            {"storage_path", field(e.storage_path)},
                            {"socket_addr", field(e.socket_addr)},
                            {"batch_size", field(e.batch_size)},
                            {"flush_interval_secs", field(e.flush_interval_secs)},
                            {"webhook_timeout_secs", field(e.webhook_timeout_secs)},
                            {"webhook_retry_count", field(e.webhook_retry_count)}})},
        {"dashboard",
         section({{"enabled", field(d.enabled)}, {"host", field(d.host)}, {"port", field(d.port)}})},
        {"metrics", section({{"enabled", field(m.enabled)}, {"listen", field(m.listen)}})},
        {"fast_path", section({{"enable_sampling", field(f.enable_sampling)},
                               {"sampling_rate_high", field(f.sampling_rate_high)},
                               {"enable_aggregation", field(f.enable_aggregation)},
                               {"aggregation_window_ms", field(f.aggregation_window_ms)}})},
        {"blocking", section({{"iptables_chain", field(b.iptables_chain)},
                              {"block_timeout_seconds", field(b.block_timeout_seconds)},
                              {"default_action", field(b.default_action)},
                              {"enabled", field(b.enabled)},
                              {"auto_cleanup", field(b.auto_cleanup)},
                              {"flush_on_exit", field(b.flush_on_exit)},
                              {"persist_blocks", field(b.persist_blocks)}})},
        {"response", section({{"auto_block", field(r.auto_block)},
                              {"categories", field(r.categories)},
                              {"block_seconds", field(r.block_seconds)},
                              {"repeat_factor", field(r.repeat_factor)},
                              {"max_block_seconds", field(r.max_block_seconds)},
                              {"max_blocks", field(r.max_blocks)},
                              {"max_new_per_second", field(r.max_new_per_second)}})},
        {"fleet", section({{"enabled", field(fl.enabled)},
                           {"servers", field(fl.servers)},
                           {"host", field(fl.host)},
                           {"credentials", field(fl.credentials)},
                           {"user", field(fl.user)},
                           {"password_file", field(fl.password_file)},
                           {"tls_ca", field(fl.tls_ca)},
                           {"share_blocks", field(fl.share_blocks)},
                           {"apply_blocks", field(fl.apply_blocks)},
                           {"publish_events", field(fl.publish_events)},
                           {"events_max_age_secs", field(fl.events_max_age_secs)},
                           {"events_max_bytes", field(fl.events_max_bytes)},
                           {"spool_limit_mb", field(fl.spool_limit_mb)}})},
        {"logging", section({{"level", field(l.level)},
                             {"file_path", field(l.file_path)},
                             {"json_format", field(l.json_format)},
                             {"max_file_size_mb", field(l.max_file_size_mb)},
                             {"rotation_count", field(l.rotation_count)},
                             {"console_output", field(l.console_output)},
                             {"log_normal_traffic", field(l.log_normal_traffic)},
                             {"normal_sample_divisor", field(l.normal_sample_divisor)},
                             {"normal_ring_capacity", field(l.normal_ring_capacity)},
                             {"normal_channel_depth", field(l.normal_channel_depth)}})},
    };
    // An empty document gets its own message instead of "invalid type: null".
    if (root.is_null()) {
        return fmt::format("invalid type: empty document, expected a map of configuration keys");
    }
    if (!root.is_mapping()) return invalid_type("configuration", root, "a map");
    std::set<std::string> seen;
    if (auto err = read_mapping(root, "", top, seen)) return err;
    // Only these six top-level keys must be present; every other key and section may be left out
    // and keeps its default.
    for (const char* required :
         {"mode", "capture_interface", "promiscuous", "buffer_size_mb", "timeout_ms", "snaplen"}) {
        if (seen.count(required) == 0) return fmt::format("missing field `{}`", required);
    }
    // Zero would make a block that lifts itself at once, or one that never grows.
    for (const auto& [key, value] :
         {std::pair{"response.block_seconds", r.block_seconds.value_or(1)},
          std::pair{"response.repeat_factor", r.repeat_factor},
          std::pair{"response.max_block_seconds", r.max_block_seconds}}) {
        if (value == 0) return fmt::format("{}: invalid value: integer `0`, expected at least 1", key);
    }
    // The fleet rules apply only when the fleet is enabled; a disabled fleet may hold any
    // combination.
    if (fl.enabled && fl.servers.empty()) {
        return std::string("fleet.servers: invalid length 0, expected at least one server URL");
    }
    if (fl.enabled && !fl.credentials.empty() && !fl.user.empty()) {
        return std::string("fleet: `credentials` and `user` exclude each other");
    }
    if (fl.enabled && !fl.user.empty() && fl.password_file.empty()) {
        return std::string("fleet.password_file: missing, needed with `user`");
    }
    return std::nullopt;
}

Expected<TarvoConfig, std::string> load_file(const std::filesystem::path& path) {
    // The read is capped at the same byte limit the YAML reader enforces, so an oversized file
    // fails here.
    const auto text = yaml::read_file(path, kLimits.max_bytes);
    // Both failures are prefixed with the path, so the operator sees which file was at fault.
    if (!text) return Unexpected(fmt::format("Cannot read {}: {}", path.string(), text.error()));
    auto parsed = parse_config(*text);
    if (!parsed) {
        return Unexpected(fmt::format("Invalid configuration {}: {}", path.string(), parsed.error()));
    }
    return parsed;
}

}  // namespace

std::filesystem::path find_config_dir_from(const std::filesystem::path& executable) {
    std::error_code ec;
    // Symlinks are resolved so the search starts from the real binary; if that fails, the given
    // path is used as is.
    std::filesystem::path exe = std::filesystem::canonical(executable, ec);
    if (ec) exe = executable;
    const auto dir = exe.parent_path();
    // For a path such as "/" the parent is the path itself, so the search is skipped.
    if (!dir.empty() && dir != exe) {
        // For /opt/tarvo/bin/tarvod this tries bin/<name>, then /opt/tarvo/<name>, then
        // /opt/<name>, and returns the first that is a directory.
        for (const auto& candidate : {dir / kConfigDirName, dir / ".." / kConfigDirName,
                                      dir / "../.." / kConfigDirName}) {
            const auto resolved = std::filesystem::canonical(candidate, ec);
            if (!ec && std::filesystem::is_directory(resolved, ec)) return resolved;
        }
    }
    // The relative name, which resolves against the working directory when it is used.
    return kConfigDirName;
}

std::filesystem::path find_config_dir() {
    std::error_code ec;
    // Reading /proc/self/exe gives the running binary's path on Linux; without it the relative
    // name is used.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return kConfigDirName;
    return find_config_dir_from(exe);
}

Expected<TarvoConfig, std::string> parse_config(std::string_view yaml) {
    // Checked before parsing so the reader only ever sees valid UTF-8.
    if (!is_valid_utf8(yaml)) return Unexpected(std::string("the file is not valid UTF-8"));
    auto root = yaml::read_document(yaml, kLimits);
    if (!root) return Unexpected(std::move(root).error().text);
    TarvoConfig config;
    if (auto err = parse_into(*root, config)) return Unexpected(std::move(*err));
    return config;
}

// Only one file is read: an existing platform file is used even if it is invalid, and the common
// file is then not tried.
Expected<TarvoConfig, std::string> load_config(const std::filesystem::path& dir) {
    std::error_code ec;
    const auto platform = dir / kPlatformFile;
    const auto common = dir / kCommonFile;
    // A status error (such as no permission to the directory) counts as no file and moves on to
    // the next choice.
    if (std::filesystem::status(platform, ec).type() != std::filesystem::file_type::not_found && !ec) {
        auto c = load_file(platform);
        // Logged only on success; a failure is left to the caller to report.
        if (c) logger::info(kTarget, fmt::format("Loaded platform config: {}", platform.string()));
        return c;
    }
    if (std::filesystem::status(common, ec).type() != std::filesystem::file_type::not_found && !ec) {
        auto c = load_file(common);
        if (c) logger::info(kTarget, fmt::format("Loaded common config: {}", common.string()));
        return c;
    }
    logger::warn(kTarget,
                 fmt::format("No config file found in {} — using built-in defaults", dir.string()));
    // Reached when neither file exists; the defaults are used without checking the required keys.
    return TarvoConfig{};
}

}  // namespace tarvo::config

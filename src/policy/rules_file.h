#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "logger/logger.h"
#include "policy/engine.h"
#include "policy/rule.h"
#include "util/expected.h"
#include "util/yaml.h"

namespace tarvo::policy {

struct RuleDisabled {};

// A rule, a disabled rule, or the reason the mapping is not a rule. Bad list elements
// are dropped with their warnings; they never fail the rule.
using ParsedRule = std::variant<PolicyRule, RuleDisabled, std::string>;

ParsedRule parse_rule(const yaml::Node& mapping, std::size_t document_index);

// Every enabled rule of a rules stream, in file order. Bad documents and rules are
// reported and skipped, each one alone; nothing here fails.
std::vector<PolicyRule> parse_rules(std::string_view text);

struct Diagnostic {
    logger::Level level;
    std::string message;
};

struct ParseResult {
    std::vector<PolicyRule> rules;
    std::vector<Diagnostic> diagnostics;  // what parse_rules would have logged, in order
};

// parse_rules, with its messages collected instead of logged.
ParseResult parse_rules_collect(std::string_view text);

// Bounds on reading a rules file; a larger file is refused whole.
inline constexpr yaml::Limits kRulesLimits{16 * 1024 * 1024, 64, 2'000'000};

// Reads `path`, parses it and replaces the engine's rules. A file that cannot be read
// (missing, unreadable, not UTF-8, over the size limit) is an error (its text is
// returned) and leaves the engine's rules as they were; anything else replaces them.
Expected<std::size_t, std::string> load_rules(const std::filesystem::path& path,
                                              PolicyEngine& engine);

// The first load, at startup: load_rules, with a failure logged (the daemon then starts
// with no rules) instead of returned.
void load_rules_at_startup(const std::filesystem::path& path, PolicyEngine& engine);

// The addresses to block at startup: dst_ips entries of enabled Block rules, read from
// a rules file whose whole content is one sequence. Networks and the addresses
// 0.0.0.0 and 255.255.255.255 are left out. Errors (for the caller to treat as an
// empty list): the file cannot be read or parsed, holds other than one document, or
// its document is not a sequence.
Expected<std::vector<std::string>, std::string> read_preblock_list(const std::filesystem::path& path);

}  // namespace tarvo::policy

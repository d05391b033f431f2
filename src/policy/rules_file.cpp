/*
 * Turns a YAML rules stream into PolicyRule values and loads them into a PolicyEngine, and
 * separately pulls startup block addresses from the same kind of file. parse_rules walks each
 * document, taking either a sequence of rule mappings or a single mapping, and hands each to
 * parse_rule, whose helpers read the optional condition lists and drop bad entries with a warning.
 * Every message goes through note, which logs under kTarget or, while parse_rules_collect has set
 * the thread-local t_collect, appends a Diagnostic instead. load_rules reads and checks the file
 * before parsing, so only a read failure leaves the engine's rules untouched.
 */
#include "policy/rules_file.h"

#include <optional>

#include <fmt/format.h>

#include "logger/logger.h"
#include "util/strings.h"
#include "util/yaml.h"

namespace tarvo::policy {
namespace {

// Log target for every parse and load message in this file; the watcher uses the same string for
// its reload line.
constexpr std::string_view kTarget = "tarvo::policy::reloader";

// While set, parsing messages are collected here instead of logged.
thread_local std::vector<Diagnostic>* t_collect = nullptr;

// Collecting takes priority over logging, and the level filter is not consulted then, so a
// collected result holds debug messages even when debug logging is off.
void note(logger::Level level, std::string message) {
    if (t_collect != nullptr) {
        t_collect->push_back(Diagnostic{level, std::move(message)});
    } else if (logger::enabled(level, kTarget)) {
        logger::emit(level, kTarget, message, {}, logger::CallSite::current());
    }
}

void warn(std::string message) { note(logger::Level::Warn, std::move(message)); }
void debug(std::string message) { note(logger::Level::Debug, std::move(message)); }

// An address pattern, or the reason it is not one.
Expected<IpNetwork, std::string> parse_pattern(const std::string& text) {
    if (text.find('/') != std::string::npos) {
        const auto slash = text.find('/');
        if (!IpAddr::parse(std::string_view(text).substr(0, slash))) {
            return Unexpected(fmt::format("Invalid CIDR {}: invalid IP address syntax", text));
        }
        if (auto net = IpNetwork::parse(text)) return *net;
        return Unexpected(fmt::format("Invalid CIDR {}: invalid prefix length", text));
    }
    // A bare address becomes a single-host network, /32 for IPv4 and /128 for IPv6.
    if (auto addr = IpAddr::parse(text)) return IpNetwork(*addr, addr->is_v4() ? 32 : 128);
    return Unexpected(fmt::format("Invalid IP {}: invalid IP address syntax", text));
}

std::optional<std::vector<IpNetwork>> read_addresses(const yaml::Node* list, std::string_view which,
                                                     const std::string& id) {
    // An absent or non-sequence value gives nullopt, the same result as leaving the condition out.
    // Non-string items are skipped silently; unparsable strings warn.
    if (list == nullptr || !list->is_sequence()) return std::nullopt;
    std::vector<IpNetwork> out;
    for (const auto& item : list->items) {
        if (!item.is(yaml::ScalarType::String)) continue;
        auto pattern = parse_pattern(item.text);
        if (!pattern) {
            warn(fmt::format("Invalid {} '{}' in rule '{}': {}", which, item.text, id, pattern.error()));
            continue;
        }
        out.push_back(*pattern);
    }
    // A list whose entries were all dropped also gives nullopt, so the rule is left without this
    // condition rather than with an empty one.
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint16_t>> read_ports(const yaml::Node* list, const std::string& id) {
    if (list == nullptr || !list->is_sequence()) return std::nullopt;
    std::vector<std::uint16_t> out;
    for (const auto& item : list->items) {
        if (!item.is(yaml::ScalarType::Int)) continue;
        yaml::IntValue value;
        const bool fits = yaml::parse_int(item.text, value);
        // A negative value such as -1 is dropped with no message.
        if (fits && value.negative) continue;  // not a port, skipped silently
        // !fits covers text too large for parse_int; it and anything from 65536 up, for example
        // 70000, warn and are skipped.
        if (!fits || value.magnitude > 65535) {
            warn(fmt::format("Port value {} out of u16 range in rule '{}'", item.text, id));
            continue;
        }
        out.push_back(static_cast<std::uint16_t>(value.magnitude));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Protocol names are lowercased; non-string items are skipped, and an empty result gives nullopt.
std::optional<std::vector<std::string>> read_protocols(const yaml::Node* list) {
    if (list == nullptr || !list->is_sequence()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : list->items) {
        if (item.is(yaml::ScalarType::String)) out.push_back(to_lower(item.text));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Returns the error text, or nullopt after storing the string in out; out is not written on error.
std::optional<std::string> required_string(const yaml::Node& m, const char* key, std::string& out) {
    const yaml::Node* v = m.find(key);
    if (v == nullptr) return fmt::format("Missing required field: {}", key);
    if (!v->is(yaml::ScalarType::String)) return fmt::format("{} must be a string", key);
    out = v->text;
    return std::nullopt;
}

// A RuleDisabled matches neither branch, so a disabled rule is dropped with only parse_rule's
// debug message. failure_template is a runtime format string taking the document index and then
// the error.
void add_parsed(ParsedRule parsed, std::vector<PolicyRule>& rules, std::size_t index,
                std::string_view failure_template) {
    if (auto* rule = std::get_if<PolicyRule>(&parsed)) {
        debug(fmt::format("Parsed rule: {} ({})", rule->id, rule->name));
        rules.push_back(std::move(*rule));
    } else if (auto* error = std::get_if<std::string>(&parsed)) {
        warn(fmt::format(fmt::runtime(failure_template), index, *error));
    }
}

}  // namespace

// The order of checks matters: id and name are required even for a disabled rule, but a disabled
// rule returns before its action and conditions are read, so an unknown action there is not an
// error.
ParsedRule parse_rule(const yaml::Node& m, std::size_t /*document_index*/) {
    if (!m.is_mapping()) return std::string("rule is not a mapping");
    PolicyRule rule;
    if (auto err = required_string(m, "id", rule.id)) return *err;
    if (auto err = required_string(m, "name", rule.name)) return *err;
    if (const yaml::Node* enabled = m.find("enabled"); enabled != nullptr && enabled->is_false()) {
        debug(fmt::format("Rule {} ({}) is disabled, skipping", rule.id, rule.name));
        return RuleDisabled{};
    }
    std::string action;
    if (auto err = required_string(m, "action", action)) return *err;
    // Action names are compared case-sensitively, so "block" is reported as unknown.
    if (action == "Allow") {
        rule.action = RuleAction::Allow;
    } else if (action == "Block") {
        rule.action = RuleAction::Block;
    } else if (action == "Alert") {
        rule.action = RuleAction::Alert;
    } else {
        return fmt::format("Unknown action '{}' in rule '{}'", action, rule.id);
    }
    const yaml::Node* conditions = m.find("conditions");
    // The key must be present, but a scalar or sequence value is accepted and leaves every
    // condition unset.
    if (conditions == nullptr) return std::string("Missing required field: conditions");
    if (conditions->is_mapping()) {  // any other value imposes no conditions
        rule.src_ips = read_addresses(conditions->find("src_ips"), "src_ip", rule.id);
        rule.dst_ips = read_addresses(conditions->find("dst_ips"), "dst_ip", rule.id);
        rule.src_ports = read_ports(conditions->find("src_ports"), rule.id);
        rule.dst_ports = read_ports(conditions->find("dst_ports"), rule.id);
        rule.protocols = read_protocols(conditions->find("protocols"));
    }
    rule.enabled = true;
    // Runs after protocols has been read, so the mask reflects the parsed list.
    rule.derive_protocol_mask();
    return rule;
}

// index counts documents, not rules, so every rule in one sequence document reports the same index
// in its warning.
std::vector<PolicyRule> parse_rules(std::string_view text) {
    std::vector<PolicyRule> rules;
    std::size_t index = 0;
    yaml::for_each_document(text, kRulesLimits, [&](const yaml::Document& doc) {
        if (!doc) {
            warn(fmt::format("Skipping malformed YAML document [{}]: {}", index, doc.error().message()));
        } else if (doc->is_sequence()) {
            for (const auto& element : doc->items) {
                add_parsed(parse_rule(element, index), rules, index,
                           "Skipping malformed rule in document [{}]: {}");
            }
        } else if (doc->is_mapping()) {
            add_parsed(parse_rule(*doc, index), rules, index, "Skipping malformed rule document [{}]: {}");
        } else {
            warn(fmt::format("Unexpected YAML structure in document [{}] — expected sequence or mapping",
                             index));
        }
        ++index;
        // Returning true asks for the next document even after a malformed one.
        return true;
    });
    return rules;
}

ParseResult parse_rules_collect(std::string_view text) {
    ParseResult result;
    // The previous collector is saved and restored, so a nested call collects into its own result
    // and the outer one resumes afterwards.
    std::vector<Diagnostic>* const outer = std::exchange(t_collect, &result.diagnostics);
    result.rules = parse_rules(text);
    t_collect = outer;
    return result;
}

Expected<std::size_t, std::string> load_rules(const std::filesystem::path& path,
                                              PolicyEngine& engine) {
    // read_file refuses a file larger than kRulesLimits.max_bytes. This read and the UTF-8 check
    // are the only failures that return before replace_rules.
    const auto text = yaml::read_file(path, kRulesLimits.max_bytes);
    if (!text) return Unexpected(fmt::format("cannot read {}: {}", path.string(), text.error()));
    if (!is_valid_utf8(*text)) {
        return Unexpected(fmt::format("cannot read {}: stream did not contain valid UTF-8", path.string()));
    }
    std::vector<PolicyRule> rules = parse_rules(*text);
    // This count is taken before disabled rules are filtered out; the returned count is taken
    // after.
    logger::info(kTarget, fmt::format("Loaded {} rules from {}", rules.size(), path.string()));
    std::erase_if(rules, [](const PolicyRule& r) { return !r.enabled; });
    const std::size_t count = rules.size();
    // A file with no valid rules still replaces the set, leaving the engine with none.
    engine.replace_rules(std::move(rules));
    return count;
}

void load_rules_at_startup(const std::filesystem::path& path, PolicyEngine& engine) {
    if (auto loaded = load_rules(path, engine); !loaded) {
        logger::warn(kTarget, "Policy rules not loaded — starting with no rules",
                     {{"error", loaded.error()}});
    }
}

// Reads the file on its own, without parse_rules: only enabled, action, conditions and dst_ips are
// looked at, and id, name and address syntax are not checked.
Expected<std::vector<std::string>, std::string> read_preblock_list(const std::filesystem::path& path) {
    const auto text = yaml::read_file(path, kRulesLimits.max_bytes);
    if (!text) return Unexpected(fmt::format("cannot read {}: {}", path.string(), text.error()));
    if (!is_valid_utf8(*text)) return Unexpected(std::string("the file is not valid UTF-8"));
    std::optional<yaml::Document> doc;
    bool more = false;
    // The first document is kept; a second one sets more and returns false to stop, so more means
    // at least two documents.
    yaml::for_each_document(*text, kRulesLimits, [&](yaml::Document d) {
        more = doc.has_value();
        if (!more) doc = std::move(d);
        return !more;
    });
    if (!doc || more) return Unexpected(std::string(doc ? "more than one document" : "no document"));
    // A single document that failed to parse yields the parser's own message.
    if (!*doc) return Unexpected(doc->error().message());
    const yaml::Node& top = **doc;
    if (!top.is_sequence()) return Unexpected(std::string("the document is not a sequence"));
    std::vector<std::string> out;
    for (const auto& rule : top.items) {
        // Non-mapping elements and rules missing any of the needed fields are skipped without a
        // message.
        if (!rule.is_mapping()) continue;
        if (const auto* enabled = rule.find("enabled"); enabled != nullptr && enabled->is_false()) continue;
        const auto* action = rule.find("action");
        if (action == nullptr || !action->is(yaml::ScalarType::String) || action->text != "Block") continue;
        const auto* conditions = rule.find("conditions");
        if (conditions == nullptr || !conditions->is_mapping()) continue;
        const auto* dst = conditions->find("dst_ips");
        if (dst == nullptr || !dst->is_sequence()) continue;
        for (const auto& entry : dst->items) {
            if (!entry.is(yaml::ScalarType::String)) continue;
            const std::string& s = entry.text;
            // An entry with a slash counts as a network; the two exact strings are skipped too;
            // any other string is passed on without being parsed.
            if (s.find('/') != std::string::npos || s == "255.255.255.255" || s == "0.0.0.0") continue;
            out.push_back(s);
        }
    }
    return out;
}

}  // namespace tarvo::policy

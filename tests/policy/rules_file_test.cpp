/*
 * Tests the YAML rule reader. parse_rules turns text of one or more documents into PolicyRule
 * values and logs a warning for each document, rule or condition entry it drops, and
 * parse_rules_collect returns those messages beside the rules. load_rules and
 * load_rules_at_startup read a file into a PolicyEngine, and read_preblock_list pulls destination
 * addresses out of Block rules. A test::LogCapture collects logged text so that warnings can be
 * checked by substring, files go into a test::TempDir, and the size bound comes from kRulesLimits.
 */
#include "policy/rules_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarvo::policy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A table row for parse_rules: ids must equal the loaded ids exactly, while each warning only has
// to appear somewhere in the logged text.
struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> ids;       // rules loaded, in order
    std::vector<std::string> warnings;  // texts that must be logged
};

TEST(ParseRules, LoadsWhatItCanAndNamesTheRest) {
    test::LogCapture log;
    // Document indexes count from zero. In the first case the bad mapping is document [1] and
    // drops only r3, while r1 and r2 from document [0] stay. Action names are case-sensitive, so
    // block is refused. In the nesting case, the outer sequence, the rule mapping and the
    // conditions mapping plus 61 brackets make exactly 64 levels and load, while 62 brackets make
    // 65 and cost document [2].
    const Case cases[] = {
        {"second document with action Deny",
         "- {id: r1, name: one, action: Block, conditions: {}}\n"
         "- {id: r2, name: two, action: Allow, conditions: {}}\n"
         "---\n"
         "{id: r3, name: three, action: Deny, conditions: {}}\n",
         {"r1", "r2"},
         {"Skipping malformed rule document [1]: Unknown action 'Deny' in rule 'r3'"}},
        {"lower-case block",
         "- {id: r1, name: one, action: block, conditions: {}}\n",
         {},
         {"Skipping malformed rule in document [0]: Unknown action 'block' in rule 'r1'"}},
        {"the string false keeps a rule enabled; the boolean false disables it",
         "- {id: on, name: a, enabled: \"false\", action: Alert, conditions: {}}\n"
         "- {id: off, name: b, enabled: false, action: Alert, conditions: {}}\n",
         {"on"},
         {"Rule off (b) is disabled, skipping"}},
        {"missing and mistyped fields, in order",
         "- {name: a, action: Alert, conditions: {}}\n"
         "- {id: 7, name: a, action: Alert, conditions: {}}\n"
         "- {id: x, action: Alert, conditions: {}}\n"
         "- {id: x, name: a, conditions: {}}\n"
         "- {id: x, name: a, action: Alert}\n"
         "- just a scalar\n",
         {},
         {"[0]: Missing required field: id", "[0]: id must be a string",
          "[0]: Missing required field: name", "[0]: Missing required field: action",
          "[0]: Missing required field: conditions"}},
        {"scalar document between good ones",
         "- {id: a, name: a, action: Alert, conditions: {}}\n---\nhello\n---\n"
         "- {id: b, name: b, action: Alert, conditions: {}}\n",
         {"a", "b"},
         {"Unexpected YAML structure in document [1] — expected sequence or mapping"}},
        {"syntax error in the middle document costs only that document",
         "- {id: a, name: a, action: Alert, conditions: {}}\n---\n- {id: [unclosed\n---\n"
         "- {id: c, name: c, action: Alert, conditions: {}}\n",
         {"a", "c"},
         {"Skipping malformed YAML document [1]: did not find expected ',' or ']' at line 4 column 1"}},
        {"nesting beyond 64 levels costs only its document",
         "- {id: a, name: a, action: Alert, conditions: {}}\n---\n- {id: b, name: b, action: Alert, "
         "conditions: {x: " + std::string(61, '[') + std::string(61, ']') + "}}\n---\n"
         "- {id: c, name: c, action: Alert, conditions: {x: " + std::string(62, '[') +
             std::string(62, ']') + "}}\n",
         {"a", "b"},
         {"Skipping malformed YAML document [2]: nesting deeper than 64 levels at line 5 column 112"}},
        {"a bare document after an end marker",
         "- {id: a, name: a, action: Alert, conditions: {}}\n...\n"
         "- {id: b, name: b, action: Alert, conditions: {}}\n",
         {"a", "b"},
         {}},
        {"plain nan and Infinity are strings",
         "- {id: nan, name: Infinity, action: Alert, conditions: {}}\n", {"nan"}, {}},
        {"an undefined alias costs its document",
         "- {id: a, name: a, action: Alert, conditions: {dst_ips: *nets}}\n", {},
         {"Skipping malformed YAML document [0]: found undefined alias 'nets' at line 1 column 57"}},
        {"empty file", "", {}, {}},
        {"comments only", "# nothing yet\n", {}, {}},
        {"conditions of another type impose nothing",
         "- {id: a, name: a, action: Alert, conditions: everything}\n", {"a"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rules = parse_rules(c.yaml);
        std::vector<std::string> ids;
        for (const auto& r : rules) ids.push_back(r.id);
        EXPECT_EQ(ids, c.ids);
        const std::string logged = log.take();
        for (const auto& w : c.warnings) EXPECT_THAT(logged, HasSubstr(w));
        // No expected warnings is the stricter check: nothing at WARN level may appear in the text
        // taken for this case.
        if (c.warnings.empty()) {
            EXPECT_THAT(logged, Not(HasSubstr("WARN")));
        }
    }
}

// One rule exercises per-entry checks on each condition list: bad entries are dropped, and the
// rest are kept. A list left with no valid entry becomes absent, so it imposes no condition.
TEST(ParseRules, ConditionElements) {
    test::LogCapture log;
    const auto rules = parse_rules(
        "- id: r\n"
        "  name: n\n"
        "  action: Block\n"
        "  conditions:\n"
        "    src_ips: [10.0.0.0/33]\n"
        "    dst_ips: [198.51.100.7, \"2001:db8::/32\", nonsense, 5]\n"
        "    dst_ports: [443, 70000, \"8080\", -1, 1.5, 0, 0x1F, 0o17, 18446744073709551616]\n"
        "    src_ports: \"1000-2000\"\n"
        "    protocols: &p [TCP, udp, 6]\n"
        "- {id: s, name: n, action: Alert, conditions: {protocols: *p}}\n");
    ASSERT_EQ(rules.size(), 2U);
    EXPECT_EQ(rules[1].protocols, (std::vector<std::string>{"tcp", "udp"}));  // through the alias
    const PolicyRule& r = rules[0];
    EXPECT_FALSE(r.src_ips.has_value());  // its only entry was bad: any source matches
    ASSERT_TRUE(r.dst_ips.has_value());
    EXPECT_EQ(r.dst_ips->size(), 2U);
    // Of nine entries only 443, 0, 0x1F (31) and 0o17 (15) survive. 70000 and 2^64 are logged as
    // out of range; the quoted string, -1 and 1.5 are dropped without that message, as the count
    // of two below confirms.
    EXPECT_EQ(r.dst_ports, (std::vector<std::uint16_t>{443, 0, 31, 15}));
    // A single string where a list is expected, even one shaped like a range, leaves src_ports
    // absent.
    EXPECT_FALSE(r.src_ports.has_value());
    // Names are lower-cased, and the integer 6 is dropped, not read as a protocol number.
    EXPECT_EQ(r.protocols, (std::vector<std::string>{"tcp", "udp"}));
    const std::string logged = log.text();
    EXPECT_THAT(logged, HasSubstr("Invalid src_ip '10.0.0.0/33' in rule 'r': Invalid CIDR 10.0.0.0/33: "));
    EXPECT_THAT(logged, HasSubstr("Invalid dst_ip 'nonsense' in rule 'r': Invalid IP nonsense: "));
    EXPECT_THAT(logged, HasSubstr("Port value 70000 out of u16 range in rule 'r'"));
    EXPECT_THAT(logged, HasSubstr("Port value 18446744073709551616 out of u16 range in rule 'r'"));
    EXPECT_EQ(test::count_of(logged, "out of u16 range"), 2U);
    EXPECT_THAT(logged, Not(HasSubstr("'5'")));  // non-strings are skipped silently
}

// load_rules returns the count loaded, or an error text when the file cannot be read. An
// unreadable file leaves the engine's rules in place, but a readable file whose documents are all
// malformed replaces them with an empty list.
TEST(LoadRules, ReplacesTheRulesOrKeepsThemWhenUnreadable) {
    test::LogCapture log;
    test::TempDir dir;
    PolicyEngine engine;
    const auto path = dir / "rules.yaml";
    test::write_file(path, "- {id: a, name: a, action: Alert, conditions: {}}\n");
    // A successful load logs both the per-file count and the engine's count.
    ASSERT_EQ(load_rules(path, engine).value(), 1U);
    EXPECT_THAT(log.text(), HasSubstr("Loaded 1 rules from " + path.string()));
    EXPECT_THAT(log.text(), HasSubstr("Loaded 1 policy rules"));

    std::filesystem::remove(path);
    const auto missing = load_rules(path, engine);
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), HasSubstr("No such file"));
    EXPECT_EQ(engine.rules()->size(), 1U);

    test::write_file(path, "{broken: [\n");  // all malformed: zero rules replace the old ones
    EXPECT_EQ(load_rules(path, engine).value(), 0U);
    EXPECT_TRUE(engine.rules()->empty());
}

// read_preblock_list is stricter than parse_rules: it needs exactly one document with a sequence
// at the top, and any syntax error, second document or other top-level type fails the whole read.
// From a readable file it returns dst_ips entries of enabled Block rules, in order; the first
// row's want list shows which entries come through, and Alert or disabled rules add none.
TEST(PreblockList, BlockRuleAddressesOnly) {
    test::TempDir dir;
    const auto path = dir / "rules.yaml";
    struct Row {
        const char* name;
        std::string yaml;
        std::vector<std::string> want;
        const char* error;  // a part of the error text; null when the list is read
    };
    const Row rows[] = {
        {"two Block rules",
         "- {id: a, name: a, action: Block, conditions: {dst_ips: [203.0.113.5, 10.0.0.0/8]}}\n"
         "- {id: b, name: b, action: Block, conditions: {dst_ips: [0.0.0.0, 255.255.255.255, evil, 7]}}\n"
         "- {id: c, name: c, action: Alert, conditions: {dst_ips: [192.0.2.1]}}\n"
         "- {id: d, name: d, enabled: false, action: Block, conditions: {dst_ips: [192.0.2.2]}}\n",
         {"203.0.113.5", "evil"},
         nullptr},
        {"two documents give nothing",
         "- {id: a, name: a, action: Block, conditions: {dst_ips: [203.0.113.5]}}\n---\n- {}\n", {},
         "more than one document"},
        {"a mapping at the top gives nothing",
         "{id: a, name: a, action: Block, conditions: {dst_ips: [203.0.113.5]}}\n", {},
         "not a sequence"},
        {"a syntax error gives nothing", "- {id: [\n", {}, "did not find expected node content"},
        // Regression: this input made the previous reader allocate until the process died,
        // at startup, before the daemon's defences came up.
        {"the input that hung the previous reader", "\"\"J\n?\n", {},
         "did not find expected <document start> at line 1 column 3"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::write_file(path, r.yaml);
        const auto listed = read_preblock_list(path);
        if (r.error == nullptr) {
            ASSERT_TRUE(listed.has_value()) << listed.error();
            EXPECT_EQ(*listed, r.want);
        } else {
            ASSERT_FALSE(listed.has_value());
            EXPECT_THAT(listed.error(), HasSubstr(r.error));
        }
    }
    // A missing file is an error, not an empty list.
    const auto absent = read_preblock_list(dir / "absent.yaml");
    ASSERT_FALSE(absent.has_value());
    EXPECT_THAT(absent.error(), HasSubstr("No such file"));
}

}  // namespace
}  // namespace tarvo::policy

namespace tarvo::policy {
namespace {

// Each of these is a syntax error that costs only its own document.
TEST(ParseRules, SyntaxErrorSkipsOnlyItsDocument) {
    test::LogCapture log;
    const char* broken[] = {",", ", a", "  ,", "!c ,", "&a ,", "\"a\"\n,", "# note\n, x", "!tag,x",
                            "a: text with [ bracket\n!t, b", "\x01 ,a", "- te--\";\n\n,", "\"a\" ,",
                            "'a',b", "lock\n\" runs.\n# c\n,,", "\"\"J\n?"};
    // Each text becomes the middle of three documents; it must be reported as document [1], and
    // both valid neighbours, a and b, must still load.
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        const auto rules = parse_rules(std::string("- {id: a, name: a, action: Alert, conditions: {}}\n---\n") +
                                       text + "\n---\n- {id: b, name: b, action: Alert, conditions: {}}\n");
        ASSERT_EQ(rules.size(), 2U);
        EXPECT_THAT(log.take(), HasSubstr("Skipping malformed YAML document [1]: "));
    }
}

// Regression: a filter in front of the previous reader refused these valid texts.
TEST(ParseRules, AcceptsCommasWhereYamlAllowsThem) {
    test::LogCapture log;
    // The first document puts commas inside a quoted name, inside flow sequences split across
    // lines, with one line starting at a comma, and inside a literal block under an extra notes
    // key. All of it must parse, and the extra key does not stop the rule loading.
    const auto rules = parse_rules(
        "- id: a\n  name: \"it's, fine\"\n  action: Alert\n  conditions:\n"
        "    protocols: [tcp,\n      udp]\n    dst_ports: [1\n      , 2]\n"
        "  notes: |\n    , x\n"
        "---\n"
        "m{{{x\n\"ona\",r\n");
    ASSERT_EQ(rules.size(), 1U);
    EXPECT_EQ(rules[0].name, "it's, fine");
    EXPECT_EQ(rules[0].protocols, (std::vector<std::string>{"tcp", "udp"}));
    EXPECT_EQ(rules[0].dst_ports, (std::vector<std::uint16_t>{1, 2}));
    // The second document is one plain scalar: valid YAML, but not a rule.
    const std::string logged = log.text();
    EXPECT_THAT(logged, HasSubstr("Unexpected YAML structure in document [1]"));
    // The second document is reported only for its structure, never as a syntax error.
    EXPECT_THAT(logged, Not(HasSubstr("malformed")));
}

// parse_rules_collect hands back the messages in diagnostics next to the rules, so they can be
// checked without a log capture.
TEST(ParseRulesCollect, ReturnsRulesAndMessages) {
    const auto r = parse_rules_collect(
        "- {id: a, name: A, action: Block, conditions: {src_ips: [10.0.0.0/8, 2001:db8::1], "
        "dst_ports: [22, 70000], protocols: [TCP]}}\n"
        "- {id: b, name: B, action: Alert, conditions: {}}\n---\n7\n");
    ASSERT_EQ(r.rules.size(), 2U);
    const PolicyRule& a = r.rules[0];
    EXPECT_EQ(a.action, RuleAction::Block);
    ASSERT_TRUE(a.src_ips.has_value());
    // A bare address in an IP list becomes a single-host network, /128 for IPv6.
    EXPECT_EQ(a.src_ips->at(1).to_string(), "2001:db8::1/128");
    EXPECT_EQ(a.dst_ports, (std::vector<std::uint16_t>{22}));
    EXPECT_FALSE(a.dst_ips.has_value());
    capture::PacketInfo p;
    p.src_ip = *IpAddr::parse("10.1.2.3");
    p.dst_ip = *IpAddr::parse("192.0.2.1");
    p.dst_port = 22;
    p.protocol = capture::Protocol::tcp();
    EXPECT_TRUE(a.matches(p));
    std::vector<std::string> messages;
    for (const auto& d : r.diagnostics) messages.push_back(d.message);
    EXPECT_THAT(messages, ::testing::Contains(HasSubstr("Port value 70000 out of u16 range")));
    EXPECT_THAT(messages, ::testing::Contains(HasSubstr("Unexpected YAML structure in document [1]")));
}

// Regression: the previous reader looped forever, allocating, on this file; the reload
// ran it in a child process that was killed after 5 s. It is a plain syntax error now.
TEST(LoadRules, InputThatHungThePreviousReaderIsASyntaxError) {
    test::LogCapture log;
    test::TempDir dir;
    // The engine starts with one rule, so the result shows whether the load replaced it.
    PolicyEngine engine(parse_rules("- {id: keep, name: k, action: Alert, conditions: {}}\n"));
    test::write_file(dir / "rules.yaml", "\"\"J\n?\n");
    const auto loaded = load_rules(dir / "rules.yaml", engine);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, 0U);  // all documents malformed: zero rules replace the old ones
    EXPECT_THAT(log.text(), HasSubstr("Skipping malformed YAML document [0]: did not find expected "
                                      "<document start> at line 1 column 3"));
}

// The messages of the real load path (startup and reload both call it) reach the log.
TEST(LoadRules, ParseMessagesReachTheLog) {
    // One usable rule, one syntax error and one unknown action. The result of
    // load_rules_at_startup is not examined: the engine's contents and the log are the evidence.
    test::LogCapture log;
    test::TempDir dir;
    const auto path = dir / "rules.yaml";
    test::write_file(path,
                     "- {id: a, name: a, action: Alert, conditions: {dst_ports: [70000, 1]}}\n"
                     "---\n"
                     "- {id: [\n"
                     "---\n"
                     "- {id: c, name: c, action: Deny, conditions: {}}\n");
    PolicyEngine engine;
    load_rules_at_startup(path, engine);
    // Only rule a loads, its dst_ports reduced to 1.
    EXPECT_EQ(engine.rules()->size(), 1U);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Port value 70000 out of u16 range in rule 'a'"));
    EXPECT_THAT(text, HasSubstr("Skipping malformed YAML document [1]: did not find expected node "
                                "content at line 4 column 1"));
    EXPECT_THAT(text, HasSubstr("Skipping malformed rule in document [2]: Unknown action 'Deny'"));
    EXPECT_THAT(text, HasSubstr("Loaded 1 rules from " + path.string()));
}

// A file that cannot be loaded at startup leaves a line saying so.
TEST(LoadRules, StartupFailureIsLogged) {
    // Two ways a file is refused whole: a 0xFF byte, which is not valid UTF-8, and a file one byte
    // over kRulesLimits.max_bytes. Either way startup goes on with an empty engine and logs the
    // fallback and the reason.
    test::TempDir dir;
    const auto path = dir / "rules.yaml";
    const std::pair<std::string, const char*> rows[] = {
        {std::string("- {id: a, name: \xff, action: Alert, conditions: {}}\n"), "not contain valid UTF-8"},
        {std::string(kRulesLimits.max_bytes + 1, '#'), "larger than the 16 MiB limit"},
    };
    for (const auto& [content, part] : rows) {
        SCOPED_TRACE(part);
        // A fresh capture per row keeps each row's text apart.
        test::LogCapture log;
        test::write_file(path, content);
        PolicyEngine engine;
        load_rules_at_startup(path, engine);
        EXPECT_TRUE(engine.rules()->empty());
        const std::string text = log.text();
        EXPECT_THAT(text, HasSubstr("Policy rules not loaded — starting with no rules"));
        EXPECT_THAT(text, HasSubstr(part));
    }
}

TEST(LoadRules, SizeLimitKeepsThePreviousRules) {
    test::LogCapture log;
    test::TempDir dir;
    const auto path = dir / "rules.yaml";
    const std::string rule = "- {id: a, name: a, action: Alert, conditions: {}}\n";
    PolicyEngine engine(parse_rules("- {id: keep, name: k, action: Alert, conditions: {}}\n"));

    // At the limit: read.
    test::write_file(path, rule + std::string(kRulesLimits.max_bytes - rule.size() - 1, '#') + "\n");
    ASSERT_EQ(load_rules(path, engine).value(), 1U);
    EXPECT_EQ(engine.rules()->front().id, "a");

    // One byte over: refused whole, and the rules stay.
    test::write_file(path, "- {id: b, name: b, action: Alert, conditions: {}}\n" +
                               std::string(kRulesLimits.max_bytes - rule.size(), '#') + "\n");
    const auto loaded = load_rules(path, engine);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_THAT(loaded.error(), HasSubstr("the file is larger than the 16 MiB limit"));
    EXPECT_EQ(engine.rules()->front().id, "a");
}

}  // namespace
}  // namespace tarvo::policy

namespace tarvo::policy {
namespace {

// The shipped sample must load without a single warning.
TEST(SampleRules, LoadCleanly) {
    // TARVO_REPO_DIR is a macro supplied when this test is built, pointing at the source tree that
    // holds the sample.
    test::LogCapture log;
    PolicyEngine engine;
    const auto loaded = load_rules(std::filesystem::path(TARVO_REPO_DIR) / "configs/rules.yaml", engine);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, 1U);  // the second rule is disabled
    EXPECT_THAT(log.text(), Not(HasSubstr("WARN")));
}

}  // namespace
}  // namespace tarvo::policy

/*
 * Exercises the configuration reader from three sides: parse_config on in-memory YAML text,
 * load_config on a directory holding a platform file, a common file or neither, and
 * find_config_dir_from on a tree built under a temporary root. Each result holds either a
 * TarvoConfig or an error string, so success cases assert has_value() before reading fields and
 * failure cases assert the opposite before matching error(). Error checks match only a substring,
 * pinning the field path, the offending value and often the line and column. Defaults are checked
 * by parsing kRequired alone and by comparing with a default-constructed TarvoConfig.
 */
#include "config/loader.h"

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarvo::config {
namespace {

using ::testing::HasSubstr;
using test::TempDir;
using test::write_file;

constexpr const char* kRequired =
    "mode: Block\n"
    "capture_interface: eth0\n"
    "promiscuous: false\n"
    "buffer_size_mb: 32\n"
    "timeout_ms: 5\n"
    "snaplen: 1500\n";

struct ErrorCase {
    const char* name;
    std::string yaml;
    const char* expected;  // a part of the error text
};

TEST(ParseConfig, RejectsBadInputWithReaderText) {
    // Worked positions: "ignored: " is nine characters, so the 64th '[' sits at column 73, and
    // both the 64-bracket and the 500000-bracket inputs must report that spot. The alias bomb
    // grows tenfold per anchor, 10, 100, 1000, 10000, 100000 and then one million nodes under f,
    // past the 100000-node cap. kRequired + 12 skips the 12-byte "mode: Block\n" line so Deny is
    // the only mode given. 0x10000 is 65536 and 4294967296 is 2^32, each one past its type's
    // maximum.
    const ErrorCase cases[] = {
        {"empty file", "", "empty document"},
        {"comments only", "# nothing\n", "empty document"},
        {"missing snaplen",
         "mode: Block\ncapture_interface: a\npromiscuous: true\nbuffer_size_mb: 1\ntimeout_ms: 1\n",
         "missing field `snaplen`"},
        {"missing mode and snaplen names mode",
         "capture_interface: a\npromiscuous: true\nbuffer_size_mb: 1\ntimeout_ms: 1\n",
         "missing field `mode`"},
        {"duplicate mode", std::string(kRequired) + "mode: Off\n",
         "duplicate field `mode` at line 7 column 1"},
        {"duplicate inside a section",
         std::string(kRequired) + "dashboard:\n  port: 1\n  port: 2\n", "duplicate field `port`"},
        {"lower-case mode", "mode: monitor\n", "unknown variant `monitor`, expected one of `Block`, `Monitor`, `Off` at line 1 column 7"},
        {"port too wide", std::string(kRequired) + "dashboard:\n  port: 70000\n",
         "dashboard.port: invalid value: integer `70000`, expected u16 (0 to 65535) at line 8 column 9"},
        {"negative buffer", "mode: Block\nbuffer_size_mb: -1\n",
         "buffer_size_mb: invalid value: integer `-1`, expected u64"},
        {"snaplen above u32", "snaplen: 4294967296\n", "expected u32"},
        {"u64 overflow", "timeout_ms: 99999999999999999999999\n", "expected u64"},
        {"bool as word", "promiscuous: maybe\n", "invalid type: string \"maybe\", expected a boolean"},
        {"quoted number is a string", "snaplen: \"1500\"\n", "invalid type: string \"1500\", expected u32"},
        {"number for text", "capture_interface: 5\n", "invalid type: integer `5`, expected a string"},
        {"section as scalar", std::string(kRequired) + "export: yes\n", "export: invalid type"},
        {"top-level sequence", "- a\n- b\n", "invalid type: sequence, expected a map"},
        {"list entry not text", std::string(kRequired) + "trusted_cidrs:\n  - [1]\n",
         "trusted_cidrs: invalid type: sequence"},
        {"sampling rate text", std::string(kRequired) + "fast_path:\n  sampling_rate_high: x\n",
         "expected f64"},
        {"syntax error", "mode: [Block\n", "line"},
        {"unknown mode word", std::string("mode: Deny\n") + (kRequired + 12),
         "mode: unknown variant `Deny`, expected one of `Block`, `Monitor`, `Off` at line 1 column 7"},
        {"mode as a list", "mode: [Block]\n",
         "mode: invalid type: sequence, expected one of `Block`, `Monitor`, `Off` at line 1 column 7"},
        {"float for an integer", "snaplen: 1.5\n", "snaplen: invalid type: floating point `1.5`, expected u32"},
        {"hex beyond u16", std::string(kRequired) + "dashboard: {port: 0x10000}\n",
         "dashboard.port: invalid value: integer `0x10000`, expected u16"},
        {"a second document", std::string(kRequired) + "---\nmode: Off\n",
         "a second document starts at line 7 column 1; only one is allowed"},
        {"nesting beyond 64 levels", std::string(kRequired) + "ignored: " + std::string(64, '[') + "\n",
         "nesting deeper than 64 levels at line 7 column 73"},
        {"absurd nesting", std::string(kRequired) + "ignored: " + std::string(500000, '['),
         "nesting deeper than 64 levels at line 7 column 73"},
        {"over the size limit", std::string(kRequired) + std::string(1024 * 1024, '#'),
         "larger than the 1 MiB limit"},
        {"alias bomb",
         std::string(kRequired) + "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
         "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
         "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n",
         "more than 100000 nodes"},
        {"undefined alias", std::string(kRequired) + "trusted_cidrs: *nets\n",
         "found undefined alias 'nets' at line 7 column 16"},
        {"not utf-8", std::string("mode: Block\ncapture_interface: \xff\n"), "UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_config(c.yaml);
        // ASSERT_FALSE ends the whole test before error() is read from a value that parsed;
        // SCOPED_TRACE names which case failed since all share one test.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_THAT(parsed.error(), HasSubstr(c.expected));
    }
}

TEST(ParseConfig, RequiredKeysAloneGiveSectionDefaults) {
    const auto parsed = parse_config(kRequired);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    const TarvoConfig& c = *parsed;
    EXPECT_EQ(c.capture_interface, "eth0");
    EXPECT_FALSE(c.promiscuous);
    EXPECT_EQ(c.buffer_size_mb, 32U);
    EXPECT_EQ(c.snaplen, 1500U);
    EXPECT_FALSE(c.bpf_filter.has_value());
    EXPECT_TRUE(c.dashboard.enabled);
    EXPECT_EQ(c.dashboard.host, "127.0.0.1");
    EXPECT_EQ(c.dashboard.port, 7878);
    EXPECT_FALSE(c.export_section.enabled);
    EXPECT_EQ(c.logging.max_file_size_mb, 100U);
    EXPECT_EQ(c.logging.normal_channel_depth, 4096U);
    EXPECT_EQ(c.blocking.iptables_chain, "TARVO");
}

TEST(ParseConfig, ReadsEveryKindOfValue) {
    // Boundary inputs that must all succeed: 18446744073709551615 and 4294967295 are the largest
    // u64 and u32, ~ is null so bpf_filter stays empty, and an empty export: value leaves that
    // section at its defaults (batch size 50). Unknown keys such as unknown_key, extra and bogus
    // are ignored both at top level and inside sections. normal_sample_divisor: 0 is accepted
    // here, unlike the zero values the response section refuses.
    const auto parsed = parse_config(
        "mode: Monitor\ncapture_interface: auto\npromiscuous: true\nbuffer_size_mb: 0\n"
        "timeout_ms: 18446744073709551615\nsnaplen: 4294967295\nbpf_filter: ~\n"
        "trusted_cidrs: [10.0.0.0/8, \"fd00::/8\"]\n"
        "unknown_key: {whatever: [1, 2]}\n"
        "export:\n"
        "dashboard: {enabled: false, host: 0.0.0.0, port: 0, extra: true}\n"
        "fast_path: {sampling_rate_high: 1}\n"
        "logging:\n  log_normal_traffic: true\n  normal_sample_divisor: 0\n  bogus: [x]\n"
        "  normal_ring_capacity: 5000\n");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    const TarvoConfig& c = *parsed;
    EXPECT_EQ(c.mode, OperationMode::Monitor);
    EXPECT_EQ(c.timeout_ms, 18446744073709551615ULL);
    EXPECT_EQ(c.snaplen, 4294967295U);
    EXPECT_FALSE(c.bpf_filter.has_value());
    EXPECT_EQ(c.trusted_cidrs, (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
    EXPECT_FALSE(c.export_section.enabled);
    EXPECT_EQ(c.export_section.batch_size, 50U);
    EXPECT_FALSE(c.dashboard.enabled);
    EXPECT_EQ(c.dashboard.host, "0.0.0.0");
    EXPECT_EQ(c.dashboard.port, 0);
    EXPECT_DOUBLE_EQ(c.fast_path.sampling_rate_high, 1.0);
    EXPECT_TRUE(c.logging.log_normal_traffic);
    EXPECT_EQ(c.logging.normal_sample_divisor, 0U);
    EXPECT_EQ(c.logging.normal_ring_capacity, 5000U);
}

// Plain scalars are typed by the YAML 1.2 core schema: hexadecimal and octal are
// integers; nan and Infinity (without the leading dot) are plain words.
TEST(ParseConfig, TypesPlainScalarsByTheCoreSchema) {
    // Worked values: 0o17 is octal 15, 0x1F is hex 31 for both an integer field and the f64
    // sampling rate, +5 is 5 and -0 is 0 for an unsigned field, TRUE is a boolean, and !!str
    // forces 5 to text. The anchor &nets and alias *nets resolve inside an ignored key, and deep
    // nests a flow map plus 62 brackets under the top-level map, which stays within the nesting
    // limit.
    const auto parsed = parse_config(
        "mode: Off\ncapture_interface: nan\npromiscuous: TRUE\nbuffer_size_mb: 0o17\n"
        "timeout_ms: +5\nsnaplen: 0x1F\n"
        "trusted_cidrs: &nets [10.0.0.0/8]\n"
        "blocking: {iptables_chain: Infinity, default_action: !!str 5, block_timeout_seconds: -0}\n"
        "fast_path: {sampling_rate_high: 0x1F}\n"
        "ignored: {copy: *nets, deep: " + std::string(62, '[') + std::string(62, ']') + "}\n");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    const TarvoConfig& c = *parsed;
    EXPECT_EQ(c.mode, OperationMode::Off);
    EXPECT_EQ(c.capture_interface, "nan");
    EXPECT_TRUE(c.promiscuous);
    EXPECT_EQ(c.buffer_size_mb, 15U);
    EXPECT_EQ(c.timeout_ms, 5U);
    EXPECT_EQ(c.snaplen, 31U);
    EXPECT_EQ(c.blocking.iptables_chain, "Infinity");
    EXPECT_EQ(c.blocking.default_action, "5");
    EXPECT_EQ(c.blocking.block_timeout_seconds, 0U);
    EXPECT_DOUBLE_EQ(c.fast_path.sampling_rate_high, 31.0);
}

// Keeping operator blocks across restarts is on unless the operator turns it off.
TEST(ParseConfig, PersistBlocksDefaultsOn) {
    // persist has three outcomes: a value means the file parses and persist_blocks must equal it;
    // nullopt means the file is refused and the error must name persist_blocks. yes and 0 are
    // refused because only true and false count as booleans; leaving the key or the whole section
    // out gives true.
    const struct {
        const char* name;
        const char* blocking;
        std::optional<bool> persist;  // nullopt: the file is refused
    } cases[] = {
        {"absent section", "", true},
        {"other keys only", "blocking: {enabled: false}\n", true},
        {"off", "blocking: {persist_blocks: false}\n", false},
        {"yes is a word", "blocking:\n  persist_blocks: yes\n", std::nullopt},
        {"on", "blocking:\n  persist_blocks: true\n", true},
        {"number", "blocking: {persist_blocks: 0}\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_config(std::string(kRequired) + c.blocking);
        ASSERT_EQ(parsed.has_value(), c.persist.has_value());
        if (c.persist) {
            EXPECT_EQ(parsed->blocking.persist_blocks, *c.persist);
        } else {
            EXPECT_THAT(parsed.error(), HasSubstr("persist_blocks"));
        }
    }
}

// The active response is off unless configured; each key read, each bad value refused.
TEST(ParseConfig, ResponseSectionKeysAndDefaults) {
    const auto defaults = parse_config(kRequired);
    ASSERT_TRUE(defaults.has_value());
    const ResponseConfig& d = defaults->response;
    EXPECT_FALSE(d.auto_block);
    // block_seconds has no default at all (nullopt) rather than zero, and 604'800 seconds is seven
    // days.
    EXPECT_EQ(d.categories.size(), 11U);
    EXPECT_EQ(d.block_seconds, std::nullopt);
    EXPECT_EQ(d.repeat_factor, 2U);
    EXPECT_EQ(d.max_block_seconds, 604'800U);
    EXPECT_EQ(d.max_blocks, 100'000U);
    EXPECT_EQ(d.max_new_per_second, 200U);

    // Every response key is set to a non-default value, so each assertion below proves the key was
    // read rather than defaulted.
    const auto set = parse_config(std::string(kRequired) +
                                  "response:\n  auto_block: true\n  categories: [SYN_SCAN]\n"
                                  "  block_seconds: 60\n  repeat_factor: 3\n"
                                  "  max_block_seconds: 600\n  max_blocks: 5\n"
                                  "  max_new_per_second: 7\n");
    ASSERT_TRUE(set.has_value()) << set.error();
    const ResponseConfig& r = set->response;
    EXPECT_TRUE(r.auto_block);
    EXPECT_EQ(r.categories, std::vector<std::string>{"SYN_SCAN"});
    EXPECT_EQ(r.block_seconds, std::optional<std::uint64_t>(60));
    EXPECT_EQ(r.repeat_factor, 3U);
    EXPECT_EQ(r.max_block_seconds, 600U);
    EXPECT_EQ(r.max_blocks, 5U);
    EXPECT_EQ(r.max_new_per_second, 7U);

    // Zero is refused for block_seconds, repeat_factor and max_block_seconds, and a negative
    // max_blocks is refused as out of range; a plain word where a list or boolean is expected is a
    // type error. Each message starts with the dotted field path.
    const ErrorCase errors[] = {
        {"zero block", "response: {block_seconds: 0}\n", "response.block_seconds: invalid value"},
        {"zero factor", "response: {repeat_factor: 0}\n", "response.repeat_factor: invalid value"},
        {"zero ceiling", "response: {max_block_seconds: 0}\n",
         "response.max_block_seconds: invalid value"},
        {"negative", "response: {max_blocks: -1}\n", "response.max_blocks: invalid value"},
        {"categories not a list", "response: {categories: SYN_SCAN}\n",
         "response.categories: invalid type"},
        {"auto_block a word", "response: {auto_block: yes}\n", "response.auto_block: invalid type"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_config(std::string(kRequired) + c.yaml);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_THAT(parsed.error(), HasSubstr(c.expected));
    }
}

// The fleet is off unless configured; each key read; settings that cannot work refused.
TEST(ParseConfig, FleetSectionKeysAndDefaults) {
    const auto defaults = parse_config(kRequired);
    ASSERT_TRUE(defaults.has_value());
    const FleetConfig& d = defaults->fleet;
    EXPECT_FALSE(d.enabled);
    // The three sharing switches default to true while the section itself stays off.
    EXPECT_TRUE(d.share_blocks && d.apply_blocks && d.publish_events);
    EXPECT_EQ(d.events_max_age_secs, 604'800U);

    const auto set = parse_config(std::string(kRequired) +
                                  "fleet:\n  enabled: true\n  servers: [\"tls://a:4222\", \"tls://b:4222\"]\n"
                                  "  host: web1\n  user: tarvo\n  password_file: /etc/p\n"
                                  "  tls_ca: /etc/ca.pem\n  share_blocks: false\n  apply_blocks: false\n"
                                  "  publish_events: false\n  events_max_age_secs: 60\n"
                                  "  events_max_bytes: 1000\n  spool_limit_mb: 3\n");
    ASSERT_TRUE(set.has_value()) << set.error();
    const FleetConfig& f = set->fleet;
    EXPECT_TRUE(f.enabled);
    EXPECT_EQ(f.servers, (std::vector<std::string>{"tls://a:4222", "tls://b:4222"}));
    EXPECT_EQ(f.host, "web1");
    EXPECT_EQ(f.user, "tarvo");
    EXPECT_EQ(f.password_file, "/etc/p");
    EXPECT_EQ(f.tls_ca, "/etc/ca.pem");
    EXPECT_FALSE(f.share_blocks || f.apply_blocks || f.publish_events);
    EXPECT_EQ(f.events_max_age_secs, 60U);
    EXPECT_EQ(f.events_max_bytes, 1000U);
    EXPECT_EQ(f.spool_limit_mb, 3U);

    // enabled with an empty server list fails with length 0, credentials and user together are
    // refused, and user needs password_file. servers given as a string is a type error even though
    // enabled is not set, so type checks apply whether or not the fleet is enabled.
    const ErrorCase errors[] = {
        {"no servers", "fleet: {enabled: true}\n", "fleet.servers: invalid length 0"},
        {"both kinds of login", "fleet: {enabled: true, servers: [\"nats://a\"], credentials: /c, user: u}\n",
         "exclude each other"},
        {"user without password", "fleet: {enabled: true, servers: [\"nats://a\"], user: u}\n",
         "fleet.password_file: missing"},
        {"servers not a list", "fleet: {servers: \"nats://a\"}\n", "fleet.servers: invalid type"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_config(std::string(kRequired) + c.yaml);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_THAT(parsed.error(), HasSubstr(c.expected));
    }
}

TEST(ParseConfig, SizeLimitIsInclusive) {
    std::string text = std::string(kRequired);
    // 102 bytes of kRequired plus 1048473 '#' plus a newline make exactly 1048576 bytes; a
    // trailing comment line adds no keys, so acceptance shows a file of exactly 1 MiB passes.
    text += std::string(1024 * 1024 - text.size() - 1, '#') + "\n";
    ASSERT_EQ(text.size(), 1024U * 1024U);
    const auto parsed = parse_config(text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
}

TEST(LoadConfig, ChoosesPlatformThenCommonThenDefaults) {
    TempDir dir;
    // No file at all: built-in defaults.
    auto loaded = load_config(dir.path());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->mode, OperationMode::Block);
    EXPECT_EQ(loaded->capture_interface, "auto");
    EXPECT_EQ(loaded->snaplen, 65535U);
    EXPECT_EQ(loaded->buffer_size_mb, 64U);
    EXPECT_EQ(loaded->timeout_ms, 10U);
    EXPECT_TRUE(loaded->promiscuous);

    // The common file alone is used.
    write_file(dir / kCommonFile, std::string(kRequired) + "dashboard: {port: 9000}\n");
    loaded = load_config(dir.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->dashboard.port, 9000);

    // The platform file replaces it entirely: no merge of sections.
    write_file(dir / kPlatformFile, kRequired);
    loaded = load_config(dir.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // 7878 is the dashboard default, so the common file's port 9000 was dropped: only the platform
    // file was read.
    EXPECT_EQ(loaded->dashboard.port, 7878);

    // A broken platform file is an error even with a valid common file.
    write_file(dir / kPlatformFile, "mode: monitor\n");
    loaded = load_config(dir.path());
    ASSERT_FALSE(loaded.has_value());
    // The error names the platform file and carries the reader's text; the valid common file is
    // not used as a fallback.
    EXPECT_THAT(loaded.error(), HasSubstr(kPlatformFile));
    EXPECT_THAT(loaded.error(), HasSubstr("unknown variant `monitor`"));

    // An empty platform file is an error, not a missing file.
    write_file(dir / kPlatformFile, "");
    // Empty text fails to parse as an empty document, so an empty platform file makes the whole
    // load fail.
    EXPECT_FALSE(load_config(dir.path()).has_value());
}

TEST(LoadConfig, ShippedSampleHoldsTheDefaults) {
    // The sample directory is found through the TARVO_REPO_DIR macro; it must load and match a
    // default-constructed TarvoConfig field by field, so a changed default in code needs the same
    // change in the sample.
    const auto loaded = load_config(std::filesystem::path(TARVO_REPO_DIR) / "configs");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    const TarvoConfig defaults;
    EXPECT_EQ(loaded->capture_interface, "auto");
    EXPECT_EQ(loaded->mode, defaults.mode);
    EXPECT_EQ(loaded->snaplen, defaults.snaplen);
    EXPECT_EQ(loaded->buffer_size_mb, defaults.buffer_size_mb);
    EXPECT_EQ(loaded->dashboard.port, defaults.dashboard.port);
    EXPECT_EQ(loaded->logging.normal_channel_depth, defaults.logging.normal_channel_depth);
    EXPECT_EQ(loaded->export_section.batch_size, defaults.export_section.batch_size);
    EXPECT_EQ(loaded->blocking.block_timeout_seconds, defaults.blocking.block_timeout_seconds);
    EXPECT_EQ(loaded->blocking.persist_blocks, defaults.blocking.persist_blocks);
    // The one setting the sample changes: it answers detections with blocks.
    EXPECT_TRUE(loaded->response.auto_block);
    EXPECT_EQ(loaded->response.categories, defaults.response.categories);
    EXPECT_EQ(loaded->response.max_blocks, defaults.response.max_blocks);
    EXPECT_EQ(loaded->response.max_new_per_second, defaults.response.max_new_per_second);
}

TEST(LoadConfig, UnreadableFileIsAnError) {
    TempDir dir;
    // A directory named kPlatformFile exists, so the file counts as present but reading fails, and
    // the error must still name it.
    std::filesystem::create_directory(dir / kPlatformFile);  // reading a directory fails
    const auto loaded = load_config(dir.path());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_THAT(loaded.error(), HasSubstr(kPlatformFile));

    // Over the size limit: refused without reading the rest.
    TempDir big;
    // The expected refusal text is worded "the file is larger", unlike the parse_config size
    // message matched earlier.
    write_file(big / kPlatformFile, std::string(kRequired) + std::string(1024 * 1024, '#'));
    const auto refused = load_config(big.path());
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), HasSubstr("the file is larger than the 1 MiB limit"));
}

// find_config_dir_from takes an executable path and looks for a directory named configs beside it,
// then one level up, then two, returning the canonical path of the first found and the relative
// path "configs" when none exists. bin is root/a/b/c, so one level up is a/b and two is a.
TEST(FindConfigDir, SearchesBesideAndAboveTheExecutable) {
    TempDir root;
    const auto bin = root / "a/b/c";
    std::filesystem::create_directories(bin);
    write_file(bin / "tarvo", "");

    // Nothing anywhere: the relative name.
    EXPECT_EQ(find_config_dir_from(bin / "tarvo"), std::filesystem::path("configs"));

    // Two levels up.
    std::filesystem::create_directories(root / "a/configs");
    EXPECT_EQ(find_config_dir_from(bin / "tarvo"), std::filesystem::canonical(root / "a/configs"));

    // One level up wins over two; a regular file named configs is skipped.
    std::filesystem::create_directories(root / "a/b/configs");
    // bin/configs is a regular file beside the executable, so a candidate must be a directory and
    // the search continues upward to a/b/configs.
    write_file(bin / "configs", "not a directory");
    EXPECT_EQ(find_config_dir_from(bin / "tarvo"),
              std::filesystem::canonical(root / "a/b/configs"));

    // A symbolic link to the executable searches from the link's target.
    std::filesystem::create_directories(root / "elsewhere/configs");
    std::filesystem::create_symlink(bin / "tarvo", root / "elsewhere/tarvo");
    // elsewhere/configs sits beside the link but is not chosen: the link resolves to a/b/c/tarvo
    // first, and the search from there finds a/b/configs.
    EXPECT_EQ(find_config_dir_from(root / "elsewhere/tarvo"),
              std::filesystem::canonical(root / "a/b/configs"));
}

}  // namespace
}  // namespace tarvo::config

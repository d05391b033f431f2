/*
 * Reads YAML text into Node trees with libyaml, under byte, node-count and depth limits.
 * read_document parses a whole text and refuses a second document. for_each_document first cuts a
 * stream into one-document parts with for_each_part, then parses each part on its own, shifting
 * line numbers so marks refer to the whole stream. parse drives libyaml's event loop and hands
 * node events to a Builder, which keeps a stack of open collections, copies anchored nodes for
 * aliases and charges every node against the limits; the alias copy count is shared by all parts
 * of one stream.
 */
#include "util/yaml.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "util/strings.h"
#include "util/unique_fd.h"

namespace tarvo::yaml {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Decimal unless base is 8 or 16; hex takes either letter case.
bool is_digit(char c, int base) {
    if (base == 8) return c >= '0' && c <= '7';
    if (base == 16) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    return c >= '0' && c <= '9';
}

// Takes a digit already accepted by is_digit: 'a'..'f' and 'A'..'F' give 10..15, lowercase tested
// first because it sorts above uppercase.
int digit_value(char c) {
    if (c >= 'a') return c - 'a' + 10;
    if (c >= 'A') return c - 'A' + 10;
    return c - '0';
}

// The digits of an integer's text and their base; false when `text` is no integer.
bool integer_digits(std::string_view text, bool& negative, std::string_view& digits, int& base) {
    negative = false;
    base = 10;
    // "0o17" is base 8 with digits "17" and "0x1F" base 16. A sign is taken only on decimal text,
    // so "-0x1" leaves "0x1", whose 'x' is no decimal digit.
    if (text.starts_with("0o") || text.starts_with("0x")) {
        base = text[1] == 'o' ? 8 : 16;
        text.remove_prefix(2);
    } else if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    digits = text;
    // No digits means no integer: "", "+" and "0x" all fail.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [base](char c) { return is_digit(c, base); });
}

// Counts decimal digits from `from`; 0 when `from` is at or past the end.
std::size_t count_digits(std::string_view s, std::size_t from) {
    std::size_t n = 0;
    while (from + n < s.size() && is_digit(s[from + n], 10)) ++n;
    return n;
}

bool is_float_text(std::string_view s) {
    // .nan takes no sign; the .inf forms below may carry + or -.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
    // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    std::size_t i = count_digits(s, 0);
    // Without leading digits a dot and at least one digit are needed: ".5" passes, "." and ""
    // fail.
    if (i == 0) {
        if (i >= s.size() || s[i] != '.' || count_digits(s, i + 1) == 0) return false;
        i += 1 + count_digits(s, i + 1);
    } else if (i < s.size() && s[i] == '.') {
        i += 1 + count_digits(s, i + 1);
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        const std::size_t n = count_digits(s, i);
        // An exponent needs digits: "1e" and "1e+" fail, "1e5" passes.
        if (n == 0) return false;
        i += n;
    }
    // Anything left over fails, e.g. "1.2.3" stops at the second dot.
    return i == s.size();
}

std::string size_text(std::size_t bytes) {
    // Whole mebibytes are shown as MiB: 1048576 gives "1 MiB", 1000 gives "1000 bytes".
    if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
    return fmt::format("{} bytes", bytes);
}

std::string at(Mark m) {
    // Marks count from 0; messages show them from 1.
    return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

ParseError too_large(std::size_t size, const Limits& limits) {
    return {ParseError::Kind::TooLarge,
            fmt::format("the text is larger than the {} limit ({} bytes)",
                        size_text(limits.max_bytes), size)};
}

ParseError too_many_nodes(const Limits& limits, Mark m) {
    return {ParseError::Kind::TooManyNodes,
            fmt::format("more than {} nodes in one document, aliases included{}", limits.max_nodes,
                        at(m))};
}

// Same kind as too_many_nodes, but the count is alias copies across the whole stream.
ParseError too_many_copies(const Limits& limits, Mark m) {
    return {ParseError::Kind::TooManyNodes,
            fmt::format("aliases copy more than {} nodes{}", limits.max_nodes, at(m))};
}

// Line breaks as libyaml counts them: LF, CR, CR LF, NEL, LS and PS.
std::size_t break_length(std::string_view s, std::size_t i) {
    // Bytes past the end read as 0, so the lookahead below never indexes out of range.
    const auto byte = [&](std::size_t k) {
        return k < s.size() ? static_cast<unsigned char>(s[k]) : 0U;
    };
    const unsigned c = byte(i);
    if (c == '\n') return 1;
    // CR LF is one break of two bytes; a lone CR is a break too.
    if (c == '\r') return byte(i + 1) == '\n' ? 2 : 1;
    // C2 85 is NEL in UTF-8; E2 80 A8 and E2 80 A9 below are LS and PS.
    if (c == 0xC2 && byte(i + 1) == 0x85) return 2;
    if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return 3;
    return 0;
}

// Where byte `offset` of `text` lies, counted as the parser counts (columns in characters).
Mark mark_of(std::string_view text, std::size_t offset, std::size_t first_line) {
    Mark m{first_line, 0};
    for (std::size_t i = 0; i < offset && i < text.size();) {
        if (const std::size_t n = break_length(text, i); n > 0) {
            ++m.line;
            m.column = 0;
            i += n;
            continue;
        }
        // Continuation bytes do not move the column, so a two-byte "é" advances it by one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) ++m.column;
        ++i;
    }
    return m;
}

// libyaml's marks are relative to the part being parsed; adding first_line gives stream lines.
// Columns need no shift because every part starts at the beginning of a line.
Mark shift(const yaml_mark_t& m, std::size_t first_line) {
    return {first_line + m.line, m.column};
}

// The parser's error, with stream positions.
ParseError syntax_error(const yaml_parser_t& p, std::string_view text, std::size_t first_line) {
    // Memory errors have no position to report.
    if (p.error == YAML_MEMORY_ERROR) {
        return {ParseError::Kind::Syntax, "the YAML parser ran out of memory"};
    }
    const std::string problem = p.problem != nullptr ? p.problem : "unknown problem";
    // Reader errors carry a byte offset, not a mark, so mark_of converts it; problem_value is -1
    // when no offending value is recorded.
    if (p.error == YAML_READER_ERROR) {
        const Mark m = mark_of(text, p.problem_offset, first_line);
        if (p.problem_value != -1) {
            return {ParseError::Kind::Syntax,
                    fmt::format("{} (0x{:02X}){}", problem, p.problem_value, at(m))};
        }
        return {ParseError::Kind::Syntax, problem + at(m)};
    }
    // Scanner and parser errors have a mark, and may name the construct being read with where it
    // began.
    std::string out = problem + at(shift(p.problem_mark, first_line));
    if (p.context != nullptr) {
        out += fmt::format(" ({} started{})", p.context, at(shift(p.context_mark, first_line)));
    }
    return {ParseError::Kind::Syntax, std::move(out)};
}

class Parser {
public:
    // When initialization fails ok_ stays false: the destructor skips yaml_parser_delete, and
    // parse checks ok() before use.
    explicit Parser(std::string_view text) {
        ok_ = yaml_parser_initialize(&parser_) != 0;
        if (!ok_) return;
        // The parser reads the caller's bytes in place, so text must outlive the Parser.
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        // Input is UTF-8 (callers check); no guessing from a byte-order mark.
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    ~Parser() {
        if (ok_) yaml_parser_delete(&parser_);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool ok() const { return ok_; }
    yaml_parser_t* get() { return &parser_; }

private:
    yaml_parser_t parser_{};
    bool ok_ = false;
};

// One event, released whatever happens.
struct Event {
    yaml_event_t e{};
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { yaml_event_delete(&e); }
};

// A missing anchor becomes an empty name, which complete takes as no anchor.
std::string anchor_of(const yaml_char_t* anchor) {
    return anchor != nullptr ? std::string(reinterpret_cast<const char*>(anchor)) : std::string();
}

Node scalar_node(const yaml_event_t& e, Mark m) {
    const auto& s = e.data.scalar;
    Node n;
    n.mark = m;
    n.text.assign(reinterpret_cast<const char*>(s.value), s.length);
    const char* tag = reinterpret_cast<const char*>(s.tag);
    // An explicit "!" or !!str tag forces a string: "!!str 123" stays a string scalar.
    const bool string_tag = tag != nullptr && (std::strcmp(tag, "!") == 0 ||
                                               std::strcmp(tag, "tag:yaml.org,2002:str") == 0);
    // Any non-plain style counts as quoted, so a quoted "null" is a string, not a Null node.
    n.quoted = s.style != YAML_PLAIN_SCALAR_STYLE || string_tag;
    // Plain "", "~" or null words become Null nodes; other scalars are typed later by Node::type.
    n.kind =
        !n.quoted && plain_type(n.text) == ScalarType::Null ? Node::Kind::Null : Node::Kind::Scalar;
    return n;
}

// Builds one document's tree from its node events. Anchored nodes are kept as copies;
// an alias becomes a copy of its node. Every node counts against the document's budget,
// and copies made for aliases also against the stream's: a stream of many documents
// cannot make aliases copy without bound either.
class Builder {
public:
    // copied belongs to the caller and is shared by every Builder made for one stream.
    Builder(const Limits& limits, std::size_t& copied, std::size_t first_line)
        : limits_(limits), copied_(copied), first_line_(first_line) {}

    // Takes a scalar, alias, or collection start or end event.
    std::optional<ParseError> take(const yaml_event_t& e) {
        const Mark m = shift(e.start_mark, first_line_);
        switch (e.type) {
            case YAML_SCALAR_EVENT:
                // A scalar costs one node and has count 1, height 0: it is no collection.
                if (auto err = charge(1, m)) return err;
                return complete(scalar_node(e, m), 1, 0, anchor_of(e.data.scalar.anchor));
            case YAML_ALIAS_EVENT:
                return alias(anchor_of(e.data.alias.anchor), m);
            case YAML_SEQUENCE_START_EVENT:
                return open(Node::Kind::Sequence, m, anchor_of(e.data.sequence_start.anchor));
            case YAML_MAPPING_START_EVENT:
                return open(Node::Kind::Mapping, m, anchor_of(e.data.mapping_start.anchor));
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                // End events follow their starts in order, so back() is the collection just
                // closed; its finished node then goes to its parent like any other.
                Frame f = std::move(stack_.back());
                stack_.pop_back();
                return complete(std::move(f.node), f.count, f.height, f.anchor);
            }
            default:
                // parse passes only the six node events, so this default is not reached from
                // there.
                return std::nullopt;
        }
    }

    // The document's root; a null node when the document ended without one.
    Node root() { return root_ ? std::move(*root_) : Node{}; }

private:
    struct Frame {
        Node node;
        std::optional<Node> key;  // a mapping's key waiting for its value
        std::string anchor;
        // Starts at 1 for the collection itself; complete adds each child's count.
        std::size_t count = 1;   // nodes in this subtree
        std::size_t height = 1;  // collections on the longest path down, this one included
    };
    // The anchored node with the count and height it had, so an alias is charged and depth-checked
    // without walking the tree.
    struct Anchored {
        Node node;
        std::size_t count = 0;
        std::size_t height = 0;
    };

    // nodes_ is this document's total: scalars, collections, kept anchor copies and alias copies.
    std::optional<ParseError> charge(std::size_t n, Mark m) {
        nodes_ += n;
        if (nodes_ > limits_.max_nodes) return too_many_nodes(limits_, m);
        return std::nullopt;
    }

    std::optional<ParseError> too_deep(Mark m) const {
        return ParseError{ParseError::Kind::TooDeep,
                          fmt::format("nesting deeper than {} levels{}", limits_.max_depth, at(m))};
    }

    std::optional<ParseError> open(Node::Kind kind, Mark m, std::string anchor) {
        // Depth is the number of open collections: with max_depth 3, a fourth nested start fails.
        if (stack_.size() + 1 > limits_.max_depth) return too_deep(m);
        if (auto err = charge(1, m)) return err;
        Frame f;
        f.node.kind = kind;
        f.node.mark = m;
        f.anchor = std::move(anchor);
        stack_.push_back(std::move(f));
        return std::nullopt;
    }

    std::optional<ParseError> alias(const std::string& name, Mark m) {
        const auto it = anchors_.find(name);
        if (it == anchors_.end()) {
            return ParseError{ParseError::Kind::UndefinedAlias,
                              fmt::format("found undefined alias '{}'{}", name, at(m))};
        }
        // The copy lands under every open collection: 2 open plus an anchor of height 2 gives 4,
        // too deep for max_depth 3.
        if (stack_.size() + it->second.height > limits_.max_depth) return too_deep(m);
        // An alias costs its whole subtree: an alias to a sequence of three scalars charges 4.
        if (auto err = charge(it->second.count, m)) return err;
        copied_ += it->second.count;
        // copied_ spans the whole stream and is held to the same max_nodes, so many documents
        // cannot together copy without bound.
        if (copied_ > limits_.max_nodes) return too_many_copies(limits_, m);
        Node copy = it->second.node;
        // The copy takes the alias's position, so later errors point where it is used.
        copy.mark = m;
        // No anchor is passed: an alias defines none itself.
        return complete(std::move(copy), it->second.count, it->second.height, {});
    }

    std::optional<ParseError> complete(Node node, std::size_t count, std::size_t height,
                                       const std::string& anchor) {
        if (!anchor.empty()) {
            // Keeping the copy is charged too, so anchoring a subtree of 5 nodes costs 10; a later
            // anchor of the same name replaces the earlier entry.
            if (auto err = charge(count, node.mark)) return err;  // the kept copy
            anchors_[anchor] = Anchored{node, count, height};
        }
        // No open collection: this node is the document's root.
        if (stack_.empty()) {
            root_ = std::move(node);
            return std::nullopt;
        }
        Frame& parent = stack_.back();
        parent.count += count;
        // A parent stands at least one above each child: a scalar child (height 0) keeps it at 1,
        // a child sequence of height 1 lifts it to 2.
        parent.height = std::max(parent.height, height + 1);
        if (parent.node.is_sequence()) {
            parent.node.items.push_back(std::move(node));
        } else if (!parent.key) {
            parent.key = std::move(node);
        } else {
            parent.node.entries.push_back(Entry{std::move(*parent.key), std::move(node)});
            parent.key.reset();
        }
        return std::nullopt;
    }

    // Held by reference: the Limits must outlive the Builder.
    const Limits& limits_;
    std::size_t& copied_;  // by aliases, in the whole stream
    std::size_t nodes_ = 0;
    std::size_t first_line_;
    std::vector<Frame> stack_;
    std::unordered_map<std::string, Anchored> anchors_;
    std::optional<Node> root_;
};

// Parses `text`, a part of a stream that starts at line `first_line`. `started(mark)` is
// told of each document start and `finished(document)` gets each document, or the
// error that ends the part; either returns false to stop.
template <typename Started, typename Finished>
void parse(std::string_view text, std::size_t first_line, const Limits& limits, std::size_t& copied,
           Started&& started, Finished&& finished) {
    Parser parser(text);
    if (!parser.ok()) {
        finished(
            Unexpected(ParseError{ParseError::Kind::Syntax, "the YAML parser ran out of memory"}));
        return;
    }
    // Set from a document's start event to its end event; node events arrive only in between.
    std::optional<Builder> builder;
    // A document is handed on only when the next one starts or the text ends: the parser
    // ends a document before it finds that what follows it is not a new one.
    std::optional<Node> ended;
    // True when no document is waiting, otherwise what finished answers; false means stop.
    const auto hand_on = [&] {
        if (!ended) return true;
        Node root = std::move(*ended);
        ended.reset();
        return finished(std::move(root));
    };
    for (;;) {
        Event ev;
        // A parser failure ends the part with its error.
        if (yaml_parser_parse(parser.get(), &ev.e) == 0) {
            finished(Unexpected(syntax_error(*parser.get(), text, first_line)));
            return;
        }
        switch (ev.e.type) {
            case YAML_STREAM_END_EVENT:
                // Its answer does not matter: the stream is over either way.
                hand_on();
                return;
            case YAML_DOCUMENT_START_EVENT:
                // The previous document goes out first; then started decides whether this one is
                // read at all.
                if (!hand_on() || !started(shift(ev.e.start_mark, first_line))) return;
                builder.emplace(limits, copied, first_line);
                break;
            case YAML_DOCUMENT_END_EVENT:
                // The node is held back until hand_on, at the next start or the end of the stream.
                ended = builder->root();
                builder.reset();
                break;
            case YAML_SCALAR_EVENT:
            case YAML_ALIAS_EVENT:
            case YAML_SEQUENCE_START_EVENT:
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_START_EVENT:
            case YAML_MAPPING_END_EVENT:
                if (auto err = builder->take(ev.e)) {
                    finished(Unexpected(std::move(*err)));
                    return;
                }
                break;
            default:
                break;
        }
    }
}

bool is_marker(std::string_view s, std::size_t i, char c) {
    // Three of c at i followed by the end, a blank or a line break: "---" and "--- x" match,
    // "----" does not.
    if (s.size() - i < 3 || s[i] != c || s[i + 1] != c || s[i + 2] != c) return false;
    return i + 3 == s.size() || s[i + 3] == ' ' || s[i + 3] == '\t' || break_length(s, i + 3) > 0;
}

// Cuts a stream into parts of one document each: before a "---" line that follows
// document content, and after a "..." line. Directives stay with the document they
// precede. `fn(text, first_line)` gets every part that holds more than comments; it
// returns false to stop.
template <typename Fn>
void for_each_part(std::string_view s, Fn&& fn) {
    std::size_t start = 0;
    std::size_t start_line = 0;
    // A "---" starts a new part only when this is set.
    bool document = false;  // the part holds a marker or content
    // Decides whether close hands the part to fn at all.
    bool anything = false;  // ... or a directive
    const auto close = [&](std::size_t end) {
        // A part with nothing but blanks and comments is not handed on and does not stop the walk.
        const bool go = !anything || fn(s.substr(start, end - start), start_line);
        document = anything = false;
        return go;
    };
    std::size_t line = 0;
    for (std::size_t i = 0; i < s.size(); ++line) {
        std::size_t eol = i;
        while (eol < s.size() && break_length(s, eol) == 0) ++eol;
        const std::size_t next = eol + break_length(s, eol);
        // After only directives, "---" stays in the same part: "%YAML 1.2\n---\na: 1" is one part.
        if (is_marker(s, i, '-')) {
            if (document) {
                if (!close(i)) return;
                start = i;
                start_line = line;
            }
            document = anything = true;
        } else if (is_marker(s, i, '.')) {
            // "..." ends the document with its own line; the next part starts on the line after.
            if (!close(next)) return;
            start = next;
            start_line = line + 1;
        } else {
            const std::size_t first = s.find_first_not_of(" \t", i);
            // Blank lines and comment lines change nothing.
            if (first < eol && s[first] != '#') {
                anything = true;
                // A % in column 0 is a directive: the part counts as non-empty but not yet as a
                // document, so the next "---" stays with it.
                if (!(first == i && s[i] == '%')) document = true;
            }
        }
        i = next;
    }
    // The trailing part, when text remains after the last cut.
    if (start < s.size()) close(s.size());
}

}  // namespace

ScalarType plain_type(std::string_view s) {
    // Null and bool words come first, then integers, then floats: "0x1F" is Int, "1.5" Float,
    // "yes" String.
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ScalarType::Null;
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
        return ScalarType::Bool;
    }
    bool negative = false;
    std::string_view digits;
    int base = 10;
    if (integer_digits(s, negative, digits, base)) return ScalarType::Int;
    if (is_float_text(s)) return ScalarType::Float;
    return ScalarType::String;
}

ScalarType Node::type() const {
    // Collections and Null nodes report Null.
    if (kind != Kind::Scalar) return ScalarType::Null;
    return quoted ? ScalarType::String : plain_type(text);
}

bool Node::is_false() const {
    return is(ScalarType::Bool) && (text == "false" || text == "False" || text == "FALSE");
}

// A linear scan over entries: the first scalar key with this text wins, non-scalar keys are
// skipped, and nullptr means absent.
const Node* Node::find(std::string_view key) const {
    for (const auto& e : entries) {
        if (e.key.is_scalar() && e.key.text == key) return &e.value;
    }
    return nullptr;
}

std::string Node::where() const {
    return at(mark);
}

bool parse_int(std::string_view text, IntValue& out) {
    std::string_view digits;
    int base = 10;
    if (!integer_digits(text, out.negative, digits, base)) return false;
    out.magnitude = 0;
    const auto b = static_cast<std::uint64_t>(base);
    for (const char c : digits) {
        const auto d = static_cast<std::uint64_t>(digit_value(c));
        // Checked before the multiply-add: in base 10, 18446744073709551615 fits and one more
        // digit fails. The sign is kept apart from the magnitude.
        if (out.magnitude > (UINT64_MAX - d) / b) return false;
        out.magnitude = out.magnitude * b + d;
    }
    return true;
}

bool parse_number(std::string_view text, double& out) {
    bool negative = false;
    std::string_view digits;
    int base = 10;
    if (integer_digits(text, negative, digits, base)) {
        out = 0;
        // Integer text is built digit by digit in a double, so large values round as a double
        // does.
        for (const char c : digits) out = out * base + digit_value(c);
        if (negative) out = -out;
        return true;
    }
    if (!is_float_text(text)) return false;
    // After is_float_text, text ending in nan can only be one of the .nan forms.
    if (text.ends_with("nan") || text.ends_with("NaN") || text.ends_with("NAN")) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (text.ends_with("inf") || text.ends_with("Inf") || text.ends_with("INF")) {
        // The sign comes from the first character: "-.inf" is negative, "+.inf" and ".inf"
        // positive.
        out = text.front() == '-' ? -std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::infinity();
        return true;
    }
    const std::string copy(text);  // strtod needs the terminator
    out = std::strtod(copy.c_str(), nullptr);
    return true;
}

Document read_document(std::string_view text, const Limits& limits) {
    if (text.size() > limits.max_bytes) return Unexpected(too_large(text.size(), limits));
    std::size_t copied = 0;
    std::optional<Document> first;
    std::optional<ParseError> second;
    parse(
        text, 0, limits, copied,
        [&](Mark m) {
            if (!first) return true;
            second =
                ParseError{ParseError::Kind::SecondDocument,
                           fmt::format("a second document starts{}; only one is allowed", at(m))};
            return false;
        },
        [&](Document d) {
            // Keeps the document or the error; an error stops the parse because its has_value() is
            // false.
            first = std::move(d);
            return first->has_value();
        });
    if (second) return Unexpected(std::move(*second));
    // Text with no document at all, e.g. empty or only comments, reads as a null node.
    if (!first) return Node{};
    return std::move(*first);
}

void for_each_document(std::string_view stream, const Limits& limits,
                       const std::function<bool(Document)>& fn) {
    // The limit applies to the whole stream before any part is parsed.
    if (stream.size() > limits.max_bytes) {
        (void)fn(Unexpected(too_large(stream.size(), limits)));
        return;
    }
    std::size_t copied = 0;
    bool go = true;
    // Each part gets its own parse and Builder; only the alias copy count carries over from part
    // to part.
    for_each_part(stream, [&](std::string_view part, std::size_t first_line) {
        parse(
            part, first_line, limits, copied, [](Mark) { return true; },
            [&](Document d) { return go = fn(std::move(d)); });
        return go;
    });
}

std::vector<Document> read_documents(std::string_view stream, const Limits& limits) {
    std::vector<Document> docs;
    // Always true: an error ends only its own part, and later parts are still read and collected.
    for_each_document(stream, limits, [&](Document d) {
        docs.push_back(std::move(d));
        return true;
    });
    return docs;
}

Expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                             std::size_t max_bytes) {
    // Unlike open_no_follow, a plain open: no link or file-type checks.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Unexpected(errno_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Unexpected(errno_text(errno));
        }
        if (n == 0) return out;
        // Checked before appending, so the text never exceeds max_bytes; a file of exactly
        // max_bytes is read whole.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
            return Unexpected(
                fmt::format("the file is larger than the {} limit", size_text(max_bytes)));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace tarvo::yaml

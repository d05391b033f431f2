/*
 * Exercises the YAML reader: plain_type types unquoted scalars, parse_int and parse_number convert
 * them, read_document builds one tree, and read_documents splits a stream into independent
 * results. Nodes keep mapping entries in order with duplicates, a line and column reported by
 * where(), and a quoted flag; aliases are expanded into copies of their anchored node. Limits
 * bound the text size in bytes, the nesting depth and the node count, with alias copies charged to
 * the node budget, and each failure comes back as a ParseError holding a kind and a message with
 * its position.
 */
#include "util/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvo::yaml {
namespace {

using ::testing::HasSubstr;

// Fields in order: at most 4096 bytes of text, 64 levels of nesting and 1000 nodes, as the error
// texts below confirm.
constexpr Limits kSmall{4096, 64, 1000};

TEST(PlainType, FollowsTheCoreSchema) {
    // Only all-lower, capitalized and all-upper spellings of null, true and false count; yes and
    // on stay strings. Hex and octal take no sign; binary, underscores and colon forms stay
    // strings; and the special floats need their leading dot, with a sign allowed on inf but not
    // on nan.
    const std::pair<const char*, ScalarType> rows[] = {
        {"", ScalarType::Null},        {"~", ScalarType::Null},
        {"null", ScalarType::Null},    {"Null", ScalarType::Null},
        {"NULL", ScalarType::Null},    {"nULL", ScalarType::String},
        {"true", ScalarType::Bool},    {"False", ScalarType::Bool},
        {"TRUE", ScalarType::Bool},    {"yes", ScalarType::String},
        {"on", ScalarType::String},    {"tRUE", ScalarType::String},
        {"0", ScalarType::Int},        {"-12", ScalarType::Int},
        {"+7", ScalarType::Int},       {"0x1F", ScalarType::Int},
        {"0o17", ScalarType::Int},     {"0o8", ScalarType::String},
        {"0x", ScalarType::String},    {"-0x1F", ScalarType::String},
        {"0b101", ScalarType::String}, {"1_000", ScalarType::String},
        {"12:30", ScalarType::String}, {"1.5", ScalarType::Float},
        {".5", ScalarType::Float},     {"5.", ScalarType::Float},
        {"-1e5", ScalarType::Float},   {"1.5E+3", ScalarType::Float},
        {"1e", ScalarType::String},    {".", ScalarType::String},
        {".inf", ScalarType::Float},   {"-.Inf", ScalarType::Float},
        {".NaN", ScalarType::Float},   {"-.nan", ScalarType::String},
        {"nan", ScalarType::String},   {"Infinity", ScalarType::String},
        {"inf", ScalarType::String},   {"1.2.3", ScalarType::String},
        {"- 1", ScalarType::String},
    };
    for (const auto& [text, type] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(plain_type(text), type);
    }
}

TEST(ParseInt, DecimalOctalHexAndOverflow) {
    struct Row {
        const char* text;
        bool fits;
        bool negative;
        std::uint64_t magnitude;
    };
    // Each base is tried at the edge of 64 bits: the largest value fits and one more overflows.
    // The octal maximum is a 1 and twenty-one 7s, 1 + 63 = 64 one bits. The sign is kept apart
    // from the magnitude, so -5 is negative with magnitude 5.
    const Row rows[] = {
        {"0x1F", true, false, 31},
        {"0o17", true, false, 15},
        {"-5", true, true, 5},
        {"+5", true, false, 5},
        {"18446744073709551615", true, false, UINT64_MAX},
        {"18446744073709551616", false, false, 0},
        {"0xFFFFFFFFFFFFFFFF", true, false, UINT64_MAX},
        {"0x10000000000000000", false, false, 0},
        {"0o1777777777777777777777", true, false, UINT64_MAX},
        {"0o2000000000000000000000", false, false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        IntValue v;
        ASSERT_EQ(parse_int(r.text, v), r.fits);
        if (r.fits) {
            EXPECT_EQ(v.negative, r.negative);
            EXPECT_EQ(v.magnitude, r.magnitude);
        }
    }
    // parse_number takes the same hex form as an integer and the signed special floats, but not
    // Infinity, which plain_type also leaves a string.
    double d = 0;
    EXPECT_TRUE(parse_number("0x1F", d));
    EXPECT_DOUBLE_EQ(d, 31.0);
    EXPECT_TRUE(parse_number("-.inf", d));
    EXPECT_TRUE(std::isinf(d) && d < 0);
    EXPECT_TRUE(parse_number("2.5e1", d));
    EXPECT_DOUBLE_EQ(d, 25.0);
    EXPECT_FALSE(parse_number("Infinity", d));
}

TEST(ReadDocument, BuildsTheTreeWithMarksAndStyles) {
    const auto doc = read_document(
        "a: 1\n"
        "b: \"1\"\n"
        "c: !!str 1\n"
        "d: |\n  text\n"
        "e: ~\n"
        "a: second\n"
        "f: &x [p, {q: r}]\n"
        "g: *x\n",
        kSmall);
    ASSERT_TRUE(doc.has_value()) << doc.error().text;
    ASSERT_TRUE(doc->is_mapping());
    std::vector<std::string> keys;
    for (const auto& e : doc->entries) keys.push_back(e.key.text);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e", "a", "f",
                                              "g"}));  // duplicates kept

    const Node* a = doc->find("a");  // the first of two
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text, "1");
    EXPECT_TRUE(a->is(ScalarType::Int));
    // Positions count from 1 and mark the value, not the key: in a: 1 the 1 is at column 4.
    EXPECT_EQ(a->where(), " at line 1 column 4");
    EXPECT_TRUE(doc->find("b")->is(ScalarType::String));
    // An explicit !!str tag makes 1 a string, just as the double quotes do for b.
    EXPECT_TRUE(doc->find("c")->is(ScalarType::String));
    EXPECT_EQ(doc->find("d")->text, "text\n");
    // The literal block keeps its final newline and carries the quoted flag.
    EXPECT_TRUE(doc->find("d")->quoted);
    EXPECT_TRUE(doc->find("e")->is_null());
    EXPECT_EQ(doc->find("e")->where(), " at line 6 column 4");
    EXPECT_EQ(doc->find("missing"), nullptr);
    EXPECT_EQ(doc->find("a")->find("x"), nullptr);  // not a mapping

    const Node* g = doc->find("g");  // a copy of f's node, marked where the alias stands
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(g->is_sequence());
    ASSERT_EQ(g->items.size(), 2U);
    EXPECT_EQ(g->items[0].text, "p");
    EXPECT_EQ(g->items[1].find("q")->text, "r");
    EXPECT_EQ(g->where(), " at line 9 column 4");
}

TEST(ReadDocument, EmptyStreamIsNullAndSecondDocumentIsRefused) {
    for (const char* empty : {"", "# only a comment\n", "\n\n"}) {
        // An empty stream, a comment alone and blank lines all read as one null document rather
        // than an error.
        const auto doc = read_document(empty, kSmall);
        ASSERT_TRUE(doc.has_value());
        EXPECT_TRUE(doc->is_null());
    }
    const auto two = read_document("a: 1\n---\nb: 2\n", kSmall);
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().kind, ParseError::Kind::SecondDocument);
    // The position given is that of the --- marker that opens the second document.
    EXPECT_EQ(two.error().text, "a second document starts at line 2 column 1; only one is allowed");
    // A syntax error after the first document is the error.
    const auto broken = read_document("a: 1\n]\n", kSmall);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, ParseError::Kind::Syntax);
}

// One row of the limits table; an empty part matches any message, since every string contains the
// empty string.
struct LimitCase {
    const char* name;
    std::string text;
    Limits limits;
    std::optional<ParseError::Kind> error;  // nullopt: the document is read
    const char* part = "";                  // a part of the error text
};

TEST(ReadDocument, EnforcesItsLimits) {
    // Each anchor holds ten aliases of the one before, so h would expand to 10^8 copies of x from
    // a few hundred bytes of text; the 100000 node budget must stop it.
    const std::string bomb =
        "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
        "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
        "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
        "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
        "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
        "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
        "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n"
        "h: &h [*g, *g, *g, *g, *g, *g, *g, *g, *g, *g]\n";
    // At 64 brackets the text is read, and the 65th bracket, at column 65, is refused; a million
    // brackets fail at that same column, so reading stops at the limit. In b: [[[[[*a]]]]] five
    // levels plus a's sixty exceed 64, reported where *a stands, at column 9. a: plus 4093 bytes
    // is exactly 4096. [1, 2, 3, 4] is five nodes, the sequence plus four items, so a fifth item,
    // at column 14, is the sixth node. An alias inside its own anchor counts as undefined, since
    // that anchor cannot be used yet.
    const LimitCase rows[] = {
        {"64 flow levels", std::string(64, '[') + std::string(64, ']'), kSmall, std::nullopt},
        {"65 flow levels", std::string(65, '[') + std::string(65, ']'), kSmall,
         ParseError::Kind::TooDeep, "nesting deeper than 64 levels at line 1 column 65"},
        {"65 block levels",
         [] {
             std::string s;
             for (int i = 0; i < 65; ++i) {
                 s += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
             }
             return s + std::string(65, ' ') + "v\n";
         }(),
         Limits{8192, 64, 1000}, ParseError::Kind::TooDeep, "at line 65 column 65"},
        {"a million open brackets", std::string(1000000, '['), Limits{2000000, 64, 1000},
         ParseError::Kind::TooDeep, "at line 1 column 65"},
        {"an alias that would nest too deep",
         "a: &a " + std::string(60, '[') + std::string(60, ']') + "\nb: [[[[[*a]]]]]\n", kSmall,
         ParseError::Kind::TooDeep, "at line 2 column 9"},
        {"at the size limit", "a: " + std::string(4093, 'x'), kSmall, std::nullopt},
        {"over the size limit", "a: " + std::string(4094, 'x'), kSmall, ParseError::Kind::TooLarge,
         "the text is larger than the 4096 bytes limit (4097 bytes)"},
        {"at the node budget", "[1, 2, 3, 4]", Limits{4096, 64, 5}, std::nullopt},
        {"over the node budget", "[1, 2, 3, 4, 5]", Limits{4096, 64, 5},
         ParseError::Kind::TooManyNodes,
         "more than 5 nodes in one document, aliases included at line 1 column 14"},
        {"alias bomb", bomb, Limits{4096, 64, 100000}, ParseError::Kind::TooManyNodes,
         "more than 100000 nodes"},
        {"copies made for aliases are charged",
         "a: &a [1, 2, 3, 4, 5, 6, 7, 8, 9]\nb: [*a, *a, *a, *a, *a, *a, *a, *a]\n",
         Limits{4096, 64, 60}, ParseError::Kind::TooManyNodes,
         "more than 60 nodes in one document, aliases included at line 2 column"},
        {"undefined alias", "a: *nowhere\n", kSmall, ParseError::Kind::UndefinedAlias,
         "found undefined alias 'nowhere' at line 1 column 4"},
        {"an alias inside its own anchor", "a: &x [1, *x]\n", kSmall,
         ParseError::Kind::UndefinedAlias, "found undefined alias 'x'"},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.name);
        const auto doc = read_document(c.text, c.limits);
        if (!c.error) {
            EXPECT_TRUE(doc.has_value()) << doc.error().text;
            continue;
        }
        ASSERT_FALSE(doc.has_value());
        EXPECT_EQ(doc.error().kind, *c.error);
        EXPECT_THAT(doc.error().text, HasSubstr(c.part));
    }
}

TEST(ReadDocument, SyntaxErrorsNameProblemAndPosition) {
    // Each message names what went wrong and its line and column, and, for an unclosed construct,
    // where that construct started.
    const std::pair<const char*, const char*> rows[] = {
        {"a: [1\nb: 2\n",
         "did not find expected ',' or ']' at line 2 column 2 (while parsing a flow sequence "
         "started "
         "at line 1 column 4)"},
        {"a: 'open\n",
         "found unexpected end of stream at line 2 column 1 (while scanning a quoted "
         "scalar started at line 1 column 4)"},
        {"a: 1\n\x01\n", "control characters are not allowed (0x01) at line 2 column 1"},
        {"\"\"J\n?\n", "did not find expected <document start> at line 1 column 3"},
    };
    for (const auto& [text, want] : rows) {
        SCOPED_TRACE(text);
        const auto doc = read_document(text, kSmall);
        ASSERT_FALSE(doc.has_value());
        EXPECT_EQ(doc.error().text, want);
    }
}

// name, stream, per document: "" for a tree read, else a part of its error text
struct StreamCase {
    const char* name;
    std::string stream;
    std::vector<std::string> documents;
};

TEST(ReadDocuments, ABrokenDocumentCostsOnlyItself) {
    // Errors count lines from the start of the stream, not of the document. A marker is ---
    // followed by a blank, so ---x is plain text opening the first document; an explicit empty
    // document reads as null, comments alone yield no entry, and bare text after ... starts a new
    // document.
    const StreamCase rows[] = {
        {"three documents, the middle one broken",
         "a: 1\n---\nb: [\n---\nc: 3\n",
         {"", "did not find expected node content at line 4 column 1", ""}},
        {"an unclosed quote runs into the next marker",
         "a: 'x\n---\nb: 2\n",
         {"found unexpected end of stream at line 2 column 1", ""}},
        {"line numbers count from the start of the stream",
         "# head\n\na: 1\n---\n\n\n  - x\n - y\n",
         {"", "did not find expected <document start> at line 8 column 2"}},
        {"an explicit empty document is a null", "---\n---\na\n", {"", ""}},
        {"comments alone hold no document", "# a\n...\n# b\n", {}},
        {"a bare document after an end marker", "a\n...\nb\n...\n", {"", ""}},
        {"directives stay with their document", "a\n...\n%YAML 1.2\n---\nb\n", {"", ""}},
        {"a marker needs a blank after it", "---x\n--- y\n", {"", ""}},
        {"too deep in the first document only",
         std::string(65, '[') + "\n---\n" + std::string(64, '[') + std::string(64, ']') + "\n",
         {"nesting deeper than 64 levels at line 1 column 65", ""}},
        {"a control character costs its document",
         "a\n---\n\x02\n---\nc\n",
         {"", "control characters are not allowed (0x02) at line 3 column 1", ""}},
        {"an error on the line after a marker",
         "a\n--- b\nc: d\n---\ne\n",
         {"", "mapping values are not allowed in this context at line 3 column 2", ""}},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.name);
        const auto docs = read_documents(c.stream, kSmall);
        // One result per document, in stream order, whether read or refused.
        ASSERT_EQ(docs.size(), c.documents.size());
        for (std::size_t i = 0; i < docs.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.documents[i].empty()) {
                EXPECT_TRUE(docs[i].has_value()) << docs[i].error().text;
            } else {
                ASSERT_FALSE(docs[i].has_value());
                EXPECT_THAT(docs[i].error().text, HasSubstr(c.documents[i]));
            }
        }
    }
}

TEST(ReadDocuments, NodeBudgetPerDocumentAndForAliasesPerStream) {
    // Each document may hold 5 nodes: the second one is over, the third is read.
    const auto docs =
        read_documents("[1, 2]\n---\n[3, 4, 5, 6, 7]\n---\n[8, 9, 10, 11]\n", Limits{4096, 64, 5});
    ASSERT_EQ(docs.size(), 3U);
    EXPECT_TRUE(docs[0].has_value());
    ASSERT_FALSE(docs[1].has_value());
    EXPECT_EQ(docs[1].error().text,
              "more than 5 nodes in one document, aliases included at line 3 column 14");
    EXPECT_TRUE(docs[2].has_value());

    // Copies for aliases add up over the stream: 3 per document, so the fifth goes over
    // 12, though no document holds more than 10 nodes.
    std::string stream;
    // Each document holds 7 nodes: the outer sequence, the anchored sequence with its two items,
    // and a three-node copy for *a.
    for (int i = 0; i < 6; ++i) stream += "--- [&a [1, 2], *a]\n";
    const auto aliased = read_documents(stream, Limits{4096, 64, 12});
    ASSERT_EQ(aliased.size(), 6U);
    for (std::size_t i = 0; i < aliased.size(); ++i) {
        SCOPED_TRACE(i);
        // Once the stream's copies pass 12, every later document is refused too, not only the
        // fifth.
        ASSERT_EQ(aliased[i].has_value(), i < 4);
        if (i >= 4) {
            EXPECT_THAT(aliased[i].error().text, HasSubstr("aliases copy more than 12 nodes"));
        }
    }

    // Five thousand comment characters hold no document, yet the size limit applies to the whole
    // stream, giving one TooLarge entry.
    const auto big = read_documents(std::string(5000, '#'), kSmall);
    ASSERT_EQ(big.size(), 1U);
    ASSERT_FALSE(big[0].has_value());
    EXPECT_EQ(big[0].error().kind, ParseError::Kind::TooLarge);
}

}  // namespace
}  // namespace tarvo::yaml

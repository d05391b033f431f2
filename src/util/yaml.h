#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

// A small YAML reader on libyaml's event API: the document tree our configuration and
// rules readers walk, built with limits on size, nesting and node count so that no
// input can make it run or allocate without bound. Pure functions; any thread.
namespace tarvo::yaml {

// 0-based, as the parser counts; messages print them 1-based.
struct Mark {
    std::size_t line = 0;
    std::size_t column = 0;
};

// How the YAML 1.2 core schema types a plain scalar by its text. Quoted and block
// scalars, and scalars tagged !!str or !, are always strings.
enum class ScalarType { Null, Bool, Int, Float, String };

ScalarType plain_type(std::string_view text);

struct Entry;

// One node of a document. Mapping entries keep document order, duplicate keys
// included: each reader decides what a repeated key means.
struct Node {
    enum class Kind : std::uint8_t { Null, Scalar, Sequence, Mapping };

    Kind kind = Kind::Null;
    bool quoted = false;  // a string whatever its text
    Mark mark;
    std::string text;            // Scalar and Null ("", "~", "null"...)
    std::vector<Node> items;     // Sequence
    std::vector<Entry> entries;  // Mapping

    bool is_null() const { return kind == Kind::Null; }
    bool is_scalar() const { return kind == Kind::Scalar; }
    bool is_sequence() const { return kind == Kind::Sequence; }
    bool is_mapping() const { return kind == Kind::Mapping; }

    // The scalar type of a Null or Scalar node; collections have none (Null).
    ScalarType type() const;
    // True for a Null or Scalar node of type `t`.
    bool is(ScalarType t) const {
        return kind != Kind::Sequence && kind != Kind::Mapping && type() == t;
    }
    // The boolean false, not the string "false".
    bool is_false() const;

    // The value of the first entry whose key is the scalar `key`; null when there is
    // none or this is not a mapping.
    const Node* find(std::string_view key) const;

    // " at line L column C".
    std::string where() const;
};

struct Entry {
    Node key;
    Node value;
};

// An integer scalar's value. `text` must be of type Int; false when its magnitude
// does not fit 64 bits.
struct IntValue {
    bool negative = false;
    std::uint64_t magnitude = 0;
};
bool parse_int(std::string_view text, IntValue& out);

// The value of an Int or Float scalar's text; false for other text.
bool parse_number(std::string_view text, double& out);

// Bounds on one read. `max_nodes` bounds each document's tree, and the copies made for
// aliases in the whole stream, so an alias bomb fails like any other oversized input.
struct Limits {
    std::size_t max_bytes = 0;
    std::size_t max_depth = 64;  // nested sequences and mappings
    std::size_t max_nodes = 0;
};

struct ParseError {
    enum class Kind { Syntax, TooLarge, TooDeep, TooManyNodes, UndefinedAlias, SecondDocument };
    Kind kind = Kind::Syntax;
    std::string text;  // the problem with its line and column where known

    const std::string& message() const { return text; }
};

using Document = Expected<Node, ParseError>;

// The one document of `text`; a null node when the stream holds none. A second
// document is an error naming where it starts.
Document read_document(std::string_view text, const Limits& limits);

// Hands every document of a stream to `fn`, in order, each its tree or the error that
// cost it, until `fn` returns false. The parser stops at a stream's first syntax error,
// so the stream is cut at its document markers ("---", "..." in column 0) first: a
// broken document costs no other one. Line numbers count from the start of `stream`.
// A stream over the size limit gives one error and nothing else. One document's tree
// is held at a time.
void for_each_document(std::string_view stream, const Limits& limits,
                       const std::function<bool(Document)>& fn);

// for_each_document, collected.
std::vector<Document> read_documents(std::string_view stream, const Limits& limits);

// The content of `path`, refused when it is longer than `max_bytes` without reading
// further. Errors: the system's error text, or "the file is larger than the N limit".
Expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                             std::size_t max_bytes);

}  // namespace tarvo::yaml

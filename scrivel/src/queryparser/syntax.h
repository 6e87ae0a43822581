// Query syntax tree: what the grammar read, before any schema is consulted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace scrivel::queryparser {

// A word, a negative number or a quoted phrase. `text` is unescaped: the
// backslashes of words and the escaped quotes of phrases are already resolved.
// Byte offsets of a leaf in the query text: the whole leaf, and its field name when written.
struct Span {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};

struct Literal {
  std::optional<std::string> field;
  Span span;
  Span field_span;
  std::string text;
  bool phrase = false;
  std::optional<std::uint32_t> slop;  // only on phrases
  bool prefix = false;                // the (last) term is a prefix: word* or "a b"*
  std::uint8_t fuzzy = 0;             // word~1, word~2 (and word~, 2) when read forgivingly
};

enum class BoundKind { Inclusive, Exclusive, Unbounded };

struct Bound {
  BoundKind kind = BoundKind::Unbounded;
  std::string text;  // empty when unbounded
};

struct Range {
  std::string field;
  Span span;
  Span field_span;
  Bound lower;
  Bound upper;
};

struct Set {
  std::string field;
  Span span;
  Span field_span;
  std::vector<std::string> terms;
};

struct All {};

struct Exists {
  std::string field;
  Span span;
  Span field_span;
};

struct Group;

using Leaf = std::variant<Literal, Range, Set, All, Exists>;

// How a clause was marked in the text. None takes its meaning from the group
// it sits in (juxtaposition, AND or OR).
enum class Marker { None, Plus, Minus, Not };

struct Clause {
  Marker marker = Marker::None;
  std::optional<double> boost;
  std::variant<Leaf, std::unique_ptr<Group>> body;
};

// How the clauses of a group were joined. A group never mixes joints: AND
// chains nest inside OR chains, which nest inside juxtaposed lists.
enum class Joint { Juxtaposed, And, Or };

struct Group {
  Joint joint = Joint::Juxtaposed;
  std::vector<Clause> clauses;
};

// Nesting deeper than this is refused, which keeps every recursive walk over
// the tree (and over the query built from it) shallow.
inline constexpr int kMaxNesting = 100;

struct SyntaxFailure {
  // FieldValue: what follows a field name cannot be read (an unfinished range or set, a
  // missing value); `field_span` then names the field.
  enum class Kind { Grammar, TooDeep, InvalidUtf8, FieldValue };
  Kind kind;
  std::uint32_t at = 0;  // byte offset where reading stopped
  Span field_span;
};

// Forgiving reading, for text people type: an apostrophe between letters belongs to the word,
// unbalanced quotes and parentheses are spaces, an operator keyword without an operand is a
// word, a sign without a clause is a space, and a colon is part of a word unless a known field
// name stands before it. A word shaped like a field name (letters, digits and underscores, not
// starting with a digit) directly followed by a colon and a value stays a field, known or not,
// so that a mistyped field is reported rather than searched as text. Only what follows a
// field name can then fail to parse (FieldValue), and a text too deep or not UTF-8.
struct Forgiving {
  // Whether `name` is a field of the schema.
  bool (*is_field)(const void* context, std::string_view name) = nullptr;
  const void* context = nullptr;
};

// Parses the query text. An empty or blank text gives an empty group.
// Never throws on any input; nesting is bounded by kMaxNesting.
std::variant<Group, SyntaxFailure> parse_syntax(std::string_view text,
                                                const Forgiving* forgiving = nullptr);

// The tree as query text: groups in parentheses, markers and boosts as
// written, ranges and sets normalised, escapes where needed. Parsing the
// result gives the same tree, unless the added parentheses of AND and OR
// chains pass the nesting limit.
std::string to_debug_string(const Group& group);

}  // namespace scrivel::queryparser

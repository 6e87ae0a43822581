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
struct Literal {
  std::optional<std::string> field;
  std::string text;
  bool phrase = false;
  std::optional<std::uint32_t> slop;  // only on phrases
  bool prefix = false;                // the (last) term is a prefix: word* or "a b"*
};

enum class BoundKind { Inclusive, Exclusive, Unbounded };

struct Bound {
  BoundKind kind = BoundKind::Unbounded;
  std::string text;  // empty when unbounded
};

struct Range {
  std::string field;
  Bound lower;
  Bound upper;
};

struct Set {
  std::string field;
  std::vector<std::string> terms;
};

struct All {};

struct Exists {
  std::string field;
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
  enum class Kind { Grammar, TooDeep, InvalidUtf8 };
  Kind kind;
};

// Parses the query text. An empty or blank text gives an empty group.
// Never throws on any input; nesting is bounded by kMaxNesting.
std::variant<Group, SyntaxFailure> parse_syntax(std::string_view text);

// The tree as query text: groups in parentheses, markers and boosts as
// written, ranges and sets normalised, escapes where needed. Parsing the
// result gives the same tree, unless the added parentheses of AND and OR
// chains pass the nesting limit.
std::string to_debug_string(const Group& group);

}  // namespace scrivel::queryparser

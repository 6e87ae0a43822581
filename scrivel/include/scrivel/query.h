// Query objects: plain values built by the query parser (or by hand) and run by a Searcher.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "scrivel/document.h"
#include "scrivel/schema.h"

namespace scrivel {

struct QueryNode;

// A cheap, immutable handle to a query tree; copies share the tree. Default: matches nothing.
class Query {
 public:
  Query();
  template <class T>
  Query(T node);  // NOLINT: any of the node types below converts implicitly
  const QueryNode& node() const { return *node_; }
  // A one-line rendering for logs, e.g. Boolean(+Term(body, "hello") -Term(body, "tea")).
  std::string debug_string() const;

 private:
  std::shared_ptr<const QueryNode> node_;
};

// Every live document.
struct AllQuery {};

// No document.
struct EmptyQuery {};

// Documents whose `field` holds `value`. Text fields: the analysed term bytes (a std::string).
// u64: std::uint64_t; f64: double; date: DateTime (truncated to the field's precision here).
struct TermQuery {
  Field field;
  Value value;
};

struct PhraseTerm {
  std::uint32_t offset = 0;  // the token's position in the analysed phrase
  std::string text;
};

// Text fields with positions only. Terms must appear in order at their relative offsets;
// `slop` allows that many extra position moves in total. With `prefix`, the last term matches
// every term that starts with it.
struct PhraseQuery {
  Field field;
  std::vector<PhraseTerm> terms;
  std::uint32_t slop = 0;
  bool prefix = false;
};

enum class BoundKind { Unbounded, Included, Excluded };

struct Bound {
  BoundKind kind = BoundKind::Unbounded;
  Value value;  // of the field's type; text bounds compare in byte order

  static Bound unbounded() { return {}; }
  static Bound included(Value v) { return {BoundKind::Included, std::move(v)}; }
  static Bound excluded(Value v) { return {BoundKind::Excluded, std::move(v)}; }
};

struct RangeQuery {
  Field field;
  Bound lower;
  Bound upper;
};

// Documents that hold any of `values` in `field`.
struct SetQuery {
  Field field;
  std::vector<Value> values;
};

// Documents that have at least one indexed term in `field`.
struct ExistsQuery {
  Field field;
};

enum class Occur { Must, Should, MustNot };

struct BooleanClause {
  Occur occur;
  Query query;
};

// Must clauses are all required; when there is no must clause, at least one should clause is;
// must-not clauses exclude. A query of must-not clauses only matches nothing.
struct BooleanQuery {
  std::vector<BooleanClause> clauses;
};

// Multiplies the relevance scores of `query` (see TopDocs::order_by_relevance); matches the same
// documents.
struct BoostQuery {
  Query query;
  float boost = 1.0f;
};

struct QueryNode {
  std::variant<EmptyQuery, AllQuery, TermQuery, PhraseQuery, RangeQuery, SetQuery, ExistsQuery,
               BooleanQuery, BoostQuery>
      v;
};

template <class T>
Query::Query(T node) : node_(std::make_shared<const QueryNode>(QueryNode{std::move(node)})) {}

// Matches every live document.
inline Query all_query() { return Query(AllQuery{}); }

}  // namespace scrivel

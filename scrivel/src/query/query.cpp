// Query handles and their rendering for logs.
#include "scrivel/query.h"

#include <fmt/format.h>

namespace scrivel {

// Renders a query tree as text and gives an empty handle a valid node. debug_string tests the
// node's variant one alternative at a time and calls itself for the queries nested in boosts and
// boolean clauses, while value_string and bound_string format values and range ends. Fields appear
// by numeric id, since no schema is at hand here. A default-built handle holds an EmptyQuery node,
// so debug_string can read node_ without a null check.
Query::Query() : node_(std::make_shared<const QueryNode>(QueryNode{EmptyQuery{}})) {}

namespace {

std::string value_string(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The debug format quotes and escapes text, so the string "3" stays distinct from the
        // number 3.
        if constexpr (std::is_same_v<T, std::string>) return fmt::format("{:?}", x);
        else if constexpr (std::is_same_v<T, DateTime>) return fmt::format("date({})", x.nanos);
        else return fmt::format("{}", x);
      },
      v);
}

std::string bound_string(const Bound& b, bool lower) {
  switch (b.kind) {
    case BoundKind::Unbounded: return lower ? "(*" : "*)";
    case BoundKind::Included:
      return lower ? fmt::format("[{}", value_string(b.value)) : fmt::format("{}]", value_string(b.value));
    case BoundKind::Excluded:
      // Doubled braces are fmt's escape for a literal one: 3 included and 7 excluded print as [3
      // TO 7}.
      return lower ? fmt::format("{{{}", value_string(b.value)) : fmt::format("{}}}", value_string(b.value));
  }
  return "";
}

}  // namespace

std::string Query::debug_string() const {
  const auto& n = node_->v;
  if (std::holds_alternative<EmptyQuery>(n)) return "Empty";
  if (std::holds_alternative<AllQuery>(n)) return "All";
  if (const auto* q = std::get_if<TermQuery>(&n)) return fmt::format("Term({}, {})", q->field.id, value_string(q->value));
  if (const auto* q = std::get_if<PhraseQuery>(&n)) {
    std::string terms;
    for (const auto& t : q->terms) terms += fmt::format("{}{:?}@{}", terms.empty() ? "" : " ", t.text, t.offset);
    return fmt::format("Phrase({}, [{}], slop={}{})", q->field.id, terms, q->slop, q->prefix ? ", prefix" : "");
  }
  if (const auto* q = std::get_if<RangeQuery>(&n)) {
    return fmt::format("Range({}, {} TO {})", q->field.id, bound_string(q->lower, true), bound_string(q->upper, false));
  }
  if (const auto* q = std::get_if<SetQuery>(&n)) {
    std::string vals;
    for (const auto& v : q->values) vals += fmt::format("{}{}", vals.empty() ? "" : " ", value_string(v));
    return fmt::format("Set({}, [{}])", q->field.id, vals);
  }
  if (const auto* q = std::get_if<ExistsQuery>(&n)) return fmt::format("Exists({})", q->field.id);
  if (const auto* q = std::get_if<BoostQuery>(&n)) return fmt::format("Boost({}, {})", q->query.debug_string(), q->boost);
  // std::get throws for any other alternative, so a new node type needs its own branch above this
  // line.
  const auto& b = std::get<BooleanQuery>(n);
  std::string out = "Boolean(";
  for (std::size_t i = 0; i < b.clauses.size(); ++i) {
    const char* mark = b.clauses[i].occur == Occur::Must ? "+" : b.clauses[i].occur == Occur::MustNot ? "-" : "";
    out += fmt::format("{}{}{}", i ? " " : "", mark, b.clauses[i].query.debug_string());
  }
  return out + ")";
}

}  // namespace scrivel

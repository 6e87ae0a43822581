// Query parser: the user's query language turned into query objects for a schema.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scrivel/analysis.h"
#include "scrivel/error.h"
#include "scrivel/query.h"
#include "scrivel/schema.h"

namespace scrivel {

// Turns query text into a Query for one schema.
//
// The language: words and quoted phrases ("a b"~2, "a b"*), field prefixes
// (body:word), +required, -excluded, NOT, AND, OR (AND binds tighter),
// parentheses, * (every document), field:* (has a value), ranges
// (field:[a TO b}, field:>=x), sets (field: IN [a b]) and boosts (x^2, kept
// but without effect: the engine does not score).
//
// A parser is an immutable value once configured: parse() may be called from
// several threads at once. It keeps a copy of the schema handle and a pointer
// to the analyser registry, which must outlive it (the built-in registry
// always does).
class QueryParser {
 public:
  // `default_fields` are searched, in this order, by literals written without
  // a field name. Names are looked up when a query needs them, so an unknown
  // or unindexed default field is reported by parse().
  QueryParser(Schema schema, const AnalyzerRegistry& analyzers,
              std::vector<std::string> default_fields);

  // When on, clauses without a marker or operator are all required;
  // otherwise they are optional (at least one of them must match).
  // Off unless set.
  void set_conjunction_by_default(bool on = true) { conjunction_by_default_ = on; }

  // Never throws, never recurses deeper than a fixed bound, and takes time
  // linear in the text (plus analysis). Errors have kind InvalidArgument and
  // one of these display texts:
  //   "Syntax Error: <text>"
  //   "Unsupported query: <description>"   (nesting too deep, invalid UTF-8,
  //                                          a set element giving several terms)
  //   "Field does not exist: '<name>'"
  //   "Expected a valid integer: '<problem>'"
  //   "Expected a valid float: '<problem>'"
  //   "The date field has an invalid format"
  //   "The field '<name>' is not declared as indexed"
  //   "The field '<name>' does not have positions indexed"
  //   "The phrase '\"<phrase>\"' does not produce at least two terms using the
  //    tokenizer '\"<analyser>\"'"
  //   "Invalid query: Only excluding terms given"
  //   "No default field declared and no field specified in query"
  //   "A range query cannot have a phrase as one of the bounds"
  //   "The tokenizer '\"<analyser>\"' for the field '\"<name>\"' is unknown"
  // A query whose clauses all analyse to no term matches nothing (EmptyQuery).
  Result<Query> parse(std::string_view text) const;

 private:
  Schema schema_;
  const AnalyzerRegistry* analyzers_;
  std::vector<std::string> default_fields_;
  bool conjunction_by_default_ = false;
};

}  // namespace scrivel

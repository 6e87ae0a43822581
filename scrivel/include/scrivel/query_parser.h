// Query parser: the user's query language turned into query objects for a schema.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivel/analysis.h"
#include "scrivel/error.h"
#include "scrivel/query.h"
#include "scrivel/schema.h"

namespace scrivel {

// Turns query text into a Query for one schema.
//
// The language: words and quoted phrases ("a b"~2), prefixes (word*, "a b"*),
// field prefixes (body:word), +required, -excluded, NOT, AND, OR (AND binds
// tighter), parentheses, * (every document), field:* (has a value), ranges
// (field:[a TO b}, field:>=x), sets (field: IN [a b]) and boosts (x^2, kept
// but without effect: the engine does not score). On date fields a year,
// month or day (2023, 2023-07, 2023-07-01) means that whole period in UTC,
// alone or as a range bound, and a date with a time of day is an instant.
//
// Words without a field that analyse to no term in any field that splits
// text into words (a word of kMaxTokenLetters letters or more, punctuation)
// are dropped with their clause.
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

  // A word written without a field name that starts with `sign` (an ASCII character such as
  // '#' or '@') searches `field` instead of the default fields; the field's analyser sees the
  // whole word, sign included. A doubled sign ("##") keeps the default fields.
  void set_sigil_field(char sign, std::string field);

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
  std::vector<std::pair<char, std::string>> sigils_;
  bool conjunction_by_default_ = false;
};

}  // namespace scrivel

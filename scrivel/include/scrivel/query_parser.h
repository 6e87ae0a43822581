// Query parser: the user's query language turned into query objects for a schema.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivel/analysis.h"
#include "scrivel/error.h"
#include "scrivel/query.h"
#include "scrivel/schema.h"

namespace scrivel {

// Why a query could not be read, and where: for messages that point at the place.
struct QueryProblem {
  enum class Kind {
    Syntax,        // the text does not follow the grammar (only when not forgiving)
    UnknownField,  // a field name the schema does not have
    FieldValue,    // what follows a field name cannot be read (a range, a set, a value)
    Value,         // a value the field's type refuses (a date, a number)
    Other,         // nesting, encoding, the schema's options
  };
  Kind kind = Kind::Other;
  std::uint32_t from = 0;  // the bytes of the query text concerned, [from, to); equal for a point
  std::uint32_t to = 0;
  std::string field;  // the field concerned, when there is one
};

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

  // Reads text as people type it (see queryparser::Forgiving in syntax.h): only a field
  // that does not exist or a value a field cannot take is an error. Off unless set.
  void set_forgiving(bool on = true) { forgiving_ = on; }

  // With forgiving reading: an unquoted word without a field that is a year, month or day
  // (2023, 2023-07, 2023-07-01), or two of them joined by ".." (a range, both ends
  // included), searches that period on the date field `field` instead of words.
  void set_date_words_field(std::string field) { date_words_field_ = std::move(field); }

  // Other forms of a word: for a word of one term written without a field, not quoted and not
  // a prefix, each default field named in `fields` (field, forms field) also searches its
  // forms field for the terms `forms` gives for the word's term there. Their scores count
  // `weight` times (below 1: the word as written ranks first). `forms` must be safe to call
  // from the threads that parse.
  using WordForms = std::function<std::vector<std::string>(std::string_view term)>;
  void set_word_forms(std::vector<std::pair<std::string, std::string>> fields, WordForms forms, float weight) {
    forms_fields_ = std::move(fields);
    forms_ = std::move(forms);
    forms_weight_ = weight;
  }

  // With forgiving reading, "word~1" and "word~2" ("word~" is two) search the terms of each
  // field that lie within that many edits of the word's term: `similar(field, term, edits)`
  // gives them (the index's dictionary knows). Without it such a word is the word alone.
  using SimilarTerms =
      std::function<std::vector<std::string>(Field field, std::string_view term, std::uint32_t edits)>;
  void set_similar_terms(SimilarTerms similar) { similar_ = std::move(similar); }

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
  Result<Query> parse(std::string_view text) const { return parse(text, nullptr); }
  // The same; on an error, `problem` (when given) says what and where.
  Result<Query> parse(std::string_view text, QueryProblem* problem) const;

 private:
  Schema schema_;
  const AnalyzerRegistry* analyzers_;
  std::vector<std::string> default_fields_;
  std::vector<std::pair<char, std::string>> sigils_;
  bool conjunction_by_default_ = false;
  bool forgiving_ = false;
  std::string date_words_field_;
  std::vector<std::pair<std::string, std::string>> forms_fields_;
  WordForms forms_;
  float forms_weight_ = 1.0f;
  SimilarTerms similar_;
};

}  // namespace scrivel

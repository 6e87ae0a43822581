// Query parser: syntax tree to query objects, reading each field's type and analyser.
#include "scrivel/query_parser.h"

#include <limits>
#include <optional>

#include "queryparser/syntax.h"
#include "queryparser/values.h"

namespace scrivel {
namespace {

namespace qp = queryparser;

// A built clause, or nothing when the clause analysed to no term and is dropped.
using Maybe = std::optional<Query>;

// Each error built here has the kind InvalidArgument, so callers can only tell failures apart by
// the message. The function leaf does so by its opening words.
Error parse_error(std::string message) {
  return Error(ErrorKind::InvalidArgument, std::move(message));
}

// The text in double quotes, with quotes and backslashes escaped.
std::string in_double_quotes(std::string_view text) {
  // The result includes the enclosing quotes: a"b comes out as "a\"b". Escaping the backslash as
  // well keeps a backslash before a quote distinct from an escaped quote.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Turns the syntax tree of one query into query objects. group is the entry point and recurses
// through clause, while leaf handles everything without parentheses. A Result<Maybe> has three
// outcomes: an error, which stops the whole conversion; nothing, when the text analysed to no term
// and the clause is to be dropped; or a query. Callers must test for the error first and for
// nothing second.
class Converter {
 public:
  Converter(const Schema& schema, const AnalyzerRegistry& analyzers,
            const std::vector<std::string>& default_fields,
            const std::vector<std::pair<char, std::string>>& sigils, bool conjunction_by_default,
            bool forgiving, const std::string* date_words_field, QueryProblem* problem,
            const std::vector<std::pair<std::string, std::string>>& forms_fields,
            const QueryParser::WordForms& forms, float forms_weight, const QueryParser::SimilarTerms& similar)
      : schema_(schema),
        analyzers_(analyzers),
        default_fields_(default_fields),
        sigils_(sigils),
        conjunction_by_default_(conjunction_by_default),
        forgiving_(forgiving),
        date_words_field_(date_words_field),
        problem_(problem),
        forms_fields_(forms_fields),
        forms_(forms),
        forms_weight_(forms_weight),
        similar_(similar) {}

  // Recursion follows the tree, whose nesting the grammar bounds.
  Result<Maybe> group(const qp::Group& group) {
    // How a clause without a marker counts: AND requires it, OR makes it optional, and plain
    // juxtaposition follows the parser's setting. With conjunction_by_default_, "a b" requires
    // both; without it, either is enough.
    const Occur unmarked = group.joint == qp::Joint::And ? Occur::Must
                           : group.joint == qp::Joint::Or
                               ? Occur::Should
                               : (conjunction_by_default_ ? Occur::Must : Occur::Should);
    std::vector<BooleanClause> clauses;
    for (const qp::Clause& c : group.clauses) {
      auto built = clause(c);
      if (!built.ok()) return std::move(built).error();
      // A clause without terms leaves the group before its marker is looked at. If the analyser
      // drops "the", then "the AND coffee" becomes plain coffee, and "coffee -the" does too.
      if (!built.value()) continue;
      // Minus and Not mean the same from here on. A marker overrides the joint, so in "a OR +b"
      // the a is optional and the b required.
      const Occur occur = c.marker == qp::Marker::Plus   ? Occur::Must
                          : c.marker == qp::Marker::None ? unmarked
                                                         : Occur::MustNot;
      clauses.push_back(BooleanClause{occur, std::move(*built.value())});
    }
    // Must come before the test for excluding clauses, because only_excluding starts out true and
    // would stay true for an empty list. A group whose words were all dropped is nothing, not an
    // error.
    if (clauses.empty()) return Maybe();
    bool only_excluding = true;
    for (const auto& c : clauses) only_excluding &= c.occur == Occur::MustNot;
    if (only_excluding && forgiving_) {
      // "-coffee" alone: everything but coffee.
      clauses.push_back(BooleanClause{Occur::Must, Query(AllQuery{})});
    } else if (only_excluding) {
      return parse_error("Invalid query: Only excluding terms given");
    }
    // Unwrapping loses no exclusion: a lone MustNot has either been refused above or been joined
    // by an AllQuery, so the one clause left is Must or Should.
    if (clauses.size() == 1) return Maybe(std::move(clauses[0].query));
    return Maybe(Query(BooleanQuery{std::move(clauses)}));
  }

 private:
  // Builds the body and wraps it in its boost. The marker is left to group, which alone knows how
  // the clause is joined to its neighbours.
  Result<Maybe> clause(const qp::Clause& c) {
    Result<Maybe> built =
        std::holds_alternative<qp::Leaf>(c.body)
            ? leaf(std::get<qp::Leaf>(c.body))
            : group(*std::get<std::unique_ptr<qp::Group>>(c.body));
    if (!built.ok() || !c.boost || !built.value()) return built;
    // The grammar hands over a double, which can be as large as the largest double when the digits
    // overflow. Converting a value beyond float's range is undefined, so it is capped at the
    // largest float first.
    const float boost =
        static_cast<float>(std::min<double>(*c.boost, std::numeric_limits<float>::max()));
    return Maybe(Query(BoostQuery{std::move(*built.value()), boost}));
  }

  // The leaf's query; an error names the leaf's place in `problem_`.
  Result<Maybe> leaf(const qp::Leaf& leaf) {
    // Conversion stops at the first error, so problem_ describes the first leaf that failed.
    // Errors raised by group itself, such as only excluding terms, do not pass here and leave
    // problem_ as parse reset it.
    auto built = leaf_query(leaf);
    if (built.ok() || problem_ == nullptr) return built;
    std::visit(
        [&](const auto& node) {
          if constexpr (requires { node.span; }) {
            // Depends on the exact wording in indexed_field; changing that message there would
            // report unknown fields as bad values. An unknown field marks just the name, any other
            // error the whole leaf.
            const bool unknown = built.error().message().starts_with("Field does not exist");
            problem_->kind = unknown ? QueryProblem::Kind::UnknownField : QueryProblem::Kind::Value;
            const qp::Span span = unknown ? node.field_span : node.span;
            problem_->from = span.from;
            problem_->to = span.to;
            // A literal's field is optional, while the other leaves with a span hold a plain
            // string. Without a written field, problem_->field stays unset.
            if constexpr (requires { node.field.has_value(); }) {
              if (node.field) problem_->field = *node.field;
            } else {
              problem_->field = node.field;
            }
          }
        },
        leaf);
    return built;
  }

  // Chooses the field for a literal in a fixed order: the one written in the query, then the one
  // its leading sign stands for, then the default fields. An explicit field therefore wins over a
  // sign, as in "title:#tag".
  Result<Maybe> leaf_query(const qp::Leaf& leaf) {
    if (const auto* literal = std::get_if<qp::Literal>(&leaf)) {
      if (literal->field) {
        auto field = indexed_field(*literal->field);
        if (!field.ok()) return std::move(field).error();
        return literal_on(*field, *literal);
      }
      if (const std::string* name = sigil_field(*literal)) {
        auto field = indexed_field(*name);
        if (!field.ok()) return std::move(field).error();
        // The literal goes on with its sign still in the text; whether "#" becomes part of the
        // term is up to that field's analyser.
        return literal_on(*field, *literal);
      }
      return unfielded_literal(*literal);
    }
    if (const auto* range = std::get_if<qp::Range>(&leaf)) return range_query(*range);
    if (const auto* set = std::get_if<qp::Set>(&leaf)) return set_query(*set);
    if (std::holds_alternative<qp::All>(leaf)) return Maybe(Query(AllQuery{}));
    // The grammar builds no other kind of leaf, so std::get finds an Exists here. A new kind needs
    // its own branch above, or this line throws.
    auto field = indexed_field(std::get<qp::Exists>(leaf).field);
    if (!field.ok()) return std::move(field).error();
    return Maybe(Query(ExistsQuery{*field}));
  }

  // The field a word written with a leading sign ("#tag", "@name") goes to, if any.
  const std::string* sigil_field(const qp::Literal& literal) const {
    // A quoted text is never redirected, and a lone "#" has no name after it, so both go to the
    // default fields.
    if (literal.phrase || literal.text.size() < 2) return nullptr;
    for (const auto& [sign, field] : sigils_) {
      // A doubled sign is ordinary text: with "#" registered, "#tag" matches but "##tag" does not.
      if (literal.text[0] == sign && literal.text[1] != sign) return &field;
    }
    return nullptr;
  }

  // Looks up a field and insists that it is indexed. Code further down relies on this, since
  // analyzer_for reads the indexing options of a text field without testing them.
  Result<Field> indexed_field(const std::string& name) {
    const std::optional<Field> field = schema_.get_field(name);
    if (!field) return parse_error("Field does not exist: '" + name + "'");
    if (!schema_.entry(*field).is_indexed()) {
      return parse_error("The field '" + name + "' is not declared as indexed");
    }
    return *field;
  }

  Result<const Analyzer*> analyzer_for(Field field) {
    const FieldEntry& entry = schema_.entry(field);
    // Precondition: the field is an indexed text field, otherwise indexing may be empty. Callers
    // get the field from indexed_field and check its type before coming here.
    const std::string& name = entry.text.indexing->analyzer;
    const Analyzer* analyzer = analyzers_.get(name);
    if (analyzer == nullptr) {
      return parse_error("The tokenizer '" + in_double_quotes(name) + "' for the field '" +
                         in_double_quotes(entry.name) + "' is unknown");
    }
    return analyzer;
  }

  // The value of a u64, f64 or date field written as `text`.
  Result<Value> typed_value(Field field, std::string_view text) {
    const FieldEntry& entry = schema_.entry(field);
    switch (entry.type) {
      case FieldType::U64: {
        auto parsed = qp::parse_u64(text);
        if (!parsed.value) return parse_error("Expected a valid integer: '" + parsed.problem + "'");
        return Value(*parsed.value);
      }
      case FieldType::F64: {
        auto parsed = qp::parse_f64(text);
        if (!parsed.value) return parse_error("Expected a valid float: '" + parsed.problem + "'");
        return Value(*parsed.value);
      }
      case FieldType::Date: {
        auto parsed = qp::parse_rfc3339(text);
        if (!parsed) return parse_error("The date field has an invalid format");
        // Cut to the field's own precision, so times that differ only below it give the same
        // value.
        return Value(parsed->truncated(entry.numeric.precision));
      }
      case FieldType::Text:
        break;
    }
    return parse_error("Unsupported query: no typed value for text field '" + entry.name + "'");
  }

  Result<std::vector<Token>> analyse(Field field, std::string_view text) {
    auto analyzer = analyzer_for(field);
    if (!analyzer.ok()) return std::move(analyzer).error();
    return (*analyzer)->tokens(text);
  }

  // Builds the query for one literal on one field. Date periods become ranges and other typed
  // values single terms. Text is analysed, and the number of tokens decides: none drops the
  // literal, one gives a term, a prefix or a set of near terms, several give a phrase. Fields
  // other than text ignore prefix, slop and fuzzy marks.
  Result<Maybe> literal_on(Field field, const qp::Literal& literal) {
    const FieldEntry& entry = schema_.entry(field);
    if (entry.type == FieldType::Date) {
      // A year, month or day stands for all of it.
      if (auto period = qp::parse_date_period(literal.text)) {
        // The end is excluded because it is the first instant after the period: "2023-07" runs
        // from 1 July up to, but not including, 1 August.
        return Maybe(Query(RangeQuery{field, Bound::included(period->start), Bound::excluded(period->end)}));
      }
    }
    // Text that does not parse as the field's type is an error, not a dropped clause. With a
    // number field among the default fields, an unfielded word such as "coffee" fails the whole
    // query.
    if (entry.type != FieldType::Text) {
      auto value = typed_value(field, literal.text);
      if (!value.ok()) return std::move(value).error();
      return Maybe(Query(TermQuery{field, std::move(*value)}));
    }
    auto analysed = analyse(field, literal.text);
    if (!analysed.ok()) return std::move(analysed).error();
    std::vector<Token>& tokens = *analysed;
    if (tokens.empty()) return Maybe();
    if (tokens.size() == 1 && literal.prefix) {
      // A one-term prefix is a phrase of one term: the engine expands it against the term
      // dictionary, with a bound on the expansion.
      return Maybe(Query(PhraseQuery{field, {PhraseTerm{0, std::move(tokens[0].text)}}, 0, true}));
    }
    // Without a similar_ function the mark has no effect and the word is searched exactly, by the
    // single-term case below.
    if (tokens.size() == 1 && literal.fuzzy > 0 && similar_) {
      // The word and its neighbours in the dictionary; nothing near: the word alone.
      std::vector<BooleanClause> near;
      for (std::string& term : similar_(field, tokens[0].text, literal.fuzzy)) {
        // The word itself may be among the neighbours; it is skipped here and added once after the
        // loop. Its text must stay unmoved until then, because each round compares against it and
        // the single-term case needs it when nothing is near.
        if (term != tokens[0].text) near.push_back(BooleanClause{Occur::Should, Query(TermQuery{field, std::move(term)})});
      }
      if (!near.empty()) {
        near.push_back(BooleanClause{Occur::Should, Query(TermQuery{field, std::move(tokens[0].text)})});
        return Maybe(Query(BooleanQuery{std::move(near)}));
      }
    }
    if (tokens.size() == 1) return Maybe(Query(TermQuery{field, std::move(tokens[0].text)}));
    // Several tokens need positions even without quotes: an unquoted word that the analyser splits
    // is searched as a phrase too, with slop 0.
    if (!entry.has_positions()) {
      return parse_error("The field '" + entry.name + "' does not have positions indexed");
    }
    PhraseQuery phrase{field, {}, literal.slop.value_or(0), literal.prefix};
    // Offsets count from the first token, so tokens at positions 3 and 5 become 0 and 2. The gap
    // left by a dropped word is kept. The subtraction is unsigned and relies on no later token
    // having a lower position.
    const std::uint32_t first = tokens[0].position;
    for (Token& token : tokens) {
      phrase.terms.push_back(PhraseTerm{token.position - first, std::move(token.text)});
    }
    return Maybe(Query(std::move(phrase)));
  }

  // A date word ("2023-07", "2023-07-01..2023-07-31") as its period, when such words are
  // read as dates.
  std::optional<Query> date_word(const qp::Literal& literal) {
    if (date_words_field_ == nullptr || literal.phrase || literal.prefix) return std::nullopt;
    const std::optional<Field> field = schema_.get_field(*date_words_field_);
    // A missing field or one of another type is no error here; the word is simply searched as
    // text.
    if (!field || schema_.entry(*field).type != FieldType::Date) return std::nullopt;
    const std::string_view text = literal.text;
    const std::size_t dots = text.find("..");
    // Without dots the count is npos, so first is the whole text and last is the same: a single
    // period is a range from its own start to its own end.
    const std::string_view first = text.substr(0, dots);
    const std::string_view last = dots == std::string_view::npos ? first : text.substr(dots + 2);
    auto from = qp::parse_date_period(first);
    auto to = qp::parse_date_period(last);
    // Also turns away reversed ranges. For "2024..2023" the end of 2023 and the start of 2024 are
    // the same instant, which is why equality is refused too. The word is then searched as text.
    if (!from || !to || to->end.nanos <= from->start.nanos) return std::nullopt;
    return Query(RangeQuery{*field, Bound::included(from->start), Bound::excluded(to->end)});
  }

  // The other forms of a one-term word on `name`, when it has a forms field: `exact` is the
  // word's query there.
  Result<Maybe> word_forms(const std::string& name, const Query& exact, const qp::Literal& literal) {
    if (!forms_ || literal.phrase || literal.prefix) return Maybe();
    // Only a single text term has other forms. A phrase, a number or a fuzzy word already widened
    // to its neighbours holds no string term at the top and yields nothing.
    const auto* term = std::get_if<TermQuery>(&exact.node().v);
    const std::string* text = term != nullptr ? std::get_if<std::string>(&term->value) : nullptr;
    if (text == nullptr) return Maybe();
    // The first pair for a name settles the result, as every path after the match returns; further
    // pairs for the same name have no effect.
    for (const auto& [from, to] : forms_fields_) {
      if (from != name) continue;
      auto field = indexed_field(to);
      if (!field.ok()) return std::move(field).error();
      std::vector<BooleanClause> alternatives;
      // The forms are made from the analysed term, not from the text as typed, and are used as
      // terms directly without another analysis.
      for (std::string& form : forms_(*text)) {
        alternatives.push_back(BooleanClause{Occur::Should, Query(TermQuery{*field, std::move(form)})});
      }
      if (alternatives.empty()) return Maybe();
      Query any = alternatives.size() == 1 ? std::move(alternatives[0].query)
                                           : Query(BooleanQuery{std::move(alternatives)});
      // The weight applies to the alternatives as a whole, so the exact word next to them keeps
      // its own score.
      return Maybe(Query(BoostQuery{std::move(any), forms_weight_}));
    }
    return Maybe();
  }

  // One query per default field, any of which may match.
  Result<Maybe> unfielded_literal(const qp::Literal& literal) {
    // Comes before the check for default fields, so a date word works even when there are none. It
    // replaces the text search for that word instead of adding to it.
    if (auto period = date_word(literal)) return Maybe(std::move(*period));
    if (default_fields_.empty()) {
      return parse_error("No default field declared and no field specified in query");
    }
    std::vector<BooleanClause> clauses;
    // Fields that split text into words decide whether the literal says anything: a word
    // they all drop (too long, punctuation only) is dropped with its clause, though a field
    // keeping whole values would still make a term of it that matches nothing.
    bool any_word_field = false, any_word_term = false;
    for (const std::string& name : default_fields_) {
      auto field = indexed_field(name);
      if (!field.ok()) return std::move(field).error();
      auto built = literal_on(*field, literal);
      if (!built.ok()) return built;
      const FieldEntry& entry = schema_.entry(*field);
      // The type is tested first because only a text field has an analyser to read. Number and
      // date fields count as word fields; only text under the "raw" analyser does not.
      const bool word_field = entry.type != FieldType::Text || entry.text.indexing->analyzer != "raw";
      any_word_field |= word_field;
      any_word_term |= word_field && built.value().has_value();
      if (!built.value()) continue;
      // Has to run before the next push moves the query out of built, since word_forms reads the
      // term from it.
      auto forms = word_forms(name, *built.value(), literal);
      if (!forms.ok()) return std::move(forms).error();
      clauses.push_back(BooleanClause{Occur::Should, std::move(*built.value())});
      if (*forms) clauses.push_back(BooleanClause{Occur::Should, std::move(**forms)});
    }
    // With a body field that splits words and a raw id field, "!!!" may give no term on body but
    // one on id. The literal is still dropped, as otherwise a required clause would match nothing.
    // With raw fields alone the term is kept.
    if (clauses.empty() || (any_word_field && !any_word_term)) return Maybe();
    if (clauses.size() == 1) return Maybe(std::move(clauses[0].query));
    return Maybe(Query(BooleanQuery{std::move(clauses)}));
  }

  // Turns one written bound into a value bound. The lower flag matters only for date periods,
  // where the side decides which end of the period is used.
  Result<Bound> bound(Field field, const qp::Bound& written, bool lower) {
    if (written.kind == qp::BoundKind::Unbounded) return Bound::unbounded();
    if (schema_.entry(field).type == FieldType::Date) {
      // A period as a bound reaches as far as the words say: [2023 TO 2024] is both years,
      // {2023 TO 2024} neither.
      if (auto period = qp::parse_date_period(written.text)) {
        const bool inclusive = written.kind == qp::BoundKind::Inclusive;
        // An excluded lower period starts where the period ends: >2023 begins with 1 January 2024,
        // included. On the upper side <=2023 stops just before that same instant, and <2023 stops
        // before 1 January 2023.
        if (lower) return Bound::included(inclusive ? period->start : period->end);
        return Bound::excluded(inclusive ? period->end : period->start);
      }
    }
    Value value;
    if (schema_.entry(field).type == FieldType::Text) {
      auto tokens = analyse(field, written.text);
      if (!tokens.ok()) return std::move(tokens).error();
      if (tokens->size() > 1) {
        return parse_error("A range query cannot have a phrase as one of the bounds");
      }
      // No term at all is the empty term, which sorts before every other.
      value = tokens->empty() ? std::string() : std::move(tokens->front().text);
    } else {
      // Dates that are no plain period, such as a full time of day, are read here as a single
      // instant and keep the written kind of bound.
      auto typed = typed_value(field, written.text);
      if (!typed.ok()) return std::move(typed).error();
      value = std::move(*typed);
    }
    return written.kind == qp::BoundKind::Inclusive ? Bound::included(std::move(value))
                                                    : Bound::excluded(std::move(value));
  }

  // Serves both bracketed ranges and comparisons, which the grammar turns into the same leaf. The
  // bounds are not compared with each other; a lower one above the upper is passed on as written.
  Result<Maybe> range_query(const qp::Range& range) {
    auto field = indexed_field(range.field);
    if (!field.ok()) return std::move(field).error();
    auto lower = bound(*field, range.lower, /*lower=*/true);
    if (!lower.ok()) return std::move(lower).error();
    auto upper = bound(*field, range.upper, /*lower=*/false);
    if (!upper.ok()) return std::move(upper).error();
    return Maybe(Query(RangeQuery{*field, std::move(*lower), std::move(*upper)}));
  }

  Result<Maybe> set_query(const qp::Set& set) {
    auto field = indexed_field(set.field);
    if (!field.ok()) return std::move(field).error();
    const bool text = schema_.entry(*field).type == FieldType::Text;
    std::vector<Value> values;
    for (const std::string& element : set.terms) {
      if (!text) {
        // A date element is read as one instant; the period reading of literal_on and bound is not
        // applied to sets.
        auto typed = typed_value(*field, element);
        if (!typed.ok()) return std::move(typed).error();
        values.push_back(std::move(*typed));
        continue;
      }
      auto tokens = analyse(*field, element);
      if (!tokens.ok()) return std::move(tokens).error();
      if (tokens->size() > 1) {
        return parse_error("Unsupported query: the set element '" + element +
                           "' gives more than one term");
      }
      // An element without any term cannot match; leave it out.
      if (!tokens->empty()) values.push_back(std::move(tokens->front().text));
    }
    // An empty set, as in "x: IN []", drops its clause like a word without terms. Beside other
    // clauses it does not restrict the result; alone it leaves the query empty.
    if (values.empty()) return Maybe();
    return Maybe(Query(SetQuery{*field, std::move(values)}));
  }

  // The reference members borrow from the QueryParser and from parse's arguments. That holds
  // because parse keeps the converter as a local and finishes with it before returning.
  const Schema& schema_;
  const AnalyzerRegistry& analyzers_;
  const std::vector<std::string>& default_fields_;
  const std::vector<std::pair<char, std::string>>& sigils_;
  bool conjunction_by_default_;
  bool forgiving_;
  const std::string* date_words_field_;  // null unless date words are read as dates
  QueryProblem* problem_;                // may be null
  // Pairs of a searched field and the field in which the other forms of its words are looked up.
  const std::vector<std::pair<std::string, std::string>>& forms_fields_;
  const QueryParser::WordForms& forms_;
  float forms_weight_;
  const QueryParser::SimilarTerms& similar_;
};

// Lets the grammar ask about field names without knowing Schema. The context must be a pointer to
// a Schema. Unindexed fields count as known too, so they are read as fields and then refused by
// indexed_field with a clear message.
bool schema_has_field(const void* context, std::string_view name) {
  return static_cast<const Schema*>(context)->get_field(std::string(name)).has_value();
}

}  // namespace

// The registry is kept by pointer and must outlive the parser; the schema and field names are
// moved in. Default field names are not checked here, so a wrong one shows up as an error when an
// unfielded word is parsed.
QueryParser::QueryParser(Schema schema, const AnalyzerRegistry& analyzers,
                         std::vector<std::string> default_fields)
    : schema_(std::move(schema)), analyzers_(&analyzers), default_fields_(std::move(default_fields)) {}

void QueryParser::set_sigil_field(char sign, std::string field) {
  // Keeps one entry per sign, so the first match in Converter::sigil_field is the only one. The
  // field name is not checked until a query uses the sign.
  for (auto& [s, f] : sigils_) {
    if (s == sign) {
      f = std::move(field);
      return;
    }
  }
  sigils_.emplace_back(sign, std::move(field));
}

// Reads the text into a tree, then converts the tree. If problem is given, it is reset on success
// and failure alike, so nothing from an earlier call remains in it.
Result<Query> QueryParser::parse(std::string_view text, QueryProblem* problem) const {
  const qp::Forgiving forgiving{&schema_has_field, &schema_};
  auto syntax = qp::parse_syntax(text, forgiving_ ? &forgiving : nullptr);
  if (const auto* failure = std::get_if<qp::SyntaxFailure>(&syntax)) {
    if (problem != nullptr) {
      *problem = QueryProblem{};
      // A single point by default, as a byte offset into the text. Only a bad field value widens
      // it to a stretch.
      problem->from = problem->to = failure->at;
      if (failure->kind == qp::SyntaxFailure::Kind::Grammar) problem->kind = QueryProblem::Kind::Syntax;
      if (failure->kind == qp::SyntaxFailure::Kind::FieldValue) {
        problem->kind = QueryProblem::Kind::FieldValue;
        problem->from = failure->field_span.from;
        // To the end of the word where reading stopped.
        std::uint32_t to = std::max(failure->at, failure->field_span.to + 1);
        while (to < text.size() && text[to] != ' ') ++to;
        // For "price:[5 6" reading stops at byte 9, where TO was expected. The name ends at 5, so
        // the maximum of 9 and 6 is 9, and the loop moves on to 10, the end of the text. The
        // marked stretch is 0 to 10.
        problem->to = to;
        problem->field = std::string(text.substr(failure->field_span.from,
                                                 failure->field_span.to - failure->field_span.from));
      }
    }
    switch (failure->kind) {
      case qp::SyntaxFailure::Kind::Grammar:
      case qp::SyntaxFailure::Kind::FieldValue:
        return parse_error("Syntax Error: " + std::string(text));
      case qp::SyntaxFailure::Kind::TooDeep:
        return parse_error("Unsupported query: parentheses nested deeper than " +
                           std::to_string(qp::kMaxNesting) + " levels");
      case qp::SyntaxFailure::Kind::InvalidUtf8:
        return parse_error("Unsupported query: the query is not valid UTF-8");
    }
  }
  // Cleared before the conversion because the converter writes to it only when a leaf fails.
  if (problem != nullptr) *problem = QueryProblem{};
  Converter converter(schema_, *analyzers_, default_fields_, sigils_, conjunction_by_default_, forgiving_,
                      forgiving_ && !date_words_field_.empty() ? &date_words_field_ : nullptr, problem,
                      forms_fields_, forms_, forms_weight_, similar_);
  auto built = converter.group(std::get<qp::Group>(syntax));
  if (!built.ok()) return std::move(built).error();
  // Empty text, or text whose words were all dropped, is a valid query and not an error.
  if (!built.value()) return Query(EmptyQuery{});
  return std::move(*built.value());
}

}  // namespace scrivel

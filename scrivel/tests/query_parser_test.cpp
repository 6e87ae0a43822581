// Tests for the query parser: query text in, query structure or exact error text out.
#include "scrivel/query_parser.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>

namespace scrivel {
namespace {

// The post schema, then fields that exist only to reach the parser's errors.
Schema test_schema() {
  SchemaBuilder b;
  b.add_text_field("id", string_options());
  b.add_text_field("url", string_options().set_stored());
  b.add_text_field("author", string_options());
  b.add_text_field("summary", text_options());
  b.add_text_field("body", text_options());
  b.add_date_field("time", indexed_options());
  b.add_f64_field("timef", indexed_options());
  b.add_u64_field("timeu", indexed_options().set_fast());
  b.add_u64_field("attachment_count", indexed_options().set_fast());
  b.add_text_field("attachment_types", text_options());
  b.add_text_field("attachments", text_options());
  b.add_u64_field("item_type", indexed_options());
  b.add_u64_field("source_type", indexed_options().set_fast());
  b.add_text_field("privacy", string_options());
  b.add_text_field("flags", text_options());
  b.add_text_field("source", text_options());
  // Default numeric options leave the field without an index, which is what the "not declared as
  // indexed" error needs. The next field does the same for text: it is stored, but has no indexing
  // set.
  b.add_u64_field("unindexed", NumericOptions{});
  b.add_text_field("stored_only", TextOptions{}.set_stored());
  // Records frequencies but no positions. A phrase on it must fail, and so must nopos:e-mail,
  // which has no quotes but is split into two terms and so becomes a phrase.
  b.add_text_field("nopos", TextOptions{TextIndexing{"default", IndexRecordOption::WithFreqs}});
  // Names an analyser that the built-in registry does not have. Building the schema accepts this;
  // the error appears when a query first needs the analyser for this field.
  b.add_text_field("badtok", TextOptions{TextIndexing{"nosuch", IndexRecordOption::Basic}});
  // Keeps milliseconds where the field time keeps whole seconds, so the rows can show both
  // roundings: .123456 is cut to .123 here, and .75 is cut to .0 in time.
  b.add_date_field("when_ms", indexed_options().set_precision(DatePrecision::Milliseconds));
  b.add_text_field("my field", string_options());
  // Starts from the string options, whose indexing must already be set because the next line
  // writes through it. With the other analyser a value is lower-cased and loses its accents but
  // stays one term, so an at sign or a dot in the middle does not split it.
  TextOptions handles = string_options();
  handles.indexing->analyzer = "handle";
  b.add_text_field("tag", handles);
  b.add_text_field("mention", handles);
  // The builder is handed over as an rvalue, so b must not be used after this line.
  return std::move(b).build();
}

// Built once, on the first call, and shared by the parsers and the renderer. A Field in a parsed
// query is looked up again in this schema to print its name, so both sides have to use the same
// one. Returning a reference to a static also keeps it alive for as long as a test runs.
const Schema& schema() {
  static const Schema s = test_schema();
  return s;
}

// The program's configuration.
QueryParser post_parser() {
  // The order of this list is the order of the clauses in the expected texts: body and attachments
  // come before summary, although the schema declares summary first.
  QueryParser parser(schema(), AnalyzerRegistry::builtin(),
                     {"id", "url", "body", "attachments", "summary"});
  parser.set_conjunction_by_default();
  return parser;
}

// One default field keeps the structure tables readable.
QueryParser body_parser(bool conjunction = true) {
  QueryParser parser(schema(), AnalyzerRegistry::builtin(), {"body"});
  // With conjunction on, an unmarked clause is required, so a b gives two plus clauses; with it
  // off, the same clauses are optional and print without a sign.
  parser.set_conjunction_by_default(conjunction);
  return parser;
}

std::string render(const Query& query);

// Gives each value type its own look, so a row also checks the type: "3" in quotes is text, 3 is a
// number, and @3 would be a date. Quotes inside a text are not escaped.
std::string render_value(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return '"' + *text + '"';
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return std::to_string(*u);
  // Large enough for the shortest exact form of a double, which needs at most 24 characters. A
  // value such as 1e3 prints as 1000, since to_chars picks the shorter notation.
  char buf[64];
  if (const auto* f = std::get_if<double>(&value)) {
    // to_chars writes no terminating zero, so the string is cut at the returned end pointer.
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, *f).ptr);
  }
  // A date is the last type left; std::get throws if the value holds something else. The number
  // counts nanoseconds from 1970, so earlier dates are negative.
  return "@" + std::to_string(std::get<DateTime>(value).nanos);
}

// Valid for fields that came from schema(). A Field belonging to another schema could print the
// wrong name here.
std::string field_name(Field field) { return schema().entry(field).name; }

// The kind is tested first, so the value of an open bound is not read.
std::string render_bound(const Bound& bound) {
  return bound.kind == BoundKind::Unbounded ? "*" : render_value(bound.value);
}

// Compact, schema-aware rendering: field:"term", field:phrase(...), ranges
// and sets as written, booleans as (+must should -must_not).
std::string render(const Query& query) {
  // The branches test the alternatives one by one and return at the first match. BooleanQuery and
  // BoostQuery hold further queries, and render calls itself for those.
  const auto& v = query.node().v;
  if (std::holds_alternative<EmptyQuery>(v)) return "<empty>";
  if (std::holds_alternative<AllQuery>(v)) return "*";
  if (const auto* t = std::get_if<TermQuery>(&v)) {
    return field_name(t->field) + ":" + render_value(t->value);
  }
  if (const auto* p = std::get_if<PhraseQuery>(&v)) {
    std::string out = field_name(p->field) + ":phrase(";
    for (std::size_t i = 0; i < p->terms.size(); ++i) {
      if (i) out += ' ';
      out += '"' + p->terms[i].text + '"';
      // The offset is printed when it differs from the index, which marks a gap left by a dropped
      // word. In "x <40 letters> y" the y has index 1 but offset 2, so it prints as "y"@2. A
      // dropped first word leaves no gap: offsets count from the first term that was kept.
      if (p->terms[i].offset != i) out += "@" + std::to_string(p->terms[i].offset);
    }
    // Slop 0 and a missing prefix flag print nothing, so a plain phrase has no suffix. The order
    // is fixed: slop first, then the asterisk.
    if (p->slop) out += " ~" + std::to_string(p->slop);
    if (p->prefix) out += " *";
    return out + ")";
  }
  if (const auto* r = std::get_if<RangeQuery>(&v)) {
    // Anything but an included bound gets a curly bracket, open ends among them, so >=2 prints as
    // [2 TO *}.
    return field_name(r->field) + ":" + (r->lower.kind == BoundKind::Included ? "[" : "{") +
           render_bound(r->lower) + " TO " + render_bound(r->upper) +
           (r->upper.kind == BoundKind::Included ? "]" : "}");
  }
  if (const auto* s = std::get_if<SetQuery>(&v)) {
    std::string out = field_name(s->field) + ":IN[";
    for (std::size_t i = 0; i < s->values.size(); ++i) {
      if (i) out += ' ';
      out += render_value(s->values[i]);
    }
    return out + "]";
  }
  if (const auto* e = std::get_if<ExistsQuery>(&v)) return field_name(e->field) + ":*";
  if (const auto* b = std::get_if<BooleanQuery>(&v)) {
    std::string out = "(";
    for (std::size_t i = 0; i < b->clauses.size(); ++i) {
      if (i) out += ' ';
      const Occur occur = b->clauses[i].occur;
      // An optional clause prints without a sign, so a row with no signs states that none of its
      // clauses is required.
      out += occur == Occur::Must ? "+" : occur == Occur::MustNot ? "-" : "";
      out += render(b->clauses[i].query);
    }
    return out + ")";
  }
  // The last alternative left. If the variant gains a new one, std::get throws here until render
  // has a branch for it, so an unhandled query type cannot pass as something else.
  const auto& boost = std::get<BoostQuery>(v);
  char buf[32];
  return render(boost.query) + "^" +
         std::string(buf, std::to_chars(buf, buf + sizeof buf, boost.boost).ptr);
}

// Folds success and failure into one string, so a single table can mix trees and error messages.
// The result is dereferenced after the ok() check, since there is no query to render when parsing
// failed.
std::string outcome(const QueryParser& parser, std::string_view text) {
  auto result = parser.parse(text);
  if (!result.ok()) return "error: " + result.error().message();
  return render(*result);
}

// One row: query text, and what a parser makes of it. Which parser applies depends on the table,
// since default fields, conjunction and forgiving reading all change the result for the same text.
struct Case {
  const char* text;
  const char* expected;
};

// With "body" as the only default field and conjunction by default.
constexpr Case kStructure[] = {
    {"hello", "body:\"hello\""},
    {"Hello", "body:\"hello\""},
    {"hello world", "(+body:\"hello\" +body:\"world\")"},
    {"hello OR world", "(body:\"hello\" body:\"world\")"},
    {"a AND b", "(+body:\"a\" +body:\"b\")"},
    {"a AND b OR c", "((+body:\"a\" +body:\"b\") body:\"c\")"},
    {"x a OR b", "(+body:\"x\" +(body:\"a\" body:\"b\"))"},
    {"+a -b", "(+body:\"a\" -body:\"b\")"},
    {"world -hello", "(+body:\"world\" -body:\"hello\")"},
    {"a NOT b", "(+body:\"a\" -body:\"b\")"},
    {"a AND NOT b", "(+body:\"a\" -body:\"b\")"},
    {"a OR NOT b", "(body:\"a\" -body:\"b\")"},
    {"a OR +b", "(body:\"a\" +body:\"b\")"},
    {"(a)", "body:\"a\""},
    {"(a b) OR c", "((+body:\"a\" +body:\"b\") body:\"c\")"},
    {"-(a b) c", "(-(+body:\"a\" +body:\"b\") +body:\"c\")"},
    // Analysis: words split, the clause is dropped when nothing is left.
    {"e-mail", "body:phrase(\"e\" \"mail\")"},
    {"don\\'t", "body:phrase(\"don\" \"t\")"},
    {"!!!", "<empty>"},
    {"hello !!!", "body:\"hello\""},
    {"hello -!!!", "body:\"hello\""},
    {"!!! -hello", "error: Invalid query: Only excluding terms given"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "<empty>"},  // 40 letters
    {"hello aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "body:\"hello\""},
    {"\"x aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa y\"", "body:phrase(\"x\" \"y\"@2)"},
    {"\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa x y\"", "body:phrase(\"x\" \"y\")"},
    {"", "<empty>"},
    {"   ", "<empty>"},
    // Phrases.
    {"body:\"good morning\"", "body:phrase(\"good\" \"morning\")"},
    {"body:\"good morning\"~1", "body:phrase(\"good\" \"morning\" ~1)"},
    {"body:'Good Mor'*", "body:phrase(\"good\" \"mor\" *)"},
    {"\"hello\"~3", "body:\"hello\""},
    {"body:\"\"", "<empty>"},
    // Fields of every type.
    {"author:Alice", "author:\"Alice\""},
    {"url:\"https://a.example/x y\"", "url:\"https://a.example/x y\""},
    {"id:\"\"", "id:\"\""},
    {"my\\ field:x", "my field:\"x\""},
    {"privacy:public", "privacy:\"public\""},
    {"attachment_count:3", "attachment_count:3"},
    {"attachment_count:18446744073709551615", "attachment_count:18446744073709551615"},
    {"timef:20230101.5", "timef:20230101.5"},
    {"timef:-1.25", "timef:-1.25"},
    {"timef:-0", "timef:0"},
    {"timef:1e3", "timef:1000"},
    {"time:\"2023-01-01T00:00:00Z\"", "time:@1672531200000000000"},
    {"time:\"2023-01-01T00:00:00.75Z\"", "time:@1672531200000000000"},  // whole seconds
    {"when_ms:\"2023-01-01T00:00:00.123456Z\"", "when_ms:@1672531200123000000"},
    {"time:\"2023-01-01T02:00:00+02:00\"", "time:@1672531200000000000"},
    {"time:\"1969-12-31T23:59:59.5Z\"", "time:@-1000000000"},
    // Ranges and comparisons.
    {"attachment_count:>0", "attachment_count:{0 TO *}"},
    {"attachment_count:>=2", "attachment_count:[2 TO *}"},
    {"attachment_count:<3", "attachment_count:{* TO 3}"},
    {"attachment_count:<=3", "attachment_count:{* TO 3]"},
    {"attachment_count:[1 TO 5}", "attachment_count:[1 TO 5}"},
    {"timef:[20230101 TO 20231231.235959]", "timef:[20230101 TO 20231231.235959]"},
    {"timef:[-5 TO *]", "timef:[-5 TO *}"},
    {"time:[2023-01-01T00:00:00Z TO *]", "time:[@1672531200000000000 TO *}"},
    {"time:{* TO 2023-01-01T00:00:00.5Z}", "time:{* TO @1672531200000000000}"},
    {"time:>=0001-01-01T00:00:00Z", "time:[@-9223372036000000000 TO *}"},
    {"time:<9999-12-31T23:59:59Z", "time:{* TO @9223372036000000000}"},
    {"body:[Apple TO pear]", "body:[\"apple\" TO \"pear\"]"},
    {"author:{A TO b}", "author:{\"A\" TO \"b\"}"},
    {"body:[!!! TO b]", "body:[\"\" TO \"b\"]"},
    // Dates as people write them: a year, month or day is that whole period in UTC; as a range
    // bound it reaches as far as the bracket says.
    {"time:2023", "time:[@1672531200000000000 TO @1704067200000000000}"},
    {"time:2023-07", "time:[@1688169600000000000 TO @1690848000000000000}"},
    {"time:2023-12", "time:[@1701388800000000000 TO @1704067200000000000}"},
    {"time:2023-07-01", "time:[@1688169600000000000 TO @1688256000000000000}"},
    {"time:2024-02-29", "time:[@1709164800000000000 TO @1709251200000000000}"},
    {"time:2023-12-31", "time:[@1703980800000000000 TO @1704067200000000000}"},
    {"time:\"2023\"", "time:[@1672531200000000000 TO @1704067200000000000}"},
    {"time:2023-07-01T00:00:00Z", "time:@1688169600000000000"},
    {"time:2023-07-01T02:00:00.5+02:00", "time:@1688169600000000000"},
    {"time:[2023 TO 2024]", "time:[@1672531200000000000 TO @1735689600000000000}"},
    {"time:{2023 TO 2024}", "time:[@1704067200000000000 TO @1704067200000000000}"},
    {"time:[2023-07 TO *]", "time:[@1688169600000000000 TO *}"},
    {"time:>2023", "time:[@1704067200000000000 TO *}"},
    {"time:<=2023-07", "time:{* TO @1690848000000000000}"},
    {"time:<2023-07-01", "time:{* TO @1688169600000000000}"},
    // Prefixes, wherever a word may stand.
    {"coff*", "body:phrase(\"coff\" *)"},
    {"body:Coff*", "body:phrase(\"coff\" *)"},
    {"caf\u00e9*", "body:phrase(\"cafe\" *)"},
    {"e-mai*", "body:phrase(\"e\" \"mai\" *)"},
    {"\"good mor\"*", "body:phrase(\"good\" \"mor\" *)"},
    {"body:\"hello\"*", "body:phrase(\"hello\" *)"},
    {"coff\\*", "body:\"coff\""},  // an escaped asterisk is punctuation
    {"!!!*", "<empty>"},
    {"hello -wor*", "(+body:\"hello\" -body:phrase(\"wor\" *))"},
    // Accents and scripts without spaces.
    {"Caf\u00e9", "body:\"cafe\""},
    {"\u4e09\u9996\u6b4c", "body:phrase(\"\u4e09\u9996\" \"\u9996\u6b4c\")"},
    {"\u65e5\u672c", "body:\"\u65e5\u672c\""},
    {"body:>\"Zebra\"", "body:{\"zebra\" TO *}"},
    // Sets.
    {"privacy: IN [public dm]", "privacy:IN[\"public\" \"dm\"]"},
    {"body: IN [Hello !!! World]", "body:IN[\"hello\" \"world\"]"},
    {"body: IN [!!!]", "<empty>"},
    {"item_type: IN [0 1]", "item_type:IN[0 1]"},
    {"timef: IN [-1 2.5]", "timef:IN[-1 2.5]"},
    // All, existence, boosts.
    {"*", "*"},
    {"author:*", "author:*"},
    {"timef:*", "timef:*"},
    {"hello -author:*", "(+body:\"hello\" -author:*)"},
    {"* -hello", "(+* -body:\"hello\")"},
    {"hello^2", "body:\"hello\"^2"},
    {"(a b)^1.5", "(+body:\"a\" +body:\"b\")^1.5"},
    {"!!!^2", "<empty>"},
};

// Dropped clauses go first and the check for excluding terms comes after. In hello -!!! the
// excluded part vanishes and hello remains; in !!! -hello the positive part vanishes, which leaves
// an exclusion alone and gives the error.
TEST(QueryParser, Structure) {
  // One const parser serves all rows, so a row cannot leave settings behind for the next.
  const QueryParser parser = body_parser();
  // Date rows can be checked by subtraction. time:2023 runs from 1672531200 s to 1704067200 s,
  // which is 31536000 s or 365 days, with the upper end excluded. In {2023 TO 2024} the lower
  // bound starts after 2023 and the upper stops before 2024, so both are 1704067200 s and the
  // range is empty.
  for (const auto& c : kStructure) {
    SCOPED_TRACE(c.text);
    // Two date edge cases sit in this table. Cutting to whole seconds goes towards the past, so
    // half a second before 1970 becomes -1 s and not 0. Years 1 and 9999 do not fit in 64-bit
    // nanoseconds and are clamped to the last whole second that does, 9223372036 s on either side.
    EXPECT_EQ(outcome(parser, c.text), c.expected);
  }
}

TEST(QueryParser, WithoutConjunctionUnmarkedClausesAreOptional) {
  const QueryParser parser = body_parser(/*conjunction=*/false);
  EXPECT_EQ(outcome(parser, "a b"), "(body:\"a\" body:\"b\")");
  // Explicit signs keep their meaning without conjunction; only the unmarked a changes from
  // required to optional.
  EXPECT_EQ(outcome(parser, "a +b -c"), "(body:\"a\" +body:\"b\" -body:\"c\")");
  // AND makes both of its operands required inside their own group, while the group as a whole
  // stays an optional clause beside c.
  EXPECT_EQ(outcome(parser, "a AND b c"), "((+body:\"a\" +body:\"b\") body:\"c\")");
}

TEST(QueryParser, DefaultFieldsOfThePostDatabase) {
  const QueryParser parser = post_parser();
  // A word without a field becomes one clause per default field, all optional, so a match in one
  // field is enough. The raw fields keep the capital letter; the prose fields have it lower-cased.
  EXPECT_EQ(outcome(parser, "Hello"),
            "(id:\"Hello\" url:\"Hello\" body:\"hello\" attachments:\"hello\" summary:\"hello\")");
  // Conjunction applies between the words, not between the default fields: the group for hello
  // gets the plus and the group for world the minus, while the clauses inside each stay optional.
  EXPECT_EQ(outcome(parser, "hello -world"),
            "(+(id:\"hello\" url:\"hello\" body:\"hello\" attachments:\"hello\" "
            "summary:\"hello\") -(id:\"world\" url:\"world\" body:\"world\" "
            "attachments:\"world\" summary:\"world\"))");
  // The raw fields keep the whole text; the prose fields make a phrase of it.
  EXPECT_EQ(outcome(parser, "\"https://a.example/p/1\""),
            "(id:\"https://a.example/p/1\" url:\"https://a.example/p/1\" "
            "body:phrase(\"https\" \"a\" \"example\" \"p\" \"1\") "
            "attachments:phrase(\"https\" \"a\" \"example\" \"p\" \"1\") "
            "summary:phrase(\"https\" \"a\" \"example\" \"p\" \"1\"))");
  // A word no prose field keeps (punctuation, 40 letters or more) drops its clause, though the
  // raw fields would make a term of it that matches nothing.
  EXPECT_EQ(outcome(parser, "!!!"), "<empty>");
  // The long word must vanish from id and url too. If a required clause on those two fields
  // remained, the whole query would match nothing, although zebra alone would have matched.
  EXPECT_EQ(outcome(parser, "zebra " + std::string(45, 'q')), outcome(parser, "zebra"));
  // 39 letters is the longest word the prose fields keep, so here the second group appears in
  // full, with all five fields.
  EXPECT_EQ(outcome(parser, "zebra " + std::string(39, 'q')),
            "(+(id:\"zebra\" url:\"zebra\" body:\"zebra\" attachments:\"zebra\" summary:\"zebra\") "
            "+(id:\"" + std::string(39, 'q') + "\" url:\"" + std::string(39, 'q') + "\" body:\"" +
                std::string(39, 'q') + "\" attachments:\"" + std::string(39, 'q') + "\" summary:\"" +
                std::string(39, 'q') + "\"))");
  // A prefix with a field-less phrase: one term in the raw fields, a phrase in the others.
  EXPECT_EQ(outcome(parser, "\"good mor\"*"),
            "(id:phrase(\"good mor\" *) url:phrase(\"good mor\" *) body:phrase(\"good\" \"mor\" *) "
            "attachments:phrase(\"good\" \"mor\" *) summary:phrase(\"good\" \"mor\" *))");
}

// The sign picks the field, and the rest of the word goes through that field's analyser. This
// holds for a sign at the start of an unquoted word; a minus may come before it, and an asterisk
// after it still makes a prefix.
TEST(QueryParser, SignedWordsGoToTheirField) {
  QueryParser parser = body_parser();
  // Each sign is tied to one field by name, and both fields use the handle analyser of the test
  // schema. That is why a mention with a second at sign inside it stays one term.
  parser.set_sigil_field('#', "tag");
  parser.set_sigil_field('@', "mention");
  const Case cases[] = {
      {"#Cat", "tag:\"cat\""},
      {"#Caf\u00e9", "tag:\"cafe\""},
      {"@Tim", "mention:\"tim\""},
      {"@Tim@Mastodon.Social", "mention:\"tim@mastodon.social\""},
      {"cats -#dog", "(+body:\"cats\" -tag:\"dog\")"},
      {"#ca*", "tag:phrase(\"ca\" *)"},
      {"##cat", "body:\"cat\""},  // a doubled sign is punctuation
      {"#", "<empty>"},
      {"\"#cat\"", "body:\"cat\""},  // in quotes the words are text
      {"tag:#Cat mention:@x", "(+tag:\"cat\" +mention:\"x\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(parser, c.text), c.expected);
  }
  // Without the setting the sign is punctuation.
  EXPECT_EQ(outcome(body_parser(), "#cat"), "body:\"cat\"");
}

TEST(QueryParser, DefaultFieldsAreCheckedWhenUsed) {
  // Construction accepts a name the schema does not have. A query that names its own field does
  // not touch the defaults and works; a bare word needs all of them, so it fails even though body
  // exists.
  const QueryParser unknown(schema(), AnalyzerRegistry::builtin(), {"body", "nosuch"});
  EXPECT_EQ(outcome(unknown, "author:x"), "author:\"x\"");
  EXPECT_EQ(outcome(unknown, "x"), "error: Field does not exist: 'nosuch'");
  // The same late check for a field that exists but has no index: building the parser succeeds and
  // the first bare word reports it.
  const QueryParser unindexed(schema(), AnalyzerRegistry::builtin(), {"stored_only"});
  EXPECT_EQ(outcome(unindexed, "x"), "error: The field 'stored_only' is not declared as indexed");
}

// Every error of the parser, with the exact text users see.
constexpr Case kErrors[] = {
    {"a AND", "Syntax Error: a AND"},
    {"(hello", "Syntax Error: (hello"},
    {"\"hello", "Syntax Error: \"hello"},
    {"foo's", "Syntax Error: foo's"},
    {"hello \xff", "Unsupported query: the query is not valid UTF-8"},
    {"body: IN [e-mail]", "Unsupported query: the set element 'e-mail' gives more than one term"},
    {"nosuchfield:x", "Field does not exist: 'nosuchfield'"},
    {"nosuchfield:*", "Field does not exist: 'nosuchfield'"},
    {"nosuchfield:[a TO b]", "Field does not exist: 'nosuchfield'"},
    {"nosuchfield: IN [a]", "Field does not exist: 'nosuchfield'"},
    {"hello -nosuchfield:x", "Field does not exist: 'nosuchfield'"},
    {"attachment_count:abc", "Expected a valid integer: 'invalid digit found in string'"},
    {"attachment_count:-1", "Expected a valid integer: 'invalid digit found in string'"},
    {"attachment_count:1.5", "Expected a valid integer: 'invalid digit found in string'"},
    {"attachment_count:18446744073709551616",
     "Expected a valid integer: 'number too large to fit in target type'"},
    {"attachment_count:\"\"", "Expected a valid integer: 'cannot parse integer from empty string'"},
    {"attachment_count:[1 TO x]", "Expected a valid integer: 'invalid digit found in string'"},
    {"source_type:1953982836x", "Expected a valid integer: 'invalid digit found in string'"},
    {"item_type: IN [0 boost]", "Expected a valid integer: 'invalid digit found in string'"},
    {"timef:abc", "Expected a valid float: 'invalid float literal'"},
    {"timef:inf", "Expected a valid float: 'invalid float literal'"},
    {"timef:nan", "Expected a valid float: 'invalid float literal'"},
    {"timef:1e", "Expected a valid float: 'invalid float literal'"},
    {"timef:1e999", "Expected a valid float: 'number out of range'"},
    {"timef:>x", "Expected a valid float: 'invalid float literal'"},
    {"time:yesterday", "The date field has an invalid format"},
    {"time:\"2023-02-29T00:00:00Z\"", "The date field has an invalid format"},
    {"time:\"2023-01-01T24:00:00Z\"", "The date field has an invalid format"},
    {"time:\"2023-01-01T00:00:00\"", "The date field has an invalid format"},
    {"time:\"2023-01-01T00:00:00+2:00\"", "The date field has an invalid format"},
    {"time:2023-13", "The date field has an invalid format"},
    {"time:2023-02-29", "The date field has an invalid format"},
    {"time:2023-7", "The date field has an invalid format"},
    {"time:[2023-02-30 TO *]", "The date field has an invalid format"},
    {"time:2023-07-01T25:00:00Z", "The date field has an invalid format"},
    {"time:2023-07-01T00:00", "Syntax Error: time:2023-07-01T00:00"},
    {"unindexed:5", "The field 'unindexed' is not declared as indexed"},
    {"stored_only:*", "The field 'stored_only' is not declared as indexed"},
    {"stored_only:[a TO b]", "The field 'stored_only' is not declared as indexed"},
    {"nopos:\"a b\"", "The field 'nopos' does not have positions indexed"},
    {"nopos:e-mail", "The field 'nopos' does not have positions indexed"},
    {"-hello", "Invalid query: Only excluding terms given"},
    {"-a -b", "Invalid query: Only excluding terms given"},
    {"NOT hello", "Invalid query: Only excluding terms given"},
    {"-*", "Invalid query: Only excluding terms given"},
    {"hello (-world)", "Invalid query: Only excluding terms given"},
    {"-a OR -b", "Invalid query: Only excluding terms given"},
    {"body:[good-morning TO z]", "A range query cannot have a phrase as one of the bounds"},
    {"body:[a TO \"b c\"]", "A range query cannot have a phrase as one of the bounds"},
    {"badtok:x", "The tokenizer '\"nosuch\"' for the field '\"badtok\"' is unknown"},
    {"badtok:[a TO b]", "The tokenizer '\"nosuch\"' for the field '\"badtok\"' is unknown"},
};

// Several rows sit just past a limit whose last good value is in the structure table:
// 18446744073709551615 is the largest unsigned 64-bit number and parses, and one more is refused.
// 2024-02-29 is a real day, while 2023-02-29 is not.
TEST(QueryParser, Errors) {
  const QueryParser parser = post_parser();
  for (const auto& c : kErrors) {
    SCOPED_TRACE(c.text);
    // A text must pass the grammar before its values are looked at. In time:2023-07-01T00:00 the
    // colon in the time does not fit the grammar, so the row expects a syntax error and not a date
    // error.
    auto result = parser.parse(c.text);
    // Has to be an ASSERT, because the next lines read the error, which exists only after a
    // failure. It ends the whole test, so rows after an unexpected success do not run; the message
    // shows what the text was parsed into.
    ASSERT_FALSE(result.ok()) << render(*result);
    EXPECT_EQ(result.error().message(), c.expected);
    // All of these errors share one kind, so a caller that wants to tell them apart has the
    // message to go by.
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidArgument);
  }
}

TEST(QueryParser, NoDefaultField) {
  // An empty default list is allowed. It becomes an error when a word comes without a field;
  // body:hello still works, as the last check shows.
  const QueryParser parser(schema(), AnalyzerRegistry::builtin(), {});
  EXPECT_EQ(outcome(parser, "hello"),
            "error: No default field declared and no field specified in query");
  EXPECT_EQ(outcome(parser, "body:hello"), "body:\"hello\"");
}

TEST(QueryParser, HostileInputGetsAClearError) {
  const QueryParser parser = post_parser();
  // The limit is reported although the parentheses are unclosed as well, and its number is part of
  // the text users see, so changing the limit changes this message.
  EXPECT_EQ(outcome(parser, std::string(100000, '(')),
            "error: Unsupported query: parentheses nested deeper than 100 levels");
  std::string deep;
  // Puts a word and a minus at each level, so the depth is counted where groups have other content
  // beside the nested one.
  for (int i = 0; i < 100000; ++i) deep += "-(a ";
  EXPECT_EQ(outcome(parser, deep),
            "error: Unsupported query: parentheses nested deeper than 100 levels");
  // A number of 5000 digits must be refused as too large and must not wrap around to some smaller
  // value that would then match documents.
  const std::string huge_number = "attachment_count:" + std::string(5000, '9');
  EXPECT_EQ(outcome(parser, huge_number),
            "error: Expected a valid integer: 'number too large to fit in target type'");
  // The floating-point counterpart: a value beyond the range of a double is an error and does not
  // turn into infinity.
  EXPECT_EQ(outcome(parser, "timef:" + std::string(5000, '9')),
            "error: Expected a valid float: 'number out of range'");
  // An oversized slop is capped instead of refused, and a phrase of one word drops its slop, so
  // the result equals that of a plain a.
  EXPECT_EQ(outcome(parser, "\"a\"~" + std::string(5000, '9')), outcome(parser, "a"));
  // Checks success alone: an oversized boost is no error, and the value it ends up with is not
  // pinned down here.
  EXPECT_TRUE(parser.parse("a^" + std::string(5000, '9')).ok());
}

TEST(QueryParser, ManyClausesBuildOneFlatQuery) {
  std::string text;
  // Makes w0 to w4999, each a distinct word followed by a space, so no two clauses are equal and
  // none can be merged away.
  for (int i = 0; i < 5000; ++i) text += "w" + std::to_string(i) + " ";
  auto result = body_parser().parse(text);
  ASSERT_TRUE(result.ok());
  // The root must hold all 5000 words directly. Nesting them pair by pair would give the same
  // matches, but a tree thousands of levels deep, and code that walks it recursively, as render
  // does, would go just as deep.
  const auto* boolean = std::get_if<BooleanQuery>(&result->node().v);
  // Stops the test before the pointer is used below; get_if gives null when the root is some other
  // kind of query.
  ASSERT_NE(boolean, nullptr);
  EXPECT_EQ(boolean->clauses.size(), 5000u);
}

// Forgiving reading, as the program asks for it: one default field keeps the table readable.
QueryParser forgiving_parser() {
  // Starts from body_parser, so conjunction stays on and words typed side by side are all
  // required.
  QueryParser parser = body_parser();
  parser.set_forgiving();
  // Names the field that receives dates written alone. With it a bare 2023 becomes a range on
  // time, while a quoted date still goes to body as a phrase.
  parser.set_date_words_field("time");
  return parser;
}

// Text as people type it reads as text; the grammar's structure where it is whole still counts.
constexpr Case kForgiving[] = {
    // An apostrophe inside a word: the word as the analyser splits it, as in the index.
    {"don't panic", "(+body:phrase(\"don\" \"t\") +body:\"panic\")"},
    {"don\u2019t", "body:phrase(\"don\" \"t\")"},
    {"O'Reilly", "body:phrase(\"o\" \"reilly\")"},
    {"l'\u00e9t\u00e9", "body:phrase(\"l\" \"ete\")"},
    {"it's o'clock", "(+body:phrase(\"it\" \"s\") +body:phrase(\"o\" \"clock\"))"},
    {"dogs' toys", "(+body:\"dogs\" +body:\"toys\")"},
    {"'good morning'", "body:phrase(\"good\" \"morning\")"},
    {"\"don't\"", "body:phrase(\"don\" \"t\")"},
    // Unbalanced quotes and parentheses are spaces; balanced ones keep their meaning.
    {"(bad", "body:\"bad\""},
    {"bad)", "body:\"bad\""},
    {"\"hello world", "(+body:\"hello\" +body:\"world\")"},
    {"(a OR b) c)", "(+(body:\"a\" body:\"b\") +body:\"c\")"},
    {"\"a b\" \"c", "(+body:phrase(\"a\" \"b\") +body:\"c\")"},
    // Operators without operands are words; a sign without a word is nothing.
    {"coffee OR", "(+body:\"coffee\" +body:\"or\")"},
    {"OR", "body:\"or\""},
    {"NOT", "body:\"not\""},
    {"a AND", "(+body:\"a\" +body:\"and\")"},
    {"(tea OR)", "(+body:\"tea\" +body:\"or\")"},
    {"a - b", "(+body:\"a\" +body:\"b\")"},
    {"-coffee", "(-body:\"coffee\" +*)"},
    // A colon after something that is not a field name is text.
    {"10:30", "body:phrase(\"10\" \"30\")"},
    {"re: coffee", "(+body:\"re\" +body:\"coffee\")"},
    {"coffee:", "body:\"coffee\""},
    {"body: coffee", "body:\"coffee\""},
    {"body:", "body:\"body\""},
    // Structure that still does not fit is read as plain words.
    {"x^", "body:\"x\""},
    {"\"a b\"~", "(+body:\"a\" +body:\"b\")"},
    {"a\"b\"", "(+body:\"a\" +body:\"b\")"},
    // Dates written alone are their period; quoted, they are text.
    {"2023", "time:[@1672531200000000000 TO @1704067200000000000}"},
    {"2023-07", "time:[@1688169600000000000 TO @1690848000000000000}"},
    {"2023-07-01", "time:[@1688169600000000000 TO @1688256000000000000}"},
    {"2023-07-01..2023-07-31", "time:[@1688169600000000000 TO @1690848000000000000}"},
    {"\"2023-07-01\"", "body:phrase(\"2023\" \"07\" \"01\")"},
    {"2023-07-31..2023-07-01", "body:phrase(\"2023\" \"07\" \"31\" \"2023\" \"07\" \"01\")"},
    {"2023-13", "body:phrase(\"2023\" \"13\")"},
    {"coffee 2023", "(+body:\"coffee\" +time:[@1672531200000000000 TO @1704067200000000000})"},
    // Fields, known, keep working.
    {"time:2023-07", "time:[@1688169600000000000 TO @1690848000000000000}"},
    {"attachment_count:>=1", "attachment_count:[1 TO *}"},
};

// The span 2023-07-01..2023-07-31 includes its last day: it ends at 1690848000 s, the start of 1
// August, 31 days after 1688169600 s. Written backwards, it is no date span and becomes a phrase
// of six numbers.
TEST(QueryParser, ForgivingReadsTextAsText) {
  const QueryParser parser = forgiving_parser();
  for (const auto& c : kForgiving) {
    SCOPED_TRACE(c.text);
    // Some rows succeed here that are errors in strict reading. -coffee alone gets a required
    // match-all clause beside the exclusion, so it means everything except coffee.
    EXPECT_EQ(outcome(parser, c.text), c.expected);
  }
  // Without the setting, the same texts are still the grammar's errors.
  EXPECT_EQ(outcome(body_parser(), "don't"), "error: Syntax Error: don't");
  EXPECT_EQ(outcome(body_parser(), "10:30"), "error: Field does not exist: '10'");
}

// What people type never fails: texts made of words, numbers, quotes, brackets, signs,
// operators and colons that follow no field name.
TEST(QueryParser, ForgivingNeverFailsOnText) {
  const QueryParser parser = forgiving_parser();
  // Pieces are joined without separators, so quotes, brackets and operators land next to each
  // other or inside words. The space at the start of " 10:30" keeps it apart from the piece
  // before; joined to a, it would read a10:30, with what could be a field name before the colon.
  const char* pieces[] = {"a", "don't", "'", "\"", "(", ")", "[", "]", "{", "}", "^", "~", "*", "-", "+",
                          "\\", "OR", "AND", "NOT", "IN", " 10:30", "re: ", "\u2019", "\u732b", "2023", " ", "  "};
  constexpr std::size_t kPieces = sizeof pieces / sizeof pieces[0];
  // A fixed seed makes each run produce the same 20000 texts, so a failure can be repeated.
  std::uint64_t state = 12345;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Gives 1 to 9 pieces. In the first round 12345 % 9 is 6, so that text has 7 pieces.
    const int length = 1 + static_cast<int>(state % 9);
    for (int i = 0; i < length; ++i) {
      // A linear congruential step. The arithmetic is unsigned, so it wraps modulo 2^64, which the
      // language defines.
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // Uses the upper 31 bits, because the low bits of a generator with a power-of-two modulus
      // repeat after short periods and would favour certain sequences of pieces.
      text += pieces[(state >> 33) % kPieces];
    }
    auto result = parser.parse(text);
    // The brackets around the text make leading and trailing spaces visible in the failure
    // message.
    ASSERT_TRUE(result.ok()) << "[" << text << "] " << result.error().message();
  }
}

// Only impossible asks are errors, and they say where.
TEST(QueryParser, ForgivingErrorsSayWhere) {
  const QueryParser parser = forgiving_parser();
  using Kind = QueryProblem::Kind;
  // The span from..to is half-open. For an unknown field it covers the name alone: in coffee
  // -nosuch:"a b" the name starts at 8, after the minus, and ends at 14. For the other two kinds
  // it covers the whole clause, field name included.
  const struct {
    const char* text;
    Kind kind;
    std::uint32_t from, to;
    const char* field;
  } cases[] = {
      {"nosuch:x", Kind::UnknownField, 0, 6, "nosuch"},
      {"coffee -nosuch:\"a b\"", Kind::UnknownField, 8, 14, "nosuch"},
      {"time:2023-13", Kind::Value, 0, 12, "time"},
      {"a time:yesterday", Kind::Value, 2, 16, "time"},
      {"attachment_count:abc", Kind::Value, 0, 20, "attachment_count"},
      {"time:[2023 TO", Kind::FieldValue, 0, 13, "time"},
      {"time:[2023 TO 2024] x time:>", Kind::FieldValue, 22, 28, "time"},
  };
  // Value marks a complete clause whose value does not convert, such as time:yesterday; FieldValue
  // marks one that breaks off, such as time:>. The last row has a good clause first, so its span
  // 22 to 28 shows that the broken one is found and not simply the first use of the field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared inside the loop, so the values a row compares cannot be left over from the row
    // before.
    QueryProblem problem;
    // The second argument is optional, as the other tests call parse without it; the error itself
    // still comes back in the result.
    auto result = parser.parse(c.text, &problem);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(problem.kind, c.kind);
    EXPECT_EQ(problem.from, c.from);
    EXPECT_EQ(problem.to, c.to);
    EXPECT_EQ(problem.field, c.field);
  }
}

}  // namespace
}  // namespace scrivel

// Tests for the query grammar: text in, syntax tree (as a debug string) out.
#include <gtest/gtest.h>

#include <string>

#include "queryparser/syntax.h"

namespace scrivel::queryparser {
namespace {

// Renders the tree, or names the failure.
std::string parsed(std::string_view text) {
  // On success the variant holds a Group, otherwise a SyntaxFailure. Turning both into text lets a
  // table row compare against one string. The failure markers stand in angle brackets so they stay
  // distinct from the trees these tables expect.
  auto result = parse_syntax(text);
  if (auto* group = std::get_if<Group>(&result)) return to_debug_string(*group);
  switch (std::get<SyntaxFailure>(result).kind) {
    case SyntaxFailure::Kind::Grammar: return "<syntax>";
    case SyntaxFailure::Kind::TooDeep: return "<too deep>";
    case SyntaxFailure::Kind::InvalidUtf8: return "<utf8>";
  }
  // Reached when the kind matches no case above. No row expects this text, so such a failure shows
  // up as a mismatch instead of passing unnoticed.
  return "<?>";
}

// One row of the accepted table. The expected text is also fed back in as input, so it has to be
// valid query text in its own right, not just a description of the tree.
struct SyntaxCase {
  const char* text;
  const char* expected;
};

// Write the expected column in normal form, meaning text that renders back to itself. For example
// n:[* TO 5] renders as n:{* TO 5], because an open end is printed with the exclusive bracket, and
// parsing that second form gives the same text again.
constexpr SyntaxCase kAccepted[] = {
    {"", ""},
    {"  \t ", ""},
    {"hello", "hello"},
    {"hello world", "hello world"},
    {"\u00a0hello\u3000world\u2029", "hello world"},  // Unicode whitespace separates
    // Ordinary punctuation stays inside words.
    {"a+b foo* a~b wow! x-y", "a+b foo* a~b wow! x-y"},
    {"caf\u00e9", "caf\u00e9"},
    // Backslash escapes put reserved characters into words.
    {"a\\:b", "a\\:b"},
    {"\\(x\\)", "\\(x\\)"},
    {"\\-x", "\\-x"},
    {"\\AND", "\\AND"},  // an escaped keyword is a word
    {"ANDROID ORBIT NOTE INK", "ANDROID ORBIT NOTE INK"},
    {"and or not in", "and or not in"},
    {"TO", "TO"},
    // Markers.
    {"+a -b", "+a -b"},
    {"+", "\\+"},  // a lone plus is a word
    {"a + b", "a \\+ b"},
    {"++a", "+\\+a"},
    {"-(a b)", "-(a b)"},
    // Operators and precedence: AND binds tighter than OR, juxtaposition loosest.
    {"a AND b", "(a AND b)"},
    {"a OR b", "(a OR b)"},
    {"a AND b OR c", "((a AND b) OR c)"},
    {"a OR b AND c", "(a OR (b AND c))"},
    {"a OR b OR c", "(a OR b OR c)"},
    {"x a OR b y", "x (a OR b) y"},
    {"NOT a", "NOT a"},
    {"a AND NOT b", "(a AND NOT b)"},
    {"NOT -a", "NOT a"},
    {"a NOT b", "a NOT b"},
    {"a AND(b)", "(a AND b)"},
    {"a\tAND\nb", "(a AND b)"},
    // Parentheses.
    {"(a)", "a"},
    {"((a))", "a"},
    {"(a b)", "(a b)"},
    {"(a OR b) c", "(a OR b) c"},
    {"(a OR b)", "(a OR b)"},
    {"(-a)", "(-a)"},
    {"-(a)", "-a"},
    {"(a^2)^3", "(a^2)^3"},
    {"( a  b )", "(a b)"},
    {"()", "()"},
    // All and exists.
    {"*", "*"},
    {"-*", "-*"},
    {"*foo", "*foo"},
    {"author:*", "author:*"},
    {"author:*^2", "author:*^2"},
    {"author:*x", "author:*x"},
    // Fields.
    {"body:hello", "body:hello"},
    {"body: hello", "body:hello"},
    {"my\\ field:x", "my\\ field:x"},
    {"a\\:b:x", "a\\:b:x"},
    {"a-b:x", "a-b:x"},
    {"+body:x -author:y", "+body:x -author:y"},
    {"AND:x", "AND:x"},  // a keyword followed by a colon is a field name
    // Phrases.
    {"\"good morning\"", "\"good morning\""},
    {"'good morning'", "\"good morning\""},
    {"body:\"good morning\"~1", "body:\"good morning\"~1"},
    {"\"good mor\"*", "\"good mor\"*"},
    {"\"a \\\"b\\\" c\"", "\"a \\\"b\\\" c\""},
    {"'it\\'s'", "\"it's\""},
    {"\"a\\b\"", "\"a\\b\""},  // other backslashes stay
    {"\"x\"~99999999999", "\"x\"~4294967295"},
    {"\"\"", "\"\""},
    {"\"a:b (c)\"", "\"a:b (c)\""},
    // Negative numbers after a field name.
    {"timef:-5", "timef:-5"},
    {"timef:-1.25", "timef:-1.25"},
    {"timef:-5^2", "timef:-5^2"},
    // Ranges.
    {"n:[1 TO 5]", "n:[1 TO 5]"},
    {"n:{1 TO 5}", "n:{1 TO 5}"},
    {"n:[1 TO 5}", "n:[1 TO 5}"},
    {"n:{1 TO 5]", "n:{1 TO 5]"},
    {"n:[ -5 TO -1.5 ]", "n:[-5 TO -1.5]"},
    {"n:[* TO 5]", "n:{* TO 5]"},
    {"n:[5 TO *]", "n:[5 TO *}"},
    {"time:[2023-01-01T00:00:00Z TO *]", "time:[2023-01-01T00:00:00Z TO *}"},
    {"timef:[20230101 TO 20231231.235959]", "timef:[20230101 TO 20231231.235959]"},
    {"n:[\"*\" TO \"a b\"]", "n:[\"*\" TO \"a b\"]"},
    {"n:[a TO b]^2 c", "n:[a TO b]^2 c"},
    {"(n:[a TO b])", "n:[a TO b]"},
    // One-sided comparisons.
    {"attachment_count:>0", "attachment_count:{0 TO *}"},
    {"n:>=0", "n:[0 TO *}"},
    {"n:<0", "n:{* TO 0}"},
    {"n:<=-3", "n:{* TO -3]"},
    {"n:> 7", "n:{7 TO *}"},
    {"(n:<5)", "n:{* TO 5}"},
    {"time:>=2023-01-01T00:00:00+02:00", "time:[2023-01-01T00:00:00+02:00 TO *}"},
    // Sets.
    {"privacy: IN [public dm]", "privacy: IN [public dm]"},
    {"privacy:IN[public]", "privacy: IN [public]"},
    {"n: IN [-1 2 \"x y\" 'z']", "n: IN [-1 2 x\\ y z]"},
    {"n: IN []", "n: IN []"},
    // Boosts.
    {"a^2", "a^2"},
    {"a^1.5 b", "a^1.5 b"},
    {"\"a b\"^2", "\"a b\"^2"},
    {"(a b)^0.5", "(a b)^0.5"},
};

TEST(QueryGrammar, Accepted) {
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.text);
    // Compares the rendering with the row, which pins grouping as well as words: a AND b OR c has
    // to come out as ((a AND b) OR c).
    EXPECT_EQ(parsed(c.text), c.expected);
    // The rendering is query text for the same tree.
    EXPECT_EQ(parsed(c.expected), c.expected);
  }
}

// Near misses of accepted texts. A word needs a space before a parenthesis, so a(b) fails while a
// AND(b) parses. A minus must touch its operand, so a - b fails, whereas a + b takes the plus as a
// word.
constexpr const char* kRefused[] = {
    "-",
    "a -",
    "a - b",
    "--a",
    "AND",
    "a AND",
    "AND a",
    "a OR",
    "a AND OR b",
    "NOT",
    "NOT NOT a",
    "a IN b",
    "IN",
    "body:AND",
    "(a",
    "a)",
    ")",
    "(a))",
    "((a)",
    "\"unbalanced",
    "'unbalanced",
    "\"a\\\"",
    "a\\",
    "a\"b\"",
    "(a)(b)",
    "a(b)",
    "foo's",
    "a:b:c",
    "body:",
    "body: ",
    "body:)",
    "body:-",
    "body:-x",
    "body:-5x",
    "\"a\"~",
    "\"a\"~x",
    "\"a\"~2*",
    "a^",
    "a^x",
    "a^-1",
    "a^2b",
    "^2",
    "n:[1 TO 5",
    "n:[1 5]",
    "n:[1TO 5]",
    "n:[1 TO]",
    "n:[ TO 5]",
    "n:[1 TO 5)",
    "n:>",
    "n:>=",
    "n: IN",
    "n: IN a",
    "n: IN [a",
    "n: IN [a AND b]",
    "n: IN [\"a\"b]",
    "a!b:c",
};

TEST(QueryGrammar, Refused) {
  for (const char* text : kRefused) {
    SCOPED_TRACE(text);
    // Compares with the grammar marker itself, so a text refused for its depth or its encoding
    // would not pass here.
    EXPECT_EQ(parsed(text), "<syntax>");
  }
}

TEST(QueryGrammar, NestingIsBounded) {
  // Builds exactly kMaxNesting pairs around one word. A group holding a single unmarked item
  // collapses into it, so the whole tower renders as just a.
  const std::string at_limit = std::string(kMaxNesting, '(') + "a" + std::string(kMaxNesting, ')');
  EXPECT_EQ(parsed(at_limit), "a");
  // The outer pair adds one level, making kMaxNesting + 1, the smallest depth that has to be
  // refused.
  const std::string nested = "x (" + at_limit + " b)";
  EXPECT_EQ(parsed(nested), "<too deep>");
  // These parentheses are also unclosed, yet the depth is what gets reported: the limit has to
  // stop the descent before the end of the text is reached. Closing ones open no level, so the
  // next line expects a plain grammar error.
  EXPECT_EQ(parsed(std::string(100000, '(')), "<too deep>");
  EXPECT_EQ(parsed(std::string(100000, ')')), "<syntax>");
  // A minus before each parenthesis sends the parser through the marker path on the way down, so
  // the depth count must cover that path too.
  std::string alternating;
  for (int i = 0; i < 50000; ++i) alternating += "-(";
  EXPECT_EQ(parsed(alternating), "<too deep>");
}

TEST(QueryGrammar, InvalidUtf8IsRefused) {
  // Covers a byte that UTF-8 does not use, sequences cut short, an overlong form, a surrogate and
  // a value past U+10FFFF. The last text has its broken sequence inside a phrase, so quoting does
  // not exempt it from the check.
  for (const char* text : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                           "body:\"\xe2\x82\""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parsed(text), "<utf8>");
  }
}

TEST(QueryGrammar, LongInputsStayLinear) {
  // Long words, long chains and long sets: each parses in one pass.
  const std::string word(100000, 'a');
  // A plain word renders as itself, so equal sizes mean that nothing was cut off, and a failure
  // prints two numbers instead of 100000 letters.
  EXPECT_EQ(parsed(word).size(), word.size());
  std::string chain = "a";
  // Gives one flat OR with 20001 operands, the first a bare a and the rest AND pairs. Operators
  // add no parenthesis depth, so the nesting limit must not trigger; the first 12 characters are
  // enough to show the grouping.
  for (int i = 0; i < 20000; ++i) chain += " OR a AND b";
  EXPECT_EQ(parsed(chain).substr(0, 12), "(a OR (a AND");
  std::string set = "n: IN [";
  for (int i = 0; i < 20000; ++i) set += "x ";
  // The empty set takes 8 characters. The 20000 one-letter elements need 20000 letters and 19999
  // separating spaces, which is 20000 * 2 - 1, so the expected size is 40007.
  EXPECT_EQ(parsed(set + "]").size(), std::string("n: IN []").size() + 20000 * 2 - 1);
  // With an odd number of quotes one has to stay without a partner, so the text cannot be read as
  // a whole row of phrases.
  EXPECT_EQ(parsed(std::string(100001, '"')), "<syntax>");
}

}  // namespace
}  // namespace scrivel::queryparser

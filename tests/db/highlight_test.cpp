// Highlights: the text the page shows of an HTML body, and the spans of words, phrases and
// prefixes in it.
#include "db/highlight.h"

#include <gtest/gtest.h>

#include "common/utf8_append.h"
#include "db/schema.h"
#include "db_test_util.h"

namespace korvane::db {
namespace {

// The length of each character comes from its lead byte alone and the bytes after it are read
// unchecked, so the input must be well-formed UTF-8.
std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The shift trims the mask to the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
    // three, 0x07 for four.
    std::uint32_t cp = len == 1 ? b : b & (0x3F >> (len - 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      // For U+1F600 the remainder is 0xF600, which gives the pair 0xD83D 0xDE00: two units for one
      // character.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string utf8(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t cp = s[i];
    // The increment inside the sum consumes the low half, so the loop does not write it a second
    // time. A high half at the very end has no partner and is passed on as it stands.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    append_utf8(out, cp);
  }
  return out;
}

// The shown text with each span in brackets, counting offsets in UTF-16 units as the page does.
std::string bracketed(const std::string& text, const std::vector<Span>& spans) {
  std::u16string t = utf16(text);
  // Goes from the last span to the first, since an insertion shifts everything behind it. In
  // "Latte art, latte", marking 11 to 16 first leaves 0 to 5 valid. This relies on spans in
  // ascending order that do not overlap.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    EXPECT_LE(it->end, t.size());
    if (it->end > t.size()) return "span out of range";
    // The closing bracket goes in first; the opening one would push the end along by a unit.
    t.insert(it->end, u"]");
    t.insert(it->begin, u"[");
  }
  return utf8(t);
}

std::string joined(const std::vector<std::string>& nodes) {
  std::string out;
  for (const auto& n : nodes) out += (out.empty() ? "" : "|") + n;
  return out;
}

TEST(HtmlTextNodes, AsABrowserParsesThem) {
  struct Case {
    const char* html;
    const char* nodes;  // text nodes joined with '|'
  };
  // A tag or a comment ends a node, even in the middle of a word, while script and style contents
  // give none. A '<' before a space or a digit is plain text, a '>' inside a quoted attribute does
  // not close the tag, and an entity without its semicolon stays as written.
  const Case cases[] = {
      {"<p>Hello <a href=\"https://x.example/tags/coffee\" class=\"mention hashtag\">#<span>coffee</span></a></p>",
       "Hello |#|coffee"},
      {"a &amp; b &lt;c&gt; &quot;q&quot; &#39;s&#39; &#128512;&#x1F600; caf&#233;", "a & b <c> \"q\" 's' 😀😀 café"},
      {"<p>a</p><p>b<br>c<br/>d</p>", "a|b|c|d"},
      {"<script>var coffee = 1;</script>tea<style>p { }</style>", "tea"},
      {"x<!-- coffee -->y", "x|y"},
      {"1 < 2 and 3>2, a<3", "1 < 2 and 3>2, a<3"},
      {"<a title=\"a > b\" href='c>d'>t</a>", "t"},
      {"line\r\nbreak\rhere", "line\nbreak\nhere"},
      {"&unknown; &amp no semicolon &", "&unknown; &amp no semicolon &"},
      {"<span class=\"invisible\">https://</span><span class=\"\">example.com/a</span>", "https://|example.com/a"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(joined(html_text_nodes(c.html)), c.nodes);
  }
}

class HighlightTest : public testing::Test {
 protected:
  Highlighter of(const scrivel::Query& q) { return Highlighter(q, schema(), scrivel::AnalyzerRegistry::builtin()); }
  Highlighter parsed(const std::string& text) {
    auto q = db_->parse_query(text);
    EXPECT_TRUE(q.ok()) << text;
    // ASSERT macros need a void function, so a query that fails to parse is reported above and
    // replaced by an empty one, which keeps the error result from being dereferenced.
    return of(q.ok() ? *q : scrivel::Query());
  }
  // Joins the text nodes with nothing between them, because the spans of the body are offsets into
  // that joined text and not into the HTML.
  std::string body_marks(const Highlighter& h, const std::string& html) {
    IndexedPost post = dbtest::note(1, "2022-01-01T00:00:00Z", "x");
    post.body = html;
    std::string text;
    for (const auto& n : html_text_nodes(html)) text += n;
    return bracketed(text, h.highlight(post).body);
  }

  void SetUp() override { db_.emplace(dbtest::open_db(tmp_.path())); }
  // Declared before the database, so that it is destroyed after it and the directory outlives the
  // open files.
  test::TempDir tmp_;
  std::optional<Database> db_;
};

TEST_F(HighlightTest, WordsPhrasesAndPrefixesInTrickyBodies) {
  struct Case {
    const char* query;
    const char* html;
    const char* marked;
  };
  // A phrase yields one span for each of its words, and only where the words stand together in
  // order. In the emoji case the first "tea" is at 5 to 8, as two emoji and a space take five
  // units; counting characters would give 3 to 6.
  const Case cases[] = {
      {"coffee", "<p>I like <b>Coffee</b> &amp; tea ☕ COFFEE.</p>", "I like [Coffee] & tea ☕ [COFFEE]."},
      // Offsets count UTF-16 units: emoji before a match take two.
      {"tea", "😀😀 tea &#128512; tea", "😀😀 [tea] 😀 [tea]"},
      // Inside a link only the text is marked; the address, although it holds the word, is not.
      {"coffee",
       "<a href=\"https://x.example/tags/coffee\" class=\"mention hashtag\" rel=\"tag\">#<span>coffee</span></a> time",
       "#[coffee] time"},
      {"\"coffee shop\"", "coffee and a coffee shop, shop coffee", "coffee and a [coffee] [shop], shop coffee"},
      {"body:\"coffee sh\"*", "coffee shops and coffee beans, coffee shelf", "[coffee] [shops] and coffee beans, [coffee] [shelf]"},
      // Must-not words and words of other fields are not marked.
      {"tea -coffee", "tea coffee", "[tea] coffee"},
      {"body:tea OR author:coffee", "tea coffee", "[tea] coffee"},
      // Entities decode before matching; a word split by markup is two words, as the page shows.
      {"fish", "fish&amp;chips &lt;fish&gt;", "[fish]&chips <[fish]>"},
      {"coffee", "<script>coffee</script><p>co<b>ffee</b></p>", "coffee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(body_marks(parsed(c.query), c.html), c.marked) << c.html;
  }
}

TEST_F(HighlightTest, PrefixTermAndSummaryAndDescriptions) {
  scrivel::BooleanQuery q;
  // A phrase of a single term with the last flag set acts as a plain prefix: "caf" marks "Café"
  // and "cafeteria" but not "cab".
  scrivel::PhraseQuery prefix{field::body, {{0, "caf"}}, 0, true};
  q.clauses.push_back({scrivel::Occur::Should, prefix});
  q.clauses.push_back({scrivel::Occur::Should, scrivel::TermQuery{field::summary, std::string("spoiler")}});
  q.clauses.push_back({scrivel::Occur::Should, scrivel::TermQuery{field::attachments, std::string("latte")}});
  Highlighter h = of(q);
  EXPECT_EQ(body_marks(h, "Café, cafeteria, a cab"), "[Café], [cafeteria], a cab");

  auto source = dbtest::as_note(1, "2022-01-01T00:00:00Z", "x", {"/m/a.png", "/m/b.png", "/m/c.png"});
  source["object"]["attachment"][0]["name"] = "a cat";
  source["object"]["attachment"][2]["name"] = "Latte art, latte";
  IndexedPost post = dbtest::make_post(SourceType::activitystreams, source);
  post.summary = "Spoilers? spoiler!";
  Highlights got = h.highlight(post);
  EXPECT_EQ(bracketed(post.summary, got.summary), "Spoilers? [spoiler]!");
  ASSERT_EQ(got.attachments.size(), 1u);
  // The index is the position in the post's own attachment list, not among the matches: the only
  // match is the third attachment, so it is 2.
  EXPECT_EQ(got.attachments[0].index, 2u);
  EXPECT_EQ(bracketed("Latte art, latte", got.attachments[0].spans), "[Latte] art, [latte]");
}

}  // namespace
}  // namespace korvane::db

// What people type, against a small set of posts in every script: words inside CJK sentences,
// accents, prefixes, date forms, handles, tags and mentions, the boost flag of retweets.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "db_test_util.h"
#include "db/search.h"
#include "input/import.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;
using dbtest::json;

// A Mastodon note with hashtags and mentions as the server writes them.
IndexedPost tagged_note(int n, const std::string& published, const std::string& content,
                        const std::vector<std::string>& hashtags, const std::vector<json>& mentions) {
  json activity = dbtest::as_note(n, published, content);
  for (const auto& tag : hashtags) {
    activity["object"]["tag"].push_back(
        {{"type", "Hashtag"}, {"href", "https://example.social/tags/" + tag}, {"name", "#" + tag}});
  }
  for (const auto& mention : mentions) activity["object"]["tag"].push_back(mention);
  return dbtest::make_post(SourceType::activitystreams, activity);
}

json mention(const std::string& name, const std::string& href) {
  return {{"type", "Mention"}, {"href", href}, {"name", name}};
}

json retweet(const std::string& id, const std::string& text, const std::string& hashtag,
             const std::string& mentioned) {
  json t = dbtest::tweet(id, "Thu Nov 03 08:50:26 +0000 2022", text);
  t["entities"]["hashtags"] = json::array({{{"text", hashtag}}});
  t["entities"]["user_mentions"] = json::array({{{"screen_name", mentioned}}});
  return t;
}

class SearchSyntaxTest : public testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(dbtest::open_db(tmp_.path()));
    dbtest::add_posts(*db_, {
        tagged_note(1, "2023-07-01T00:00:00Z", "Café au lait and coffee", {"Cat"},
                    {mention("@timbalzer@mastodon.social", "https://mastodon.social/users/timbalzer"),
                     mention("@local", "https://example.social/users/local")}),
        dbtest::note(2, "2023-06-30T23:59:59Z", "我今天听了三首歌，好奇的松鼠"),
        dbtest::note(3, "2023-12-31T23:59:59Z", "日本語のテキストとカタカナ"),
        dbtest::note(4, "2024-01-01T00:00:00Z", "오늘은 사랑해요 친구"),
        dbtest::note(5, "2022-03-04T05:06:07Z", "Ελλάδα and Ёлка, coffeehouse productivity"),
        dbtest::make_post(SourceType::twitter, retweet("100", "RT @someone: hello world #Travel", "Travel", "someone")),
        dbtest::make_post(SourceType::twitter,
                          dbtest::tweet("101", "Mon Jan 04 10:00:00 +0000 2021", "good morning folks", {},
                                        "andreruffert")),
    });
  }

  // The ids of the posts found, in order.
  std::vector<std::string> ids(std::string_view query) {
    auto found = db_->search(query, 0, 100);
    if (!found.ok()) return {"error: " + found.error().message()};
    std::vector<std::string> out;
    for (const auto& post : found->posts) out.push_back(post.id);
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir tmp_;
  std::optional<Database> db_;
};

using Ids = std::vector<std::string>;

TEST_F(SearchSyntaxTest, QueriesFindTheirPosts) {
  const std::string long_word(45, 'q');
  const struct {
    std::string query;
    Ids expected;
  } cases[] = {
      // Accents, both ways.
      {"café", {"1"}},
      {"cafe", {"1"}},
      {"CAFÉ", {"1"}},
      {"ελλαδα", {"5"}},
      {"Ελλάδα", {"5"}},
      {"ёлка", {"5"}},
      {"елка", {"5"}},
      // Words inside CJK sentences, alone and as phrases (across punctuation too).
      {"好奇", {"2"}},
      {"三首歌", {"2"}},
      {"松鼠", {"2"}},
      {"\"首歌 好奇\"", {"2"}},
      {"歌好", {}},
      {"日本", {"3"}},
      {"カタカナ", {"3"}},
      {"テキスト", {"3"}},
      {"사랑", {"4"}},
      {"친구", {"4"}},
      // Prefixes anywhere a word may stand.
      {"coff*", {"1", "5"}},
      {"body:coff*", {"1", "5"}},
      {"prod*", {"5"}},
      {"\"au lai\"*", {"1"}},
      {"\"good mor\"*", {"101"}},
      {"coff* -coffeeh*", {"1"}},
      // A word too long to be a term drops its clause.
      {"coffee " + long_word, {"1"}},
      {long_word, {}},  // nothing left to ask: nothing matches
      // Dates: a year, a month, a day (UTC), an instant, and ranges of them.
      {"time:2023", {"1", "2", "3"}},
      {"time:2023-07", {"1"}},
      {"time:2023-06-30", {"2"}},
      {"time:2023-07-01T00:00:00Z", {"1"}},
      {"time:[2023-06 TO 2023-07]", {"1", "2"}},
      {"time:{2022 TO 2024}", {"1", "2", "3"}},
      {"time:>=2024", {"4"}},
      // Accounts by handle as well as by the stored value.
      {"author:me", {"1", "2", "3", "4", "5"}},
      {"author:me@example.social", {"1", "2", "3", "4", "5"}},
      {"author:@Me@Example.social", {"1", "2", "3", "4", "5"}},
      {"author:\"https://example.social/users/me\"", {"1", "2", "3", "4", "5"}},
      {"author:andreruffert", {"101"}},
      {"author:nobody", {}},
      // Tags and mentions.
      {"#cat", {"1"}},
      {"tag:CAT", {"1"}},
      {"#travel", {"100"}},
      {"cat", {}},
      {"@timbalzer", {"1"}},
      {"@timbalzer@mastodon.social", {"1"}},
      {"@local@example.social", {"1"}},
      {"@someone", {"100"}},
      {"mention:someone -#travel", {}},
      // Retweets carry the boost flag.
      {"flags:boost", {"100"}},
      {"hello -flags:boost", {}},
      // One CJK character alone, wherever it stands in its run (the last one too); phrases
      // stay exact.
      {"歌", {"2"}},
      {"鼠", {"2"}},
      {"我", {"2"}},
      {"の", {"3"}},
      {"ナ", {"3"}},
      {"사", {"4"}},
      {"猫", {}},
      {"\"歌 好\"", {"2"}},
      {"\"歌好\"", {}},
      {"歌 松", {"2"}},
      // Fullwidth letters and halfwidth kana, as typed or as written.
      {"ｃｏｆｆｅｅ", {"1"}},
      {"ＣＡＦÉ", {"1"}},
      {"ｶﾀｶﾅ", {"3"}},
      // Dates typed alone are their period (UTC); quoted they are text.
      {"2023-07-01", {"1"}},
      {"2023-06", {"2"}},
      {"2023", {"1", "2", "3"}},
      {"2023-06-30..2023-07-01", {"1", "2"}},
      {"coffee 2023-07", {"1"}},
      {"coffee 2022", {}},
      {"\"2023-07-01\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(c.query), c.expected);
  }
}

// Only a query that asks for something impossible fails, and its message shows the place, what
// fits there and an example that works, and points to the help.
TEST_F(SearchSyntaxTest, ClearErrors) {
  const struct {
    const char* query;
    const char* message;
  } cases[] = {
      {"time:2023-13",
       "failed to parse query: \"time:2023-13\" is not a value the field \"time\" can take\n"
       "  time:2023-13\n"
       "  ^^^^^^^^^^^^\n"
       "expected a day, month or year (2023-07-01, 2023-07, 2023), or a range of them; for example: "
       "time:2023-07 or time:[2023-07-01 TO 2023-07-31]\n"
       "see the query syntax: korvane help search, or \"search help\" on the page"},
      {"coffee note:this",
       "failed to parse query: there is no field \"note\"\n"
       "  coffee note:this\n"
       "         ^^^^\n"
       "expected a field name (body, summary, author, tag, mention, site, liked, flags, source, privacy, time, "
       "item_type, source_type, attachment_count); for example: \"note:this\" to search the words as text\n"
       "see the query syntax: korvane help search, or \"search help\" on the page"},
      // Offsets are the typed text's, before shortcuts are rewritten.
      {"item_type:boost time:[2023 TO",
       "failed to parse query: the value after \"time:\" cannot be read\n"
       "  item_type:boost time:[2023 TO\n"
       "                  ^^^^^^^^^^^^^\n"
       "expected a day, month or year (2023-07-01, 2023-07, 2023), or a range of them; for example: "
       "time:2023-07 or time:[2023-07-01 TO 2023-07-31]\n"
       "see the query syntax: korvane help search, or \"search help\" on the page"},
      {"attachment_count:many",
       "failed to parse query: \"attachment_count:many\" is not a value the field \"attachment_count\" can take\n"
       "  attachment_count:many\n"
       "  ^^^^^^^^^^^^^^^^^^^^^\n"
       "expected a whole number, a comparison or a range; for example: attachment_count:>=1\n"
       "see the query syntax: korvane help search, or \"search help\" on the page"},
      // The caret counts characters, and control characters do not reach the message.
      {"松鼠 time:x\x1b",
       "failed to parse query: \"time:x \" is not a value the field \"time\" can take\n"
       "  松鼠 time:x \n"
       "     ^^^^^^^\n"
       "expected a day, month or year (2023-07-01, 2023-07, 2023), or a range of them; for example: "
       "time:2023-07 or time:[2023-07-01 TO 2023-07-31]\n"
       "see the query syntax: korvane help search, or \"search help\" on the page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(c.query), Ids{std::string("error: ") + c.message});
  }
}

// What people type, with apostrophes, stray quotes and brackets, lone operators and colons that
// follow no field: read as text, each finds its post.
TEST(SearchForgiving, TypedTextFindsItsPosts) {
  test::TempDir tmp;
  auto db = dbtest::open_db(tmp.path());
  dbtest::add_posts(db, {
      dbtest::note(1, "2023-07-01T10:00:00Z", "Don\u2019t panic, it's 10:30 o'clock"),
      dbtest::note(2, "2023-07-02T10:00:00Z", "re: coffee at O'Reilly's (a bookshop"),
      dbtest::note(3, "2023-07-03T10:00:00Z", "l'\u00e9t\u00e9 est l\u00e0, OR not"),
  });
  const struct {
    const char* query;
    Ids expected;
  } cases[] = {
      {"don't panic", {"1"}},
      {"don\u2019t", {"1"}},
      {"\"don't\"", {"1"}},
      {"it's", {"1"}},
      {"o'clock", {"1"}},
      {"10:30", {"1"}},
      {"O'Reilly", {"2"}},
      {"re: coffee", {"2"}},
      {"(a bookshop", {"2"}},
      {"bookshop)", {"2"}},
      {"\"coffee at", {"2"}},
      {"l'\u00e9t\u00e9", {"3"}},
      {"l\u2019ete", {"3"}},
      {"OR", {"3"}},
      {"not OR", {"3"}},
      {"coffee -", {"2"}},
      {"-panic", {"2", "3"}},
      {"x^", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = db.search(c.query, 0, 10);
    ASSERT_TRUE(found.ok()) << found.error().message();
    Ids got;
    for (const auto& post : found->posts) got.push_back(post.id);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected);
  }
}

// Word forms: a word finds its other forms through the stems of the post's language, the word as
// written ranks above its forms, and quotes keep it exact.
TEST(SearchWordForms, StemmedMatchesRankBelowExactOnes) {
  test::TempDir tmp;
  auto db = dbtest::open_db(tmp.path());
  json french = dbtest::as_note(5, "2023-07-05T10:00:00Z", "Les chevaux courent");
  french["object"]["contentMap"] = {{"fr", "Les chevaux courent"}};
  dbtest::add_posts(db, {
      dbtest::note(1, "2023-07-01T10:00:00Z", "went riding today, riding far"),
      dbtest::note(2, "2023-07-02T10:00:00Z", "she rides a bike"),
      dbtest::note(3, "2023-07-03T10:00:00Z", "a ride along the river"),
      dbtest::note(4, "2023-07-04T10:00:00Z", "bike ride. Rained a little"),
      dbtest::make_post(SourceType::activitystreams, french),
  });
  auto ranked = [&](std::string_view query) {
    auto found = db.search(query, 0, 10, SearchOrder::Relevance);
    EXPECT_TRUE(found.ok()) << found.error().message();
    Ids out;
    if (found.ok()) {
      for (const auto& post : found->posts) out.push_back(post.id);
    }
    return out;
  };
  auto sorted = [&](std::string_view query) {
    Ids out = ranked(query);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(sorted("ride"), (Ids{"1", "2", "3", "4"}));
  EXPECT_EQ(sorted("bike rain"), (Ids{"4"}));
  EXPECT_EQ(sorted("\"rides\""), (Ids{"2"}));
  EXPECT_EQ(sorted("cheval"), (Ids{"5"}));
  // The posts with the word as typed come first, whatever their length.
  const Ids rides = ranked("rides");
  ASSERT_EQ(rides.size(), 4u);
  EXPECT_EQ(rides[0], "2");
  const Ids riding = ranked("riding");
  ASSERT_EQ(riding.size(), 4u);
  EXPECT_EQ(riding[0], "1");
  const Ids ride = ranked("ride");
  EXPECT_EQ(Ids(ride.begin(), ride.begin() + 2) == (Ids{"3", "4"}) || Ids(ride.begin(), ride.begin() + 2) == (Ids{"4", "3"}), true)
      << ride[0] << " " << ride[1];
  // The forms found are marked too: "Rained" for "rain".
  auto marked = db.search("rain", 0, 10);
  ASSERT_TRUE(marked.ok());
  ASSERT_EQ(marked->highlights.size(), 1u);
  EXPECT_FALSE(marked->highlights[0].body.empty());
}

// Typos: near words from the index's own dictionary, and fuzzy words.
TEST(SearchTypos, DidYouMeanAndFuzzyWords) {
  test::TempDir tmp;
  auto db = dbtest::open_db(tmp.path());
  std::vector<IndexedPost> posts;
  for (int i = 1; i <= 12; ++i) posts.push_back(dbtest::note(i, "2023-07-01T10:00:00Z", "coffee and cake"));
  posts.push_back(dbtest::note(13, "2023-07-02T10:00:00Z", "cofee typo once, with tea"));
  dbtest::add_posts(db, std::move(posts));
  const struct {
    const char* query;
    const char* meant;
  } cases[] = {
      {"coffe", "coffee"},           // in no post
      {"cofee", "coffee"},           // in one post, the neighbour in twelve
      {"tea coffe", "tea coffee"},   // only the word barely found changes
      {"coffee", ""},                // found as typed
      {"cake", ""},
      {"tea", ""},                   // few posts, but no neighbour far more found
      {"body:coffe", ""},            // a field as written stays
      {"\"coffe\"", ""},             // quoted stays
      {"xyzzy", ""},                 // nothing near
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = db.search(c.query, 0, 10);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->did_you_mean, c.meant);
  }
  auto total = [&](std::string_view query) {
    auto found = db.search(query, 0, 100);
    EXPECT_TRUE(found.ok()) << found.error().message();
    return found.ok() ? found->total : 0;
  };
  EXPECT_EQ(total("coffe"), 0u);
  EXPECT_EQ(total("coffe~1"), 13u);
  EXPECT_EQ(total("cofe~1"), 1u);
  EXPECT_EQ(total("cofe~2"), 13u);
  EXPECT_EQ(total("cofe~"), 13u);
  EXPECT_EQ(total("coffe~1 tea"), 1u);
}

// A prefix that matches more words than the engine expands fails with a message that says so,
// quickly, instead of answering part of the question.
TEST(SearchPrefixCap, TooManyWordsGiveAClearError) {
  test::TempDir tmp;
  auto db = dbtest::open_db(tmp.path());
  std::string text;
  for (int i = 0; i <= 20'000; ++i) text += "pa" + std::to_string(i) + " ";
  dbtest::add_posts(db, {dbtest::note(1, "2023-01-01T00:00:00Z", text)});
  auto capped = db.search("pa*", 0, 10);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message(),
            "failed to query: The prefix 'pa*' matches more than 20000 words in the field 'body': give more letters");
  auto narrower = db.search("pa1999*", 0, 10);
  ASSERT_TRUE(narrower.ok()) << narrower.error().message();
  EXPECT_EQ(narrower->total, 1u);
}

// What people type, on the real archives, counted on the archives' own files by a separate
// reading (café and cafe: the same count, taken from the index since words inside links and
// markup split on more than letters): CJK words and single characters by substring, words
// with an apostrophe (either kind) as whole words without case, plain dates by the
// activities' UTC days and months (boosts included), hashtags and mentions from the activities' tags and the
// tweets' entities (the CSV rows' text), the account by its handle, the retweets.
TEST(SearchSyntaxRealArchives, TypedQueriesFindTheirPosts) {
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::uint64_t>>>> archives = {
      {"mastodon-hikurry.tar.gz", {{"好奇", 7}, {"三首歌", 1}, {"松鼠", 1}, {"猫", 33}, {"歌", 43}}},
      {"mastodon-dealingwith.zip",
       {{"don't", 82}, {"it's", 121}, {"I'm", 150}, {"can\u2019t", 36},
        {"2023-07-01", 3}, {"2023-07", 105}, {"2023-07-01..2023-07-31", 105},
        {"café", 7}, {"cafe", 7}, {"#cat", 5}, {"author:dealingwith", 1260},
        {"author:dealingwith@indieweb.social", 1260}, {"author:https\\://indieweb.social/users/dealingwith", 1260}}},
      {"twitter-dsajgiouawj.zip", {{"日本", 10}, {"flags:boost", 29}, {"の", 496}, {"私", 4}}},
      {"twitter-andreruffert.zip", {{"author:andreruffert", 1986}, {"#css", 8}, {"flags:boost", 643}, {"* -flags:boost", 1343}}},
      {"twitter-06b-csv.zip", {{"@timbalzer", 78}}},
  };
  for (const auto& [archive, checks] : archives) {
    SCOPED_TRACE(archive);
    test::TempDir tmp;
    auto db = dbtest::open_db(tmp.path());
    ASSERT_TRUE(input::file_import(db, fs::path(KOR_FIXTURES_DIR) / archive, nullptr).ok());
    for (const auto& [query, want] : checks) {
      auto found = db.search(query, 0, 1);
      ASSERT_TRUE(found.ok()) << query << ": " << found.error().message();
      EXPECT_EQ(found->total, want) << query;
    }
  }
}

}  // namespace
}  // namespace korvane::db

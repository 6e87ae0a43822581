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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(c.query), c.expected);
  }
}

TEST_F(SearchSyntaxTest, ClearErrors) {
  const struct {
    const char* query;
    const char* message;
  } cases[] = {
      {"time:2023-13", "failed to parse query: The date field has an invalid format"},
      {"time:yesterday", "failed to parse query: The date field has an invalid format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(c.query), Ids{std::string("error: ") + c.message});
  }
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
// markup split on more than letters): CJK words by substring, hashtags and mentions from the activities' tags and the
// tweets' entities (the CSV rows' text), the account by its handle, the retweets.
TEST(SearchSyntaxRealArchives, TypedQueriesFindTheirPosts) {
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::uint64_t>>>> archives = {
      {"mastodon-hikurry.tar.gz", {{"好奇", 7}, {"三首歌", 1}, {"松鼠", 1}}},
      {"mastodon-dealingwith.zip",
       {{"café", 7}, {"cafe", 7}, {"#cat", 5}, {"author:dealingwith", 1260},
        {"author:dealingwith@indieweb.social", 1260}, {"author:https\\://indieweb.social/users/dealingwith", 1260}}},
      {"twitter-dsajgiouawj.zip", {{"日本", 10}, {"flags:boost", 29}}},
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

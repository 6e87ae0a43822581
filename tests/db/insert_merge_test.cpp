// Which copy of one post an import keeps: the decision table, and the inserter acting on it.
#include "db/insert_merge.h"

#include <gtest/gtest.h>

#include "db_test_util.h"

namespace korvane::db {
namespace {

using dbtest::json;

// The source is one JSON string holding the raw CSV line, not an object. Five commas follow the
// id, leaving the second to fifth columns empty; the time is the sixth, the text the eighth and
// the links the ninth. Nothing is quoted, so a comma in the text would shift the links.
IndexedPost csv_row(const std::string& id, const std::string& text, const std::string& urls = "") {
  return dbtest::make_post(SourceType::twitter,
                           json(id + ",,,,,2022-01-03 08:00:00 +0000,web," + text + "," + urls));
}

// Carries the same time as csv_row, so with an equal id the two differ only in how much they know
// about the tweet. Each optional argument adds one respect in which a copy can be richer.
IndexedPost full_tweet(const std::string& id, const std::string& text, const std::vector<std::string>& photos = {},
                       const std::string& screen_name = "me", const std::vector<std::string>& urls = {},
                       const std::string& reply_to = "") {
  json t = dbtest::tweet(id, "Mon Jan 03 08:00:00 +0000 2022", text, photos, screen_name);
  for (const auto& url : urls) t["entities"]["urls"].push_back({{"url", "https://t.co/x"}, {"expanded_url", url}});
  // Without a reply the field is left out altogether instead of being set to an empty string.
  if (!reply_to.empty()) t["in_reply_to_status_id_str"] = reply_to;
  return dbtest::make_post(SourceType::twitter, t);
}

// The note number is fixed at 7, so any two results are copies of one post. The edit time goes on
// the inner object, not on the activity around it, and is absent for an unedited original.
IndexedPost toot(const std::string& content, const std::string& updated = "",
                 const std::vector<std::string>& media = {}) {
  json activity = dbtest::as_note(7, "2023-05-01T10:00:00Z", content, media);
  if (!updated.empty()) activity["object"]["updated"] = updated;
  return dbtest::make_post(SourceType::activitystreams, activity);
}

TEST(IncomingIsBetter, DecisionTable) {
  struct Case {
    const char* what;
    IndexedPost stored;
    IndexedPost incoming;
    bool replace;
  };
  // Among tweets the incoming copy must be richer in some respect and poorer in none. With a photo
  // on one side and a link on the other the stored copy stays; otherwise two archives imported in
  // turn would keep replacing each other. For toots the edit time decides first, and media count
  // only when the edit times are equal.
  const Case cases[] = {
      {"the full archive's tweet over its CSV row", csv_row("5", "hi"), full_tweet("5", "hi"), true},
      {"a CSV row never over the full tweet", full_tweet("5", "hi"), csv_row("5", "hi"), false},
      {"a CSV row with more links still not over the full tweet", full_tweet("5", "hi"),
       csv_row("5", "hi", "https://a.example/x"), false},
      {"the same copy again", full_tweet("5", "hi"), full_tweet("5", "hi"), false},
      {"a known author over the default one", full_tweet("5", "hi", {}, ""), full_tweet("5", "hi", {}, "me"), true},
      {"media over none", full_tweet("5", "hi"), full_tweet("5", "hi", {"http://pbs.twimg.com/media/A.jpg"}), true},
      {"no media never over media", full_tweet("5", "hi", {"http://pbs.twimg.com/media/A.jpg"}), full_tweet("5", "hi"),
       false},
      {"a reply link over none", full_tweet("5", "hi"), full_tweet("5", "hi", {}, "me", {}, "4"), true},
      {"expanded links over none", full_tweet("5", "hi"), full_tweet("5", "hi", {}, "me", {"https://a.example/x"}), true},
      {"richer in one respect, poorer in another: kept",
       full_tweet("5", "hi", {"http://pbs.twimg.com/media/A.jpg"}),
       full_tweet("5", "hi", {}, "me", {"https://a.example/x"}), false},
      {"a Mastodon edit over the original", toot("first"), toot("second", "2023-05-02T09:00:00Z"), true},
      {"the original never over its edit", toot("second", "2023-05-02T09:00:00Z"), toot("first"), false},
      {"a newer edit wins even with fewer media", toot("first", "2023-05-02T09:00:00Z", {"/m/a.png"}),
       toot("second", "2023-05-03T09:00:00Z"), true},
      {"an older edit loses even with more media", toot("second", "2023-05-03T09:00:00Z"),
       toot("first", "2023-05-02T09:00:00Z", {"/m/a.png"}), false},
      {"the same edit with media added", toot("first", "2023-05-02T09:00:00Z"),
       toot("first", "2023-05-02T09:00:00Z", {"/m/a.png"}), true},
  };
  // EXPECT lets the remaining rows run after a wrong one, and the description tells which row it
  // was.
  for (const auto& c : cases) EXPECT_EQ(incoming_is_better(c.stored, c.incoming), c.replace) << c.what;
}

TEST(TweetKeys, FindsNamedAuthorsTweetsById) {
  const std::string base = "https://twitter.com";
  TweetKeys keys;
  keys.add(base + "/@06b/statuses/123");
  keys.add(base + "/@other/statuses/456");
  keys.add(base + "/@Twitter/statuses/789");  // the default name: findable by key already
  // Ends in the same number as the first key but belongs to another site, so it must not displace
  // that entry.
  keys.add("https://mastodon.example/@06b/123");
  // An id has to be digits throughout. The lookup of "12" below must match neither this key nor
  // the start of 123.
  keys.add(base + "/@06b/statuses/12a");
  EXPECT_EQ(keys.find("123"), base + "/@06b/statuses/123");
  EXPECT_EQ(keys.find("456"), base + "/@other/statuses/456");
  EXPECT_EQ(keys.find("789"), std::nullopt);
  EXPECT_EQ(keys.find("12"), std::nullopt);
  EXPECT_EQ(keys.find("x"), std::nullopt);
}

class MergeInsertTest : public testing::Test {
 protected:
  void SetUp() override { db_.emplace(dbtest::open_db(tmp_.path() / "db")); }

  // Hands the posts to one inserter as an import does, and returns what became of each.
  std::vector<InsertOutcome> import(std::vector<IndexedPost> posts) {
    // Each call has an inserter of its own and commits it, so a later call in the same test meets
    // the earlier posts as stored ones.
    auto inserter = db_->inserter();
    EXPECT_TRUE(inserter.ok());
    std::vector<InsertOutcome> outcomes;
    for (auto& post : posts) {
      auto outcome = inserter->add_or_merge(std::move(post));
      EXPECT_TRUE(outcome.ok()) << outcome.error().full();
      // A failed post still adds an entry, which keeps the outcomes in step with the posts; the
      // failure itself is already recorded above.
      outcomes.push_back(outcome.ok() ? *outcome : InsertOutcome::unchanged);
    }
    // The refill has to come before the commit and is needed only after a replacement. The tests
    // then check that the words of the replaced copy are no longer found.
    if (inserter->replaced_any()) {
      EXPECT_TRUE(inserter->refill_index().ok());
    }
    EXPECT_TRUE(inserter->commit().ok());
    return outcomes;
  }

  // An empty query matches every post, and the limit of 100 is far above what these tests store,
  // so the result is the full list of addresses in search order.
  std::vector<std::string> urls(const std::string& query) {
    auto found = db_->search(query, 0, 100, SearchOrder::Newest, ItemKind::all);
    EXPECT_TRUE(found.ok());
    return found.ok() ? dbtest::urls_of(*found) : std::vector<std::string>{};
  }

  test::TempDir tmp_;
  std::optional<Database> db_;
};

TEST_F(MergeInsertTest, RowThenFullTweetIsReplacedUnderTheAuthorsAddress) {
  using O = InsertOutcome;
  EXPECT_EQ(import({csv_row("5", "hello row"), csv_row("6", "other row")}), (std::vector{O::added, O::added}));
  EXPECT_EQ(import({full_tweet("5", "hello full", {"http://pbs.twimg.com/media/A.jpg"}, "06b")}),
            (std::vector{O::updated}));
  // One copy, the full one, under its author's address; the row's address is gone.
  EXPECT_EQ(urls(""), (std::vector<std::string>{"https://twitter.com/@06b/statuses/5",
                                                "https://twitter.com/@Twitter/statuses/6"}));
  // The one hit is tweet 6, "other row"; the text "hello row" left the index together with the
  // copy it belonged to.
  EXPECT_EQ(urls("row").size(), 1u);
  EXPECT_EQ(urls("hello"), (std::vector<std::string>{"https://twitter.com/@06b/statuses/5"}));
  // Looks in the store itself, so the old record must be gone as well as its index entry.
  EXPECT_FALSE(db_->get_post_by_url("https://twitter.com/@Twitter/statuses/5").ok());

  // The row again, as a later import of the CSV archive: found by its id, kept out.
  EXPECT_EQ(import({csv_row("5", "hello row"), csv_row("6", "other row")}), (std::vector{O::unchanged, O::unchanged}));
  EXPECT_EQ(urls("").size(), 2u);
}

TEST_F(MergeInsertTest, MastodonEditReplacesTheStoredTextAndAnOlderCopyDoesNot) {
  using O = InsertOutcome;
  EXPECT_EQ(import({toot("typo here")}), (std::vector{O::added}));
  EXPECT_EQ(import({toot("fixed text", "2023-05-02T09:00:00Z")}), (std::vector{O::updated}));
  // This copy has no edit time, so it loses to the stored edit although it arrives later.
  EXPECT_EQ(import({toot("typo here")}), (std::vector{O::unchanged}));
  EXPECT_EQ(urls("fixed").size(), 1u);
  // Replacing the record alone would not be enough: the old word must stop matching too.
  EXPECT_TRUE(urls("typo").empty());
  EXPECT_EQ(urls("").size(), 1u);
}

}  // namespace
}  // namespace korvane::db

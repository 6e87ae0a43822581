// Search: query rewriting, the four orders, paging, shortcuts and posts missing from the store.
#include "db/search.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "db/time_encoding.h"
#include "db_test_util.h"

namespace korvane::db {
namespace {

using dbtest::LogCapture;
using dbtest::note;

// The rewrite works on the raw text before any parsing. Shortcut names turn into the numbers the
// fields hold, and web addresses are put in quotes so that their colon is not taken for a field
// separator.
TEST(RewriteQuery, ShortcutsAndWebAddresses) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"cat", "cat"},
      {"source_type:mastodon", "source_type:1633907817"},
      {"source_type:activitystreams item_type:boost", "source_type:1633907817 item_type:1"},
      {"source_type:twitter OR source_type:twitter", "source_type:1953982836 OR source_type:1953982836"},
      {"item_type:post", "item_type:0"},
      {"source_type:twitterx", "source_type:1953982836x"},
      {"xsource_type:twitter", "xsource_type:1953982836"},  // plain substring replacement
      {"SOURCE_TYPE:TWITTER", "SOURCE_TYPE:TWITTER"},
      {"https://example.social/@me/1", "\"https://example.social/@me/1\""},
      {"see (https://a.b/c) now", "see (\"https://a.b/c)\" now"},
      {"url:https://a.b/c body:x", "url:\"https://a.b/c\" body:x"},
      {"a ftp://x and s3://y", "a \"ftp://x\" and \"s3://y\""},
      {"HTTPS://example.social/x", "\"HTTPS://example.social/x\""},  // any case: typed addresses
      {"url:\"https://a.b/c\" x", "url:\"https://a.b/c\" x"},  // already a phrase
      {"\"https://a.b/c", "\"\"https://a.b/c\""},              // an open quote alone is not a phrase
      {"https://a.b/c\"", "\"https://a.b/c\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rewrite_query(c.in), c.out);
  }
}

// The arguments are the encoded time, the attachment count, then the by-attachments and ascending
// flags. A descending order uses the value itself as the score. An ascending one subtracts it from
// a ceiling, so the smallest value gets the highest score: with 3 attachments, 9999 - 3 = 9996.
TEST(RankScore, FourOrdersAsTabled) {
  EXPECT_EQ(rank_score(20231225143005123, 3, false, false), 20231225143005123u);
  EXPECT_EQ(rank_score(20231225143005123, 3, false, true), 99990000000000000u - 20231225143005123u);
  // A time one above the ceiling must give 0. The score is unsigned, so a plain subtraction would
  // wrap round to a huge number and put the post first instead of last. The count of 10'000 below
  // checks the same limit for attachments.
  EXPECT_EQ(rank_score(99990000000000001u, 3, false, true), 0u);
  EXPECT_EQ(rank_score(0, 3, true, false), 3u);
  EXPECT_EQ(rank_score(0, 3, true, true), 9996u);
  EXPECT_EQ(rank_score(0, 10'000, true, true), 0u);
}

// Fixture shared by the search tests. GoogleTest builds a new object for each test, so no posts
// carry over from one test to the next.
class SearchTest : public testing::Test {
 protected:
  void SetUp() override { db_.emplace(dbtest::open_db(tmp_.path())); }
  Database& db() { return *db_; }
  // A failed search is recorded as a test failure and an empty result is returned, so the caller
  // carries on and its own checks report what is missing. Tests that expect an error call
  // db().search directly.
  SearchResult search(std::string_view q, std::uint64_t offset = 0, std::uint64_t limit = 100,
                      bool by_attachments = false, bool ascending = false) {
    auto result = db().search(q, offset, limit, by_attachments, ascending);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().full());
    return result.ok() ? std::move(result).value() : SearchResult{};
  }

  // Members are destroyed in reverse order, so the database goes before the directory object whose
  // path it was opened on. Keep tmp_ declared first.
  test::TempDir tmp_;
  std::optional<Database> db_;
};

// Has to give the same address that dbtest::note builds for the same number, since the tests
// compare hits by url.
std::string as_url(int n) { return "https://example.social/@me/" + std::to_string(n); }

TEST_F(SearchTest, EmptyQueryGivesEverythingNewestFirstAndTheOtherOrders) {
  // Dates and attachment counts are chosen so that the four orders all differ from each other and
  // from the insertion order 1, 2, 3. An order that was ignored would therefore show. The counts
  // are 1, 0 and 2, which gives 3, 1, 2 descending and 2, 1, 3 ascending.
  dbtest::add_posts(db(), {
      note(1, "2021-05-01T10:00:00Z", "one", {"/media_attachments/a.png"}),
      note(2, "2023-05-01T10:00:00Z", "two"),
      note(3, "2022-05-01T10:00:00Z", "three", {"/m/b.png", "/m/c.png"}),
  });
  auto newest = search("");
  EXPECT_EQ(newest.total, 3u);
  EXPECT_EQ(dbtest::urls_of(newest), (std::vector<std::string>{as_url(2), as_url(3), as_url(1)}));
  EXPECT_EQ(dbtest::urls_of(search("", 0, 100, false, true)),
            (std::vector<std::string>{as_url(1), as_url(3), as_url(2)}));
  EXPECT_EQ(dbtest::urls_of(search("", 0, 100, true, false)),
            (std::vector<std::string>{as_url(3), as_url(1), as_url(2)}));
  EXPECT_EQ(dbtest::urls_of(search("", 0, 100, true, true)),
            (std::vector<std::string>{as_url(2), as_url(1), as_url(3)}));

  // Hits are rebuilt from the stored record into the web representation.
  const auto& post = newest.posts.at(0);
  EXPECT_EQ(post.source_type, SourceType::activitystreams);
  EXPECT_EQ(rfc3339_utc(post.time), "2023-05-01T10:00:00+00:00");
  EXPECT_EQ(post.source["object"]["url"].string(), as_url(2));
}

// Ascending is not the reverse of descending when times are equal: ties fall back to index order
// both ways, so 1, 2, 3 is expected twice.
TEST_F(SearchTest, EqualTimesKeepIndexOrderInBothTimeOrders) {
  dbtest::add_posts(db(), {
      note(1, "2022-01-01T00:00:00Z", "same"),
      note(2, "2022-01-01T00:00:00Z", "same"),
      note(3, "2022-01-01T00:00:00Z", "same"),
  });
  const std::vector<std::string> index_order{as_url(1), as_url(2), as_url(3)};
  EXPECT_EQ(dbtest::urls_of(search("same")), index_order);
  EXPECT_EQ(dbtest::urls_of(search("same", 0, 100, false, true)), index_order);
}

TEST_F(SearchTest, PagingGivesRanksAndTheTotal) {
  std::vector<IndexedPost> posts;
  for (int i = 1; i <= 35; ++i) {
    // The modulo keeps the day between 1 and 28 and makes posts 1 to 7 share their times with
    // posts 29 to 35. Newest first, ranks 0 to 19 are the single days 28 to 9, and ranks 20 to 29
    // are five tied pairs. The page checked below thus depends on ties being broken the same way
    // for every offset and limit.
    posts.push_back(note(i, fmt::format("2020-01-{:02}T12:00:00Z", i % 28 + 1) , "paged"));
  }
  dbtest::add_posts(db(), std::move(posts));
  auto all = search("paged", 0, 100);
  // Must be an ASSERT, because the loop below indexes up to all.posts[29].
  ASSERT_EQ(all.posts.size(), 35u);
  auto page = search("paged", 20, 10);
  EXPECT_EQ(page.total, 35u);
  ASSERT_EQ(page.posts.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(page.posts[i], all.posts[20 + i]) << i;
  // Only ranks 30 to 34 are left, so a page of 10 comes back with 5. An offset past the end, as in
  // the next check, gives an empty page and not an error.
  auto tail = search("paged", 30, 10);
  EXPECT_EQ(tail.posts.size(), 5u);
  EXPECT_TRUE(search("paged", 40, 10).posts.empty());
}

TEST_F(SearchTest, ShortcutsWebAddressesAndFields) {
  dbtest::add_posts(db(), {
      note(1, "2022-01-01T00:00:00Z", "hello world"),
      dbtest::make_post(SourceType::activitystreams, dbtest::as_boost(2, "2022-01-02T00:00:00Z")),
      dbtest::make_post(SourceType::twitter,
                        dbtest::tweet("100", "Thu Nov 03 08:50:26 +0000 2022", "hello from twitter")),
  });
  // Both the note and the boost count here. Mastodon and activitystreams are two names for one
  // stored number, so the next query finds the same two posts.
  EXPECT_EQ(search("source_type:mastodon").total, 2u);
  EXPECT_EQ(search("source_type:activitystreams").total, 2u);
  EXPECT_EQ(search("source_type:twitter").total, 1u);
  EXPECT_EQ(search("item_type:boost").total, 1u);
  EXPECT_EQ(search("item_type:post").total, 2u);
  EXPECT_EQ(search("hello").total, 2u);
  // Words side by side must all be present: the tweet has "hello" but not "world", so only the
  // note is left.
  EXPECT_EQ(search("hello world").total, 1u);
  EXPECT_EQ(search("hello -twitter").total, 1u);

  // A bare address matches exactly that post through its url field.
  auto by_url = search(as_url(1));
  EXPECT_EQ(dbtest::urls_of(by_url), std::vector<std::string>{as_url(1)});
  EXPECT_EQ(search("url:" + as_url(1)).total, 1u);

  struct Failing {
    const char* query;
    const char* message_start;
  };
  // The first message quotes "source_type:twitterx" as it was typed, although the rewrite turns it
  // into "source_type:1953982836x" before parsing. Errors have to speak of the user's text, not of
  // the rewritten one.
  const Failing failing[] = {
      {"source_type:twitterx",
       "failed to parse query: \"source_type:twitterx\" is not a value the field \"source_type\" can take"},
      {"nosuchfield:x", "failed to parse query: there is no field \"nosuchfield\"\n  nosuchfield:x\n  ^^^^^^^^^^^"},
      {"time:[2022 TO", "failed to parse query: the value after \"time:\" cannot be read"},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(f.query);
    auto result = db().search(f.query, 0, 10);
    ASSERT_FALSE(result.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message may change freely.
    EXPECT_EQ(result.error().message().rfind(f.message_start, 0), 0u) << result.error().message();
  }
  // Typed text that the grammar would refuse reads as text: an address in capitals, a bracket
  // left open.
  EXPECT_EQ(search("HTTPS://example.social/@me/1").total, 0u);
  EXPECT_EQ(search("(hello world").total, 1u);
}

TEST_F(SearchTest, PostMissingFromStoreIsCountedButSkipped) {
  dbtest::add_posts(db(), {note(1, "2022-01-01T00:00:00Z", "kept"),
                           note(2, "2022-01-02T00:00:00Z", "kept")});
  // Removes the record straight from the keyspace, whose key is the post's url. The index is not
  // told, so it still lists the post and the two disagree.
  auto posts = posts_keyspace(db().impl().tables);
  ASSERT_TRUE(posts.ok());
  ASSERT_TRUE(posts->remove(as_url(2)).ok());

  // Has to exist before the search, or the messages logged during it would not be captured.
  LogCapture log;
  auto result = search("kept");
  // The total comes from the index and still counts the lost post. The hits hold only what could
  // be loaded, and unreadable accounts for the difference: 2 = 1 + 1.
  EXPECT_EQ(result.total, 2u);
  EXPECT_EQ(result.unreadable, 1u);
  EXPECT_EQ(dbtest::urls_of(result), std::vector<std::string>{as_url(1)});
  EXPECT_TRUE(log.contains("error retrieving post " + as_url(2) + " from storage: failed to retrieve post " +
                           as_url(2) + " (present in index)"));
  EXPECT_TRUE(log.contains("no post found by id in varnel"));
}

TEST_F(SearchTest, GetPostByUrlAndAttachment) {
  dbtest::add_posts(db(), {note(1, "2022-01-01T00:00:00Z", "x")});
  auto stored = db().get_post_by_url(as_url(1));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->source_type, SourceType::activitystreams);
  auto missing = db().get_post_by_url("https://nowhere/1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no post found by id in varnel");

  {
    // The inner scope ends the inserter before the attachment is read back, and the commit comes
    // before that.
    auto inserter = db().inserter();
    ASSERT_TRUE(inserter.ok());
    ASSERT_TRUE(inserter->add_attachment(SourceType::twitter, "tweet_media/1-a.jpg", "jpeg bytes").ok());
    ASSERT_TRUE(inserter->commit().ok());
  }
  auto data = db().get_attachment("twitter", "tweet_media/1-a.jpg");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, "jpeg bytes");
  // The name is used verbatim: another source type name is simply another key.
  auto other = db().get_attachment("mastodon", "tweet_media/1-a.jpg");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message().rfind("couldnt open attachment tweet_media/1-a.jpg: ", 0), 0u);
}

}  // namespace
}  // namespace korvane::db

namespace korvane::db {
namespace {

// Reuses the database set-up of SearchTest but calls the overload that takes a SearchOrder, which
// is how relevance is asked for.
class RelevanceSearchTest : public SearchTest {
 protected:
  SearchResult ranked(std::string_view q, std::uint64_t offset = 0, std::uint64_t limit = 100) {
    auto result = db().search(q, offset, limit, SearchOrder::Relevance);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().full());
    return result.ok() ? std::move(result).value() : SearchResult{};
  }
};

TEST_F(RelevanceSearchTest, BoostsChangeTheOrderAndEmptyQueriesComeNewestFirst) {
  dbtest::add_posts(db(), {
      note(1, "2022-01-01T00:00:00Z", "tea and biscuits"),
      note(2, "2021-01-01T00:00:00Z", "coffee and biscuits"),
      note(3, "2023-01-01T00:00:00Z", "tea tea tea"),
      note(4, "2020-01-01T00:00:00Z", "nothing here"),
  });
  // More of a word in a shorter body ranks higher, whatever the dates.
  EXPECT_EQ(dbtest::urls_of(ranked("tea")), (std::vector<std::string>{as_url(3), as_url(1)}));
  // The rarer word weighs more: one "coffee" outranks three "tea"; a boost turns that round.
  EXPECT_EQ(dbtest::urls_of(ranked("tea OR coffee")), (std::vector<std::string>{as_url(2), as_url(3), as_url(1)}));
  // The boost applies to the word, not to one post: note 1, with a single "tea", also passes the
  // coffee post.
  EXPECT_EQ(dbtest::urls_of(ranked("tea^4 OR coffee")), (std::vector<std::string>{as_url(3), as_url(1), as_url(2)}));
  // A small boost lowers a word's weight but does not make it optional. Only note 1 has both
  // words, so one hit remains.
  EXPECT_EQ(dbtest::urls_of(ranked("biscuits tea^0.1")).size(), 1u);

  auto all = ranked("");
  EXPECT_EQ(all.total, 4u);
  EXPECT_EQ(dbtest::urls_of(all), dbtest::urls_of(search("")));
  EXPECT_EQ(dbtest::urls_of(all).front(), as_url(3));
}

TEST_F(RelevanceSearchTest, PagesContinueEachOtherWithoutDuplicatesOrGaps) {
  std::vector<IndexedPost> posts;
  // Five bodies over 57 posts leave groups of 11 or 12 with identical text, so relevance alone
  // cannot order them. Pages of 25, 25 and 7 cut through the list, and ties must fall the same way
  // in each separate search.
  const char* bodies[] = {"paged", "paged paged", "paged other words here", "paged paged paged", "paged and more"};
  for (int i = 1; i <= 57; ++i) {
    posts.push_back(note(i, fmt::format("2020-01-{:02}T12:00:00Z", i % 28 + 1), bodies[i % 5]));
  }
  dbtest::add_posts(db(), std::move(posts));
  auto all = ranked("paged", 0, 100);
  ASSERT_EQ(all.posts.size(), 57u);
  std::vector<std::string> paged;
  for (std::uint64_t offset = 0; offset < 57; offset += 25) {
    auto page = ranked("paged", offset, 25);
    EXPECT_EQ(page.total, 57u);
    for (const auto& url : dbtest::urls_of(page)) paged.push_back(url);
  }
  EXPECT_EQ(paged, dbtest::urls_of(all));
  // The comparison above would still pass if the full list itself held a duplicate. Counting
  // distinct urls rules that out.
  EXPECT_EQ(std::set<std::string>(paged.begin(), paged.end()).size(), 57u);
}

TEST_F(RelevanceSearchTest, HitsCarryHighlightsInEveryOrder) {
  auto source = dbtest::as_note(1, "2022-01-01T00:00:00Z", "a quiet morning", {"/m/a.png"});
  // The description is set in the source before make_post extracts it, so the word "coffee"
  // reaches this post only through its attachment.
  source["object"]["attachment"][0]["name"] = "a cup of coffee on a table";
  dbtest::add_posts(db(), {dbtest::make_post(SourceType::activitystreams, source),
                           note(2, "2022-01-02T00:00:00Z", "coffee time")});
  for (auto order : {SearchOrder::Relevance, SearchOrder::Newest}) {
    auto found = db().search("coffee", 0, 10, order);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->posts.size(), 2u);
    // Highlights run parallel to posts: entry i belongs to post i. The loop tells the posts apart
    // by url because the two orders need not agree on who comes first.
    ASSERT_EQ(found->highlights.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& h = found->highlights[i];
      if (found->posts[i].url == as_url(1)) {
        EXPECT_TRUE(h.body.empty());
        ASSERT_EQ(h.attachments.size(), 1u);
        // Spans are start and end offsets with the end excluded. In "a cup of coffee on a table"
        // the word takes positions 9 to 14, hence {9, 15}.
        EXPECT_EQ(h.attachments[0].spans, (std::vector<Span>{{9, 15}}));
      } else {
        EXPECT_EQ(h.body, (std::vector<Span>{{0, 6}}));
        EXPECT_TRUE(h.attachments.empty());
      }
    }
  }
  auto none = db().search("", 0, 10, SearchOrder::Relevance);
  ASSERT_TRUE(none.ok());
  for (const auto& h : none->highlights) EXPECT_TRUE(h.empty());
}

}  // namespace
}  // namespace korvane::db

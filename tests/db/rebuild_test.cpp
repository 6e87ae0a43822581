// Index rebuild: from open (lost index) and on request; a record the extractor rejects.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db_test_util.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;
using dbtest::LogCapture;
using dbtest::note;

std::vector<IndexedPost> three_posts() {
  return {note(1, "2022-01-01T00:00:00Z", "apple"), note(2, "2022-01-02T00:00:00Z", "banana"),
          dbtest::make_post(SourceType::twitter,
                            dbtest::tweet("5", "Mon Jan 03 08:00:00 +0000 2022", "cherry"))};
}

TEST(Rebuild, LostIndexIsRebuiltOnOpen) {
  test::TempDir tmp;
  {
    auto db = dbtest::open_db(tmp.path());
    dbtest::add_posts(db, three_posts());
  }
  fs::remove_all(tmp.path() / "index");
  LogCapture log;
  auto db = dbtest::open_db(tmp.path());
  EXPECT_TRUE(log.contains("failed to open index ("));
  EXPECT_TRUE(log.contains("rebuilding index..."));
  EXPECT_TRUE(log.contains("reindexed 3 posts"));
  EXPECT_EQ(dbtest::read_file(tmp.path() / "korvane.json"),
            fmt::format(R"({{"db_version":1,"index_version":{}}})", kIndexVersion));
  for (const char* word : {"apple", "banana", "cherry"}) {
    EXPECT_EQ(db.search(word, 0, 10)->total, 1u) << word;
  }
}

TEST(Rebuild, TwiceGivesTheSameDocuments) {
  test::TempDir tmp;
  auto db = dbtest::open_db(tmp.path());
  dbtest::add_posts(db, three_posts());
  auto before = db.search("", 0, 10);
  ASSERT_TRUE(before.ok());
  for (int round = 0; round < 2; ++round) {
    LogCapture log;
    ASSERT_TRUE(rebuild_index(db).ok());
    EXPECT_TRUE(log.contains("reindexed 3 posts"));
    auto after = db.search("", 0, 10);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->total, 3u);
    EXPECT_EQ(after->posts, before->posts);
  }
  auto counts = db.query_counts("");
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->size(), 3u);
}

TEST(Rebuild, RejectedRecordFailsAndLeavesAnEmptyIndex) {
  test::TempDir tmp;
  auto db = dbtest::open_db(tmp.path());
  dbtest::add_posts(db, three_posts());
  auto posts = posts_keyspace(db.impl().tables);
  ASSERT_TRUE(posts.ok());
  // A record whose source the ActivityStreams extractor no longer accepts.
  StoredPost bad{SourceType::activitystreams,
                 json_to_bson(dbtest::json{{"type", "Like"}, {"id", "https://x/1"}})};
  ASSERT_TRUE(posts->insert("https://example.social/@me/0", bad.encode()).ok());

  auto rebuilt = db.rebuild_index();
  ASSERT_FALSE(rebuilt.ok());
  EXPECT_EQ(rebuilt.error().message(), "indexing storedpost");

  auto all = db.search("", 0, 10);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->total, 0u);
  EXPECT_TRUE(all->posts.empty());
  EXPECT_TRUE(db.query_counts("")->empty());
  // The store is untouched.
  EXPECT_TRUE(db.get_post_by_url("https://example.social/@me/1").ok());
  EXPECT_TRUE(db.get_post_by_url("https://example.social/@me/0").ok());
}

TEST(Rebuild, UndecodableRecordFails) {
  test::TempDir tmp;
  auto db = dbtest::open_db(tmp.path());
  auto posts = posts_keyspace(db.impl().tables);
  ASSERT_TRUE(posts.ok());
  ASSERT_TRUE(posts->insert("https://example.social/@me/9", "not bson").ok());
  auto rebuilt = db.rebuild_index();
  ASSERT_FALSE(rebuilt.ok());
  EXPECT_NE(rebuilt.error().message().find("stored post"), std::string::npos)
      << rebuilt.error().message();
}

}  // namespace
}  // namespace korvane::db

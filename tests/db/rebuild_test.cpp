// Index rebuild: from open (lost index) and on request; a record the extractor rejects.
#include <gtest/gtest.h>

#include "db_test_util.h"
#include "input/import.h"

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
  EXPECT_EQ(dbtest::read_file(tmp.path() / "korvane.json"), R"({"db_version":1,"index_version":2})");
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

// A database written before the text analysis changed: its index is rebuilt from the stored
// posts on open, with progress and a reason in the log, and finds what the new analysis finds.
TEST(Rebuild, IndexOfThePreviousVersionIsRebuiltOnOpen) {
  test::TempDir tmp;
  const fs::path testdata = fs::path(KOR_TESTDATA_DIR) / "db-index-v1";
  fs::copy(testdata / "db", tmp.path(), fs::copy_options::recursive);
  ASSERT_EQ(dbtest::read_file(tmp.path() / "korvane.json"), R"({"db_version":1,"index_version":1})");

  LogCapture log;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto opened = Database::open(tmp.path(), [&](std::uint64_t done, std::uint64_t total) {
    progress.emplace_back(done, total);
  });
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Database db = std::move(opened).value();
  EXPECT_TRUE(log.contains("index outdated (present v1, expected v2): its text analysis or fields changed"));
  EXPECT_TRUE(log.contains("reindexed 5 posts"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 5}));
  EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>{5, 5}));
  EXPECT_EQ(dbtest::read_file(tmp.path() / "korvane.json"), R"({"db_version":1,"index_version":2})");

  const std::pair<const char*, std::uint64_t> counts[] = {
      {"", 5},          {"cafe", 1},          {"creme", 1},         {"好奇", 1},
      {"#coffee", 1},   {"author:me", 3},     {"flags:boost", 1},   {"#books", 1},
      {"@friend", 1},   {"日本", 1},           {"time:2022", 3},     {"plain", 1},
  };
  for (const auto& [query, want] : counts) {
    auto found = db.search(query, 0, 10);
    ASSERT_TRUE(found.ok()) << query << ": " << found.error().message();
    EXPECT_EQ(found->total, want) << query;
    EXPECT_EQ(found->posts.size(), want) << query;  // every hit is still in the store
  }

  // A second open finds the index current.
  { Database closed = std::move(db); }
  LogCapture again;
  auto reopened = Database::open(tmp.path());
  ASSERT_TRUE(reopened.ok());
  EXPECT_FALSE(again.contains("rebuilding"));

  // The Twitter archive imported then, imported again now that its account name is read,
  // finds its posts under their earlier addresses: nothing is stored twice.
  std::string summary;
  ASSERT_TRUE(input::file_import(reopened.value(), testdata / "twitter-old.zip", nullptr, &summary).ok());
  EXPECT_NE(summary.find("2 items read, 0 imported, 2 skipped as duplicates"), std::string::npos) << summary;
  EXPECT_EQ(reopened.value().search("", 0, 10)->total, 5u);
}

}  // namespace
}  // namespace korvane::db

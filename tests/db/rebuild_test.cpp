// Index rebuild: from open (lost index) and on request; a record the extractor rejects.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <fmt/format.h>

#include "db_test_util.h"
#include "support/deep_nesting.h"
#include "input/import.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;
using dbtest::LogCapture;
using dbtest::note;

// Two notes and a tweet, so a rebuild has to handle both source types. Each has a word of its own
// to search for, and the "reindexed 3 posts" checks depend on there being exactly three.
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
  // Only the index goes; the stored posts stay and are what the rebuild reads. The block above has
  // closed the database by now.
  fs::remove_all(tmp.path() / "index");
  LogCapture log;
  auto db = dbtest::open_db(tmp.path());
  EXPECT_TRUE(log.contains("failed to open index ("));
  EXPECT_TRUE(log.contains("rebuilding index..."));
  EXPECT_TRUE(log.contains("reindexed 3 posts"));
  // The doubled braces are fmt's escapes for single ones. The file is compared byte for byte, so
  // key order and spacing matter here.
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
  // A rebuild that added to the old documents instead of replacing them would give 6 after the
  // first round and 9 after the second.
  for (int round = 0; round < 2; ++round) {
    LogCapture log;
    ASSERT_TRUE(rebuild_index(db).ok());
    EXPECT_TRUE(log.contains("reindexed 3 posts"));
    auto after = db.search("", 0, 10);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->total, 3u);
    // Compares the posts in their order too, not just their number.
    EXPECT_EQ(after->posts, before->posts);
  }
  auto counts = db.query_counts("");
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->size(), 3u);
}

// A stored record whose item holds arrays nested `levels` deep, as imports before the depth
// bound could store: {"source_type": <activitystreams>, "data": {"x": [[[...]]]}}.
std::string deep_record(int levels) {
  // 0x04 is BSON's type byte for an array, so the document has one element, "x", holding the
  // nested arrays.
  const std::string data = test::bson_document_of('\x04', "x", test::nested_bson_arrays(levels));
  // {"source_type": ..., "data": null} with the null replaced by the document.
  const std::string shell = StoredPost{SourceType::activitystreams, BsonValue::null()}.encode();
  // 0x0A is BSON's type byte for null. The literal is split because a hex escape takes in as many
  // hex digits as follow, and the "da" of "data" would become part of it. The length 5 is the type
  // byte and four letters.
  const auto at = shell.find(std::string("\x0a" "data", 5));
  // Skips the shell's four length bytes, keeps the source_type element, and adds "data" again with
  // type 0x03, an embedded document. The first zero ends the key and the last one ends the outer
  // document.
  std::string body = shell.substr(4, at - 4) + std::string("\x03" "data", 5) + '\0' + data + '\0';
  std::string record;
  // A BSON length counts its own four bytes as well, hence the 4 added to the body.
  test::put_bson_u32(record, static_cast<std::uint32_t>(4 + body.size()));
  return record + body;
}

TEST(Rebuild, UnreadableRecordsAreSkippedAndLogged) {
  struct Case {
    const char* name;
    std::string record;
    const char* logged;
  };
  // The rows fail at different stages: the first is not BSON at all, the second decodes but has a
  // type the extractor rejects, and the last two go far past the depth bound of 512, where the
  // answer must be an error and not an exhausted stack.
  const Case cases[] = {
      {"not bson", "not bson", "not a BSON document"},
      // A source the ActivityStreams extractor does not accept.
      {"rejected", StoredPost{SourceType::activitystreams,
                              json_to_bson(dbtest::json{{"type", "Like"}, {"id", "https://x/1"}}).value()}
                       .encode(),
       "indexing storedpost"},
      {"nested 10,000 deep", deep_record(10'000), "nested deeper than 512 levels"},
      {"nested 100,000 deep", deep_record(100'000), "nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    {
      auto db = dbtest::open_db(tmp.path());
      dbtest::add_posts(db, three_posts());
      auto posts = posts_keyspace(db.impl().tables);
      ASSERT_TRUE(posts.ok());
      // Written straight into the table, past the inserter, under an address that none of the
      // three posts uses. The store then holds four records.
      ASSERT_TRUE(posts->insert("https://example.social/@me/0", c.record).ok());

      LogCapture log;
      auto rebuilt = db.rebuild_index();
      // One bad record must not fail the rebuild as a whole: it succeeds and reports 3 indexed and
      // 1 skipped.
      ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().full();
      EXPECT_EQ(rebuilt->indexed, 3u);
      EXPECT_EQ(rebuilt->skipped, 1u);
      EXPECT_TRUE(log.contains("skipping stored post https://example.social/@me/0: ")) << log.text();
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
      EXPECT_EQ(db.search("", 0, 10)->total, 3u);
      // Read directly, the record gives an error, never a crash.
      EXPECT_FALSE(load_post(db, "https://example.social/@me/0").ok());
    }
    // The same record met by the rebuild at start, after an interrupted import: skipped too.
    fs::remove_all(tmp.path() / "index");
    auto db = dbtest::open_db(tmp.path());
    EXPECT_EQ(db.search("", 0, 10)->total, 3u);
  }
}

TEST(Rebuild, DamagedIndexIsMovedAsideAndRebuiltWithProgress) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& index)> damage;
  };
  // Picks a file by its extension, so the cases need not know what the index names its segments.
  // If there is none, the test is marked as failed and a path that does not exist is returned.
  auto segment_file = [](const fs::path& index, const char* ext) {
    for (const auto& e : fs::directory_iterator(index)) {
      if (e.path().extension() == ext) return e.path();
    }
    ADD_FAILURE() << "no " << ext << " file";
    return index / "missing";
  };
  const Case cases[] = {
      {"meta.json deleted", [](const fs::path& index) { fs::remove(index / "meta.json"); }},
      {"meta.json truncated", [](const fs::path& index) { fs::resize_file(index / "meta.json", 40); }},
      {"meta.json byte flipped",
       [](const fs::path& index) {
         // Opening for both reading and writing keeps the contents, where writing alone would
         // empty the file. Only the second byte changes and the size stays the same.
         std::fstream f(index / "meta.json", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(1);
         f.put('#');
       }},
      {"postings emptied", [&](const fs::path& index) { fs::resize_file(segment_file(index, ".pst"), 0); }},
      {"store of documents byte flipped",
       [&](const fs::path& index) {
         std::fstream f(segment_file(index, ".str"), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(3);
         f.put('#');
       }},
      {"marked by a search", [](const fs::path& index) {
         // The marker lies beside the index directory, not in it, and is empty: its presence is
         // the whole message. The index itself is intact in this case.
         std::ofstream(index.parent_path() / kRebuildMarkerName) << "";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    {
      auto db = dbtest::open_db(tmp.path());
      dbtest::add_posts(db, three_posts());
    }
    c.damage(tmp.path() / "index");
    LogCapture log;
    std::vector<float> progress;
    auto opened = Database::open(tmp.path(), [&](float p) { progress.push_back(p); });
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_TRUE(log.contains("rebuilding it from the store")) << log.text();
    EXPECT_TRUE(log.contains("reindexed 3 posts"));
    // The damaged index is kept under another name instead of being deleted.
    EXPECT_TRUE(fs::is_directory(tmp.path() / kDamagedIndexName));
    // A marker left behind would make the next open rebuild once more.
    EXPECT_FALSE(fs::exists(tmp.path() / kRebuildMarkerName));
    EXPECT_EQ(dbtest::read_file(tmp.path() / "korvane.json"), fmt::format(R"({{"db_version":1,"index_version":{}}})", kIndexVersion));
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_FLOAT_EQ(progress.back(), 1.0f);
    for (const char* word : {"apple", "banana", "cherry"}) {
      EXPECT_EQ(opened.value().search(word, 0, 10)->total, 1u) << word;
    }
  }
}

// A database written before the text analysis changed: its index is rebuilt from the stored
// posts on open, with progress and a reason in the log, and finds what the new analysis finds.
TEST(Rebuild, IndexOfThePreviousVersionIsRebuiltOnOpen) {
  test::TempDir tmp;
  const fs::path testdata = fs::path(KOR_TESTDATA_DIR) / "db-index-v1";
  // Works on a copy, because opening the database rewrites its index and version file and the test
  // data has to stay at version 1.
  fs::copy(testdata / "db", tmp.path(), fs::copy_options::recursive);
  ASSERT_EQ(dbtest::read_file(tmp.path() / "korvane.json"), R"({"db_version":1,"index_version":1})");

  LogCapture log;
  std::vector<float> progress;
  auto opened = Database::open(tmp.path(), [&](float p) { progress.push_back(p); });
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Database db = std::move(opened).value();
  // The expected version comes from the constant, so raising it needs no change to this text.
  EXPECT_TRUE(log.contains(fmt::format("index outdated (present v1, expected v{}): its format, text analysis or fields changed", kIndexVersion)));
  EXPECT_TRUE(log.contains("reindexed 5 posts"));
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);
  EXPECT_EQ(dbtest::read_file(tmp.path() / "korvane.json"), fmt::format(R"({{"db_version":1,"index_version":{}}})", kIndexVersion));

  const std::pair<const char*, std::uint64_t> counts[] = {
      {"", 5},          {"cafe", 1},          {"creme", 1},         {"好奇", 1},
      {"#coffee", 1},   {"author:me", 3},     {"flags:boost", 1},   {"#books", 1},
      {"@friend", 1},   {"日本", 1},           {"time:2022", 3},     {"plain", 1},
  };
  for (const auto& [query, want] : counts) {
    // The limit of 10 is above the five stored posts, so a page holds every hit and its size can
    // be compared with the total.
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
  // finds its posts under their earlier addresses: nothing is stored twice, and the copies
  // that know their author replace those that did not.
  std::string summary;
  ASSERT_TRUE(input::file_import(reopened.value(), testdata / "twitter-old.zip", nullptr, &summary).ok());
  // Both tweets count as updated, none as new. Had their earlier addresses not been recognised,
  // the total below would be 7 instead of 5.
  EXPECT_NE(summary.find("2 items read, 0 new, 2 updated, 0 unchanged"), std::string::npos) << summary;
  EXPECT_EQ(reopened.value().search("", 0, 10)->total, 5u);
}

}  // namespace
}  // namespace korvane::db

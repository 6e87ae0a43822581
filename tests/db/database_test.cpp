// Post database directory: open in its cases, metadata, clear, size and erase.
#include "db/database.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <scrivel/version.h>

#include "db/meta.h"
#include "db/search.h"
#include "db_test_util.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;
using dbtest::LogCapture;

// Replaces the whole file. The stream is flushed and closed on return, so a database opened next
// reads the new text.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(Meta, JsonRoundTripAndErrors) {
  EXPECT_EQ(meta_to_json(Meta{1, 1}), R"({"db_version":1,"index_version":1})");

  struct Case {
    const char* text;
    bool ok;
    Meta meta;
  };
  // Key order is free, unknown keys are ignored and 0 is a valid version. A missing key, a
  // negative, a fraction, a string or a non-object is refused, and so is 4294967296, one more than
  // 32 unsigned bits hold, which must not wrap to 0.
  const Case cases[] = {
      {R"({"db_version":1,"index_version":5})", true, {1, 5}},
      {R"({"index_version":0,"db_version":2,"extra":[1,2]})", true, {2, 0}},
      {R"({"db_version":1})", false, {}},
      {R"({"db_version":1,"index_version":-1})", false, {}},
      {R"({"db_version":1,"index_version":4294967296})", false, {}},
      {R"({"db_version":1,"index_version":1.5})", false, {}},
      {R"({"db_version":"1","index_version":1})", false, {}},
      {R"([1,1])", false, {}},
      {"not json", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto meta = meta_from_json(c.text);
    // Fatal on a mismatch, because the next step dereferences the result. The trace above names
    // the case that failed.
    ASSERT_EQ(meta.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*meta, c.meta);
    }
  }
}

TEST(DatabaseOpen, NewDirectoryIsCreatedWithEmptyRebuiltIndex) {
  test::TempDir tmp;
  // Neither a nor b exists yet, so open has to create the parent directory too.
  const fs::path path = tmp.path() / "a" / "b";
  LogCapture log;
  {
    // The inner scope closes the database before its files are checked on disk.
    auto opened = Database::open(path);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(opened.value().meta(), (Meta{1, kIndexVersion}));
    EXPECT_EQ(opened.value().path(), path);
    EXPECT_EQ(opened.value().attachments_dir(), path / "attachments");
  }
  // Doubled braces are fmt's escape for literal ones; the single pair takes the version.
  EXPECT_EQ(dbtest::read_file(path / "korvane.json"),
            fmt::format(R"({{"db_version":1,"index_version":{}}})", kIndexVersion));
  EXPECT_TRUE(fs::is_directory(path / "tables"));
  EXPECT_TRUE(fs::is_directory(path / "index"));
  EXPECT_TRUE(log.contains("loading database in \"" + path.string() + "\""));
  // A new database creates its index: nothing failed.
  EXPECT_TRUE(log.contains("creating the search index in \"" + (path / "index").string() + "\""));
  EXPECT_FALSE(log.contains("failed to open index"));
  EXPECT_TRUE(log.contains("reindexed 0 posts"));
}

TEST(DatabaseOpen, SecondOpenUsesTheExistingIndex) {
  test::TempDir tmp;
  { auto db = dbtest::open_db(tmp.path()); }
  // Starts after the first open has finished, so the lines that creating the index logs cannot
  // satisfy or spoil the checks.
  LogCapture log;
  { auto db = dbtest::open_db(tmp.path()); }
  // The message names the database directory, not the index directory inside it.
  EXPECT_TRUE(log.contains("opened existing index at \"" + tmp.path().string() + "\""));
  EXPECT_FALSE(log.contains("rebuilding"));
}

TEST(DatabaseOpen, MetadataCases) {
  struct Case {
    const char* meta;
    DatabaseOpenError::Kind kind;  // ignored when ok
    bool ok;
    const char* message;  // error message, or the log text that must appear when ok
  };
  // A db_version other than the current one is refused outright, while the two index versions here
  // open without a rebuild. The backslash, newline and eight spaces belong to the expected
  // message, which is compared whole, so wrapping it differently would fail the test.
  const Case cases[] = {
      {R"({"db_version":2,"index_version":1})", DatabaseOpenError::Kind::Incompatible, false,
       "database version 2 does not match current version 1 \\\n        and no migration path is "
       "available. it must be recreated"},
      {R"({"db_version":1,"index_version":6})", {}, true, "opened existing index"},
      {R"({"db_version":1,"index_version":5,"note":"hi"})", {}, true, "opened existing index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    test::TempDir tmp;
    { auto db = dbtest::open_db(tmp.path()); }
    // The database from the scope above is closed by now; this swaps the metadata under otherwise
    // intact tables and index.
    write_file(tmp.path() / "korvane.json", c.meta);
    LogCapture log;
    auto opened = Database::open(tmp.path());
    ASSERT_EQ(opened.ok(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(log.contains(c.message));
      EXPECT_FALSE(log.contains("rebuilding"));
    } else {
      EXPECT_EQ(opened.error().kind(), c.kind);
      // The inner error() is the plain message; display() would put the kind's prefix in front of
      // it.
      EXPECT_EQ(opened.error().error().message(), c.message);
    }
    // Nothing rewrites a metadata file that open did not have to change.
    EXPECT_EQ(dbtest::read_file(tmp.path() / "korvane.json"), c.meta);
  }
}

TEST(DatabaseOpen, DamagedMetadataIsRewrittenAndTheIndexRebuilt) {
  // A readable file missing a key, two cut-off ones and an empty one. Unlike a well-formed file
  // with a foreign db_version, which is refused, these are replaced and the database opens.
  for (const char* meta : {R"({"db_version":1})", "{", "", R"({"db_vers)"}) {
    SCOPED_TRACE(meta);
    test::TempDir tmp;
    {
      auto db = dbtest::open_db(tmp.path());
      // Gives the rebuild something to find: "reindexed 1 posts" and the search hit below show
      // that the index was filled from the store and the posts survived the damaged metadata.
      dbtest::add_posts(db, {dbtest::note(1, "2023-01-01T10:00:00Z", "alpha")});
    }
    write_file(tmp.path() / "korvane.json", meta);
    LogCapture log;
    auto opened = Database::open(tmp.path());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_TRUE(log.contains("is damaged (")) << log.text();
    EXPECT_TRUE(log.contains("reindexed 1 posts"));
    EXPECT_EQ(dbtest::read_file(tmp.path() / "korvane.json"),
              fmt::format(R"({{"db_version":1,"index_version":{}}})", kIndexVersion));
    EXPECT_EQ(opened.value().search("alpha", 0, 10)->total, 1u);
  }
}

TEST(DatabaseOpen, UnreadableMetadataIsOther) {
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "korvane.json");  // a directory cannot be read as a file
  auto opened = Database::open(tmp.path());
  // A read that fails is kept apart from content that does not parse: the damaged files above are
  // rewritten, this one ends the open.
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), DatabaseOpenError::Kind::Other);
  EXPECT_EQ(opened.error().display().rfind("ERROR: ", 0), 0u) << opened.error().display();
}

TEST(DatabaseOpen, OldLayoutIsRefusedBeforeAnythingIsCreated) {
  test::TempDir tmp;
  // The name alone marks the old layout, at the top of the database directory. The current layout
  // has a meta.json too, but inside index/.
  write_file(tmp.path() / "meta.json", "{}");
  auto opened = Database::open(tmp.path());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), DatabaseOpenError::Kind::Incompatible);
  EXPECT_EQ(opened.error().display(),
            "INCOMPATIBLE: detected pre-v0.17 database (scrivel-only). database must be recreated");
  // The one entry is the meta.json written above, so the refusal came before any lock file, table
  // or index was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(DatabaseOpen, SecondOpenWhileOpenIsLocked) {
  test::TempDir tmp;
  // Must stay alive across the second open, since it is what holds the lock. Both opens run in the
  // same process, so the lock has to work there as well.
  auto first = dbtest::open_db(tmp.path());
  auto second = Database::open(tmp.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), DatabaseOpenError::Kind::Locked);
  EXPECT_EQ(second.error().display(), "DB LOCKED");
}

TEST(DatabaseOpen, DirectoryThatCannotBeCreatedIsOther) {
  test::TempDir tmp;
  // A regular file in the place of a parent directory makes creating file/db fail whatever the
  // user's permissions are.
  write_file(tmp.path() / "file", "x");
  auto opened = Database::open(tmp.path() / "file" / "db");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), DatabaseOpenError::Kind::Other);
  EXPECT_EQ(opened.error().error().message(), "creating db directory");
}

TEST(DatabaseOpen, OutdatedIndexIsRebuiltFromTheStoreWithoutBeingOpened) {
  test::TempDir tmp;
  {
    auto db = dbtest::open_db(tmp.path());
    dbtest::add_posts(db, {dbtest::note(1, "2023-01-01T10:00:00Z", "alpha"),
                           dbtest::note(2, "2023-01-02T10:00:00Z", "beta")});
  }
  // As an older engine left it: an index format this one cannot read.
  const fs::path index_meta = tmp.path() / "index" / "meta.json";
  auto meta = nlohmann::json::parse(dbtest::read_file(index_meta));
  // Checks that the key exists and holds the current format; otherwise the edit below might change
  // nothing that matters and the test would prove little.
  ASSERT_EQ(meta["index_format"], scrivel::kIndexFormatVersion);
  meta["index_format"] = 1;
  write_file(index_meta, meta.dump());
  // The index version 1 here is what the log reports as "present v1". With the index's own format
  // changed as well, an open that tried to read the old index before deciding to rebuild would hit
  // a format it cannot read.
  write_file(tmp.path() / "korvane.json", R"({"db_version":1,"index_version":1})");
  LogCapture log;
  auto db = dbtest::open_db(tmp.path());
  EXPECT_TRUE(log.contains(fmt::format(
      "index outdated (present v1, expected v{}): its format, text analysis or fields changed. "
      "rebuilding it from the stored posts",
      kIndexVersion)));
  // Both posts can come only from the store, as the old index was made unreadable.
  EXPECT_TRUE(log.contains("reindexed 2 posts"));
  EXPECT_EQ(dbtest::read_file(tmp.path() / "korvane.json"),
            fmt::format(R"({{"db_version":1,"index_version":{}}})", kIndexVersion));
  auto result = db.search("alpha", 0, 10);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->total, 1u);
}

TEST(EraseDbDir, MovesTheDirectoryAsideUnderTheLockAndDeletesNothing) {
  test::TempDir tmp;
  const fs::path current = tmp.path() / "current";
  {
    auto db = dbtest::open_db(current);
    // While the database is open, nothing is moved.
    auto refused = erase_db_dir(current);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("another korvane"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(current / "tables"));
  }
  // Read before the move, to compare with the copy in the new place.
  const auto before = dbtest::read_file(current / "korvane.json");
  auto moved = erase_db_dir(current);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  // The original path exists again afterwards but is empty, while the returned path holds the old
  // metadata and tables.
  EXPECT_TRUE(fs::is_directory(current));
  EXPECT_TRUE(fs::is_empty(current));
  EXPECT_EQ(dbtest::read_file(*moved / "korvane.json"), before);
  EXPECT_TRUE(fs::is_directory(*moved / "tables"));

  const fs::path missing = tmp.path() / "missing";
  auto none = erase_db_dir(missing);
  // With no directory to move, the call still succeeds: it returns an empty path and creates the
  // directory, so the caller can go on the same way in both cases.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fs::is_directory(missing));
}

TEST(DatabaseClear, EmptiesStoreIndexAndAttachments) {
  test::TempDir tmp;
  auto db = dbtest::open_db(tmp.path());
  {
    auto inserter = db.inserter();
    ASSERT_TRUE(inserter.ok());
    ASSERT_TRUE(inserter->add_status(dbtest::note(1, "2023-01-01T10:00:00Z", "alpha")).ok());
    // Puts a file into the attachments directory, so clear() has to remove a directory that is not
    // empty.
    ASSERT_TRUE(inserter->add_attachment(SourceType::activitystreams, "media/a.png", "png").ok());
    ASSERT_TRUE(inserter->commit().ok());
  }
  const auto meta_before = dbtest::read_file(tmp.path() / "korvane.json");
  ASSERT_TRUE(fs::is_directory(db.attachments_dir()));

  LogCapture log;
  // Runs on the open database, which stays usable: the searches and the new import below go
  // through the same object.
  ASSERT_TRUE(db.clear().ok());
  EXPECT_TRUE(log.contains("data cleared."));
  auto result = db.search("", 0, 10);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->total, 0u);
  EXPECT_FALSE(db.get_post_by_url("https://example.social/@me/1").ok());
  EXPECT_FALSE(fs::exists(db.attachments_dir()));
  // Clearing drops posts, index and attachments but leaves the versions as they were, byte for
  // byte.
  EXPECT_EQ(dbtest::read_file(tmp.path() / "korvane.json"), meta_before);

  // The next inserter brings the directory back, and the cleared URL can be imported again.
  dbtest::add_posts(db, {dbtest::note(1, "2023-01-01T10:00:00Z", "alpha")});
  // The post added here has no attachment, so it is the inserter itself that makes the directory.
  EXPECT_TRUE(fs::is_directory(db.attachments_dir()));
  EXPECT_EQ(db.search("alpha", 0, 10)->total, 1u);
}

TEST(DatabaseSize, CountsFilesNotDirectoriesAndDoesNotFollowLinks) {
  test::TempDir tmp;
  auto db = dbtest::open_db(tmp.path() / "db");
  auto walk = [&] {
    std::uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "db")) {
      // Has to come before the next check, because is_regular_file() follows a link and
      // file_size() would then add the target's 100,000 bytes.
      if (e.is_symlink()) continue;  // counted by the test where it makes one
      if (e.is_regular_file()) total += e.file_size();
    }
    return total;
  };
  auto size = db.get_size();
  ASSERT_TRUE(size.ok());
  EXPECT_GT(*size, 0u);
  // The two walks run one after the other on an open database, so they agree only if nothing
  // writes in between.
  EXPECT_EQ(*size, walk());

  // A link counts with its own size (the target path's length), not its target's.
  const std::string big(100'000, 'x');
  write_file(tmp.path() / "big", big);
  const std::string target = (tmp.path() / "big").string();
  fs::create_symlink(target, tmp.path() / "db" / "link");
  auto with_link = db.get_size();
  ASSERT_TRUE(with_link.ok());
  // If the target path were "/tmp/x/big", the link would add 10 bytes, its number of characters.
  EXPECT_EQ(*with_link, walk() + target.size());
}

}  // namespace
}  // namespace korvane::db

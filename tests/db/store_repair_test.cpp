// A store that lost or damaged files: what opens by itself, what a repair brings back, and a
// clear that was cut short.
#include <filesystem>
#include <fstream>

#include "db_test_util.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;

// Number of posts each test starts with, and the count expected after a repair.
constexpr int kPosts = 40;

// Returns the path and not the database. The local object is destroyed on return, so the store is
// closed before a test damages its files. Every body contains "common", which lets one query count
// all posts.
fs::path make_db(const fs::path& dir) {
  auto db = dbtest::open_db(dir);
  std::vector<IndexedPost> posts;
  for (int i = 1; i <= kPosts; ++i) posts.push_back(dbtest::note(i, "2022-03-04T10:00:00Z", fmt::format("word{} common", i)));
  dbtest::add_posts(db, posts);
  return dir;
}

// The posts keyspace's folder (the one that is not the store's catalog).
fs::path posts_dir(const fs::path& db) {
  // Directory iteration has no fixed order, so the answer is definite only while there is a single
  // folder besides "0". Without one the path is empty.
  for (auto& e : fs::directory_iterator(db / "tables" / "keyspaces"))
    if (e.path().filename() != "0") return e.path();
  return {};
}

// Checks index and store together: the total comes from the index, and unreadable being 0 means
// the hits could also be loaded. The limit of 1000 is far above kPosts, so one page holds them
// all.
std::uint32_t count_all(Database& db) {
  auto found = db.search("common", 0, 1000);
  EXPECT_TRUE(found.ok());
  EXPECT_EQ(found->unreadable, 0u);
  return found ? found->total : 0;
}

TEST(StoreDamage, MissingManifestKeepsEveryPost) {
  test::TempDir tmp;
  const fs::path dir = make_db(tmp.path() / "db");
  fs::remove(posts_dir(dir) / "manifest");
  {
    auto db = dbtest::open_db(dir);
    EXPECT_EQ(count_all(db), static_cast<std::uint32_t>(kPosts));
    // The rebuild reads the posts from the store, so a count of 40 shows that they survived there
    // and not just in the index. The reopen below checks that the result lasts.
    auto rebuilt = db.rebuild_index();
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().full();
    EXPECT_EQ(rebuilt->indexed, static_cast<std::uint64_t>(kPosts));
  }
  auto db = dbtest::open_db(dir);
  EXPECT_EQ(count_all(db), static_cast<std::uint32_t>(kPosts));
}

TEST(StoreDamage, AStoreThatDoesNotOpenIsRepairedWithEveryPost) {
  test::TempDir tmp;
  const fs::path dir = make_db(tmp.path() / "db");
  {
    // Opening for both reading and writing keeps the file's contents, so only the first four bytes
    // change. The scope closes the stream, and so flushes it, before the store is opened.
    std::fstream f(dir / "tables" / "version", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write("XXXX", 4);
  }
  // The store must really fail to open first, otherwise the repair would prove nothing.
  auto failed = Database::open(dir);
  ASSERT_FALSE(failed.ok());

  auto report = repair_store(dir);
  ASSERT_TRUE(report.ok()) << report.error().full();
  EXPECT_EQ(report->posts, static_cast<std::uint64_t>(kPosts));
  EXPECT_TRUE(fs::exists(report->old_store / "version"));  // kept, as it was found
  EXPECT_TRUE(fs::exists(report->report_file));
  EXPECT_TRUE(report->old_store.string().find("/damaged/") != std::string::npos);

  auto db = dbtest::open_db(dir);
  EXPECT_EQ(count_all(db), static_cast<std::uint32_t>(kPosts));
}

TEST(StoreDamage, RepairRefusesWhileTheDatabaseIsOpen) {
  test::TempDir tmp;
  const fs::path dir = make_db(tmp.path() / "db");
  // Has to stay alive across the repair call, as the open database is what makes it refuse. The
  // count at the end shows that the refusal left the posts alone.
  auto db = dbtest::open_db(dir);
  auto report = repair_store(dir);
  ASSERT_FALSE(report.ok());
  EXPECT_NE(report.error().message().find("another korvane"), std::string::npos);
  EXPECT_EQ(count_all(db), static_cast<std::uint32_t>(kPosts));
}

TEST(StoreDamage, AnInterruptedClearIsFinishedOnOpen) {
  test::TempDir tmp;
  const fs::path dir = make_db(tmp.path() / "db");
  // The temporary stream is closed at the end of this statement, so the marker is on disk before
  // the open looks for it.
  std::ofstream(dir / kClearMarkerName).put('\0');
  auto db = dbtest::open_db(dir);
  EXPECT_EQ(count_all(db), 0u);
  EXPECT_FALSE(fs::exists(dir / kClearMarkerName));
  // The zero count above covers the index only. Rebuilding from the store and getting 0 shows that
  // the posts themselves are gone too.
  auto rebuilt = db.rebuild_index();
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(rebuilt->indexed, 0u);
}

TEST(StoreDamage, AnIndexFullerThanAnEmptyStoreIsRebuiltOnOpen) {
  test::TempDir tmp;
  const fs::path dir = make_db(tmp.path() / "db");
  // The state an older, interrupted clear left: the store emptied, the index not.
  fs::copy(dir / "index", tmp.path() / "index.full", fs::copy_options::recursive);
  {
    auto db = dbtest::open_db(dir);
    ASSERT_TRUE(db.clear().ok());
  }
  // The emptied index has to go first: fs::copy without an overwrite option fails on files that
  // already exist.
  fs::remove_all(dir / "index");
  fs::copy(tmp.path() / "index.full", dir / "index", fs::copy_options::recursive);
  auto db = dbtest::open_db(dir);
  EXPECT_EQ(count_all(db), 0u);
}

}  // namespace
}  // namespace korvane::db

// Import dispatch against a real database: reader choice, real archives, re-import, repair.
#include "input/import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "cli/import_command.h"
#include "db/insert.h"
#include "input/import_marker.h"
#include "support/archive_gen.h"
#include "support/archive_sink.h"
#include "support/temp_dir.h"

namespace korvane::input {
namespace {

using testsupport::Container;
using testsupport::file_entry;
using ::testing::HasSubstr;

// Each test gets its own temporary directory with one open database in it. Members are destroyed
// in reverse order, so db_ is destroyed before dir_.
class ImportTest : public ::testing::Test {
 protected:
  // gtest runs this before each test. RealArchivesAreImportedWholeAndFoundByUrl also calls it
  // directly to get an empty database at the same path, so it must work more than once per test.
  void SetUp() override {
    auto opened = db::Database::open(dir_.path() / "db");
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    db_ = std::make_unique<db::Database>(std::move(opened).value());
  }

  // Asks for a page of one post because only the total matters, and that counts every match, not
  // just the page. The default item kind leaves likes and bookmarks out. A failed search is
  // recorded as a test failure and gives 0.
  std::uint32_t total(const std::string& query) {
    auto r = db_->search(query, 0, 1);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
    return r.ok() ? r->total : 0;
  }

  // The search may also return posts that merely mention the URL, so the page of up to 50 is
  // filtered by exact equality. The result is true for exactly one such post: a duplicate fails
  // here just as a missing one does.
  bool found_by_url(const std::string& url) {
    auto r = db_->search(url, 0, 50, db::SearchOrder::Newest, db::ItemKind::all);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
    if (!r.ok()) return false;
    return std::count_if(r->posts.begin(), r->posts.end(), [&](const auto& p) { return p.url == url; }) == 1;
  }

  // The URLs the reader hands over, without repeats: what the database must hold afterwards.
  // `own` counts those of the owner's posts and boosts.
  static std::vector<std::string> reader_urls(const std::filesystem::path& path, std::uint64_t* own = nullptr) {
    // Runs the archive through its reader with a recording sink instead of a database, which gives
    // a list that does not depend on how the import stores things.
    auto wrapper = ArchiveWrapper::create(path);
    EXPECT_TRUE(wrapper.ok());
    auto reader = open_reader(std::move(*wrapper));
    EXPECT_TRUE(reader.ok());
    testsupport::RecordingSink sink;
    EXPECT_TRUE((*reader)->process(sink, nullptr).ok());
    std::vector<std::string> urls;
    std::set<std::string> seen;
    for (const auto& p : sink.posts) {
      // An item counts as a repeat if its URL, or its alternative URL, was already listed as a
      // main URL. With A listed, a later item B whose alt_url is A is skipped. Only main URLs go
      // into `seen`.
      if (seen.count(p.url) || (p.alt_url && seen.count(*p.alt_url))) continue;
      seen.insert(p.url);
      urls.push_back(p.url);
      // Runs after the repeat check, so a post handed over twice counts once. The counter is added
      // to and not reset, so the caller has to start it at 0.
      if (own != nullptr && (p.item_type == db::ItemType::post || p.item_type == db::ItemType::boost)) ++*own;
    }
    return urls;
  }

  test::TempDir dir_;
  // Held by pointer so that a test can close the database early, either to open a fresh one or
  // after moving it elsewhere.
  std::unique_ptr<db::Database> db_;
};

// A fixture archive with the number of own posts and boosts its reader must yield. A non-zero
// count takes precedence over the sidecar file.
struct FixtureCase {
  const char* archive;
  std::uint64_t posts;  // 0: take the sidecar's count
};

// Checks two things per archive: the reader yields the expected number of own posts and boosts,
// and every URL it yields, of whatever kind, can then be found exactly once in the database.
TEST_F(ImportTest, RealArchivesAreImportedWholeAndFoundByUrl) {
  const FixtureCase cases[] = {
      {"mastodon-dealingwith.zip", 0}, {"mastodon-hikurry.tar.gz", 0}, {"twitter-andreruffert.zip", 0},
      {"twitter-dsajgiouawj.zip", 0},  {"twitter-06b-grailbird.zip", 0},
      // Its columns are mapped by header name; the sidecar follows the positional rule.
      {"twitter-06b-csv.zip", 14068},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    // A fresh database per archive: the two 06b archives hold the same tweets.
    db_.reset();
    // The database was closed just above, so its files can be deleted before SetUp opens the same
    // path again.
    std::filesystem::remove_all(dir_.path() / "db");
    SetUp();
    std::filesystem::path path = std::filesystem::path(KOR_FIXTURES_DIR) / c.archive;
    std::uint64_t expected = c.posts;
    if (!expected) {
      // The sidecar's name is the whole archive name plus a suffix, as in
      // twitter-06b-grailbird.zip.expect.json. A missing "posts" key throws, so it cannot pass as
      // a count of 0.
      std::ifstream in(path.string() + ".expect.json");
      expected = nlohmann::json::parse(in).at("posts").get<std::uint64_t>();
    }
    std::vector<float> progress;
    auto imported = file_import(*db_, path, [&](float p) { progress.push_back(p); });
    ASSERT_TRUE(imported.ok()) << imported.error().full();
    // The marker that flags an unfinished import must be gone once file_import has succeeded.
    EXPECT_FALSE(import_was_interrupted(db_->path()));
    std::uint64_t own = 0;
    auto urls = reader_urls(path, &own);
    EXPECT_EQ(own, expected);
    // A URL also matches the posts that quote it (a boost of one's own post, for one).
    std::vector<std::string> missing;
    // Collects the misses instead of stopping at the first one, so a failure lists every lost URL
    // of the archive.
    for (const auto& url : urls) {
      if (!found_by_url(url)) missing.push_back(url);
    }
    EXPECT_THAT(missing, ::testing::IsEmpty());
  }
}

// Equal totals alone would also hold if nothing had been imported. The loops below therefore
// require each generated URL to match exactly once and each media file to be stored with content.
TEST_F(ImportTest, SecondImportAddsNothing) {
  testsupport::ArchiveSpec plan;
  plan.posts = 120;
  plan.media_ratio = 0.2;
  auto gen = generate_archive(plan, dir_.path() / "m.zip");
  ASSERT_TRUE(gen.ok());
  ASSERT_TRUE(file_import(*db_, gen->path, nullptr).ok());
  auto first = db_->search("post", 0, 1);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(file_import(*db_, gen->path, nullptr).ok());
  auto second = db_->search("post", 0, 1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->total, second->total);
  for (const auto& url : gen->urls) ASSERT_EQ(total(url), 1u) << url;
  for (const auto& name : gen->media_names) {
    auto bytes = db_->get_attachment("activitystreams", name);
    EXPECT_TRUE(bytes.ok() && !bytes->empty()) << name;
  }
}

// Likes and bookmarks imported again are duplicates like posts, counted apart in the summary.
TEST_F(ImportTest, SecondImportFindsTheLikesAndBookmarksStored) {
  // One own post, two likes and one bookmark. The first like and the bookmark name the same
  // foreign status, and the second like names the archive's own post, so the targets overlap on
  // purpose.
  const auto path = dir_.path() / "saved.zip";
  const std::string outbox =
      R"({"orderedItems":[{"id":"https://m.example/users/u/statuses/1/activity","type":"Create","published":"2022-01-01T10:00:00Z",)"
      R"("to":["https://www.w3.org/ns/activitystreams#Public"],"cc":[],"object":{"id":"https://m.example/users/u/statuses/1",)"
      R"("url":"https://m.example/@u/1","content":"<p>mine</p>","published":"2022-01-01T10:00:00Z",)"
      R"("attributedTo":"https://m.example/users/u","to":["https://www.w3.org/ns/activitystreams#Public"],"cc":[],)"
      R"("attachment":[]}}]})";
  ASSERT_TRUE(write_archive(path, Container::Zip,
                            {file_entry("outbox.json", outbox),
                             file_entry("likes.json", R"({"orderedItems":["https://a.example/users/x/statuses/109346066667578609",)"
                                                      R"("https://m.example/users/u/statuses/1"]})"),
                             file_entry("bookmarks.json", R"({"orderedItems":["https://a.example/users/x/statuses/109346066667578609"]})")})
                  .ok());
  std::string summary;
  ASSERT_TRUE(file_import(*db_, path, nullptr, &summary).ok());
  // "items read" covers the outbox alone: it says 1 although four items get stored. Likes and
  // bookmarks have their own counts further on in the same summary.
  EXPECT_THAT(summary, HasSubstr("1 items read, 1 new, 0 updated, 0 unchanged, 0 rejected"));
  EXPECT_THAT(summary, HasSubstr("; likes: 2 read, 2 new, 0 updated, 0 unchanged; bookmarks: 1 read, 1 new, "
                                 "0 updated, 0 unchanged"));
  // The same string is passed again, and the checks below expect the second import's counts in it:
  // everything that was new is now unchanged.
  ASSERT_TRUE(file_import(*db_, path, nullptr, &summary).ok());
  EXPECT_THAT(summary, HasSubstr("1 items read, 0 new, 0 updated, 1 unchanged, 0 rejected"));
  EXPECT_THAT(summary, HasSubstr("; likes: 2 read, 0 new, 0 updated, 2 unchanged; bookmarks: 1 read, 0 new, "
                                 "0 updated, 1 unchanged"));
  auto all = db_->search("", 0, 10, db::SearchOrder::Newest, db::ItemKind::all);
  ASSERT_TRUE(all.ok());
  // 1 post + 2 likes + 1 bookmark = 4. A status that is both liked and bookmarked is kept once for
  // each, and liking one's own post does not merge the like into the post.
  EXPECT_EQ(all->total, 4u);
  // A search without an item kind sees only the post, not the likes and bookmarks.
  EXPECT_EQ(total(""), 1u);
}

TEST_F(ImportTest, ReaderChoice) {
  // outbox.json at the root wins over a Twitter layout; after the prefix is removed too.
  auto both = dir_.path() / "both.zip";
  // The tweets.js body is a lone bracket, which is not complete JSON. The import can only succeed
  // if that file is not parsed, which shows that the outbox decided the reader.
  ASSERT_TRUE(write_archive(both, Container::Zip,
                            {file_entry("export/outbox.json", R"({"orderedItems":[]})"),
                             file_entry("export/data/tweets.js", "[")})
                  .ok());
  EXPECT_TRUE(file_import(*db_, both, nullptr).ok());

  auto tar = dir_.path() / "t.tar.gz";
  // The content is a valid empty list, so the refusal is about the layout: a .tar.gz is expected
  // to hold outbox.json, and a tweet file does not make up for it.
  ASSERT_TRUE(write_archive(tar, Container::TarGz, {file_entry("tweet.js", "[]")}).ok());
  auto tar_result = file_import(*db_, tar, nullptr);
  ASSERT_FALSE(tar_result.ok());
  EXPECT_THAT(tar_result.error().message(), HasSubstr("holds no outbox.json"));

  auto notes = dir_.path() / "notes.txt";
  // The unnamed stream is destroyed at the end of this statement, so the text is written and the
  // file closed before the import opens it.
  std::ofstream(notes) << "hi";
  auto notes_result = file_import(*db_, notes, nullptr);
  ASSERT_FALSE(notes_result.ok());
  EXPECT_EQ(notes_result.error().message(), "could not detect archive type \"" + notes.string() + "\"");
}

// A file that cannot be read is named with what is wrong with it, not with what a reader of
// another layout would have said.
TEST_F(ImportTest, ArchiveErrorsNameWhatIsWrongWithTheFile) {
  // The literal is split because a raw string does not process escapes. The byte E9 starts a
  // three-byte UTF-8 sequence, but a quote follows it, so the text is invalid. Exactly 58 bytes
  // come before it, from the opening brace to "caf", which gives the offset 58, counted from zero,
  // in the expected message.
  const std::string outbox = R"({"orderedItems":[{"type":"Create","object":{"content":"caf)" "\xE9" R"("}}]})";
  testsupport::ArchiveSpec plan;
  plan.kind = testsupport::ArchiveKind::MastodonTarGz;
  plan.posts = 400;
  plan.media_ratio = 0.3;
  // With the media placed first, the outbox lies behind them in the compressed stream, and cutting
  // off the end of the file takes the later entries.
  plan.media_before_outbox = true;
  auto gen = generate_archive(plan, dir_.path() / "whole.tar.gz");
  ASSERT_TRUE(gen.ok());
  const auto cut = dir_.path() / "cut.tar.gz";
  {
    // Keeps the first third of the bytes, so the gzip stream stops without its end. Binary mode on
    // both sides keeps the bytes unchanged.
    std::ifstream in(gen->path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 3);
  }
  // `message` must appear in the error and `not_said` must not. The second is the complaint of a
  // reader that did not recognise the file, which would hide the real cause.
  struct Case {
    const char* name;
    std::filesystem::path archive;
    std::vector<testsupport::ArchiveEntry> entries;  // written to `archive` when given
    std::string message;
    std::string not_said;
  };
  const Case cases[] = {
      {"a truncated .tar.gz", cut, {}, "the .tar.gz archive is damaged or cut short", "Not a zip archive"},
      {"invalid UTF-8 in outbox.json", dir_.path() / "u.zip", {file_entry("outbox.json", outbox)},
       "outbox.json is not valid UTF-8 at byte 58", "Empty: no JSON found"},
      {"invalid UTF-8 in tweets.js", dir_.path() / "t.zip",
       {file_entry("data/tweets.js", "window.YTD.tweets.part0 = [{\"tweet\":{\"full_text\":\"caf\xE9\"}}]")},
       "data/tweets.js is not valid UTF-8", "could not determine twitter archive type/layout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The truncated archive has no entries here because it was already written above. Writing it
    // again would replace the damaged file with a whole one.
    if (!c.entries.empty()) ASSERT_TRUE(write_archive(c.archive, Container::Zip, c.entries).ok());
    auto result = file_import(*db_, c.archive, nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().full(), HasSubstr(c.message));
    EXPECT_THAT(result.error().full(), ::testing::Not(HasSubstr(c.not_said)));
  }
}

// Makes an import fail halfway, then checks that the posts stored so far are kept, indexed and
// counted in the error, and that a second run completes the archive.
TEST_F(ImportTest, PostsStoredBeforeAFailureStaySearchable) {
  testsupport::ArchiveSpec plan;
  plan.posts = 60;
  plan.media_ratio = 0.5;  // media after the outbox: storing them fails once the posts are in
  auto gen = generate_archive(plan, dir_.path() / "m.zip");
  ASSERT_TRUE(gen.ok());
  // A file where the attachments directory belongs makes every attachment write fail.
  std::filesystem::remove_all(db_->attachments_dir());
  // The directory has to be removed first, since a file cannot be created under the name of an
  // existing directory.
  std::ofstream(db_->attachments_dir()) << "in the way";
  ASSERT_TRUE(std::filesystem::is_regular_file(db_->attachments_dir()));
  auto result = file_import(*db_, gen->path, nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(), HasSubstr("couldnt create attachment"));
  // The failure says exactly what was kept, and the index holds exactly that at once.
  EXPECT_THAT(result.error().message(),
              HasSubstr("; " + std::to_string(gen->urls.size()) +
                        " posts of this archive were stored before it stopped and are kept; importing it again "
                        "adds the rest"));
  // Searches the same open database straight after the failure, so the index must have been
  // brought up to date on the error path too.
  for (const auto& url : gen->urls) ASSERT_EQ(total(url), 1u) << url;
  // An import that fails and reports its error does not count as interrupted, so the marker is
  // cleared here as it is after a success.
  EXPECT_FALSE(import_was_interrupted(db_->path()));
  // Importing it again with room for the media adds them, and no post twice.
  std::filesystem::remove(db_->attachments_dir());
  // The blocking file was just removed, and the directory is made again before the second import
  // has to write into it.
  std::filesystem::create_directories(db_->attachments_dir());
  ASSERT_TRUE(file_import(*db_, gen->path, nullptr).ok());
  for (const auto& url : gen->urls) ASSERT_EQ(total(url), 1u) << url;
  // Without this the loop below would pass trivially if the generator had produced no media.
  ASSERT_FALSE(gen->media_names.empty());
  for (const auto& name : gen->media_names) {
    auto bytes = db_->get_attachment("activitystreams", name);
    EXPECT_TRUE(bytes.ok() && !bytes->empty()) << name;
  }
}

// Needs only a directory, not a database, so it does without the fixture.
TEST(ImportMarker, SetAndClear) {
  test::TempDir dir;
  EXPECT_FALSE(import_was_interrupted(dir.path()));
  ASSERT_TRUE(set_import_marker(dir.path()).ok());
  EXPECT_TRUE(import_was_interrupted(dir.path()));
  ASSERT_TRUE(clear_import_marker(dir.path()).ok());
  EXPECT_FALSE(import_was_interrupted(dir.path()));
  EXPECT_TRUE(clear_import_marker(dir.path()).ok());  // clearing twice is fine
  // Setting the marker reports an error when the directory does not exist.
  EXPECT_FALSE(set_import_marker(dir.path() / "absent").ok());
}

// The two bad paths, a missing file and an empty one, come before the good archive. An import that
// stopped at its first failure would never reach the good one, and the URL checks below would
// fail.
TEST_F(ImportTest, CliImportGoesOnAfterAFailedPath) {
  testsupport::ArchiveSpec plan;
  plan.posts = 30;
  auto gen = generate_archive(plan, dir_.path() / "good.zip");
  ASSERT_TRUE(gen.ok());
  // The database is moved into the shared holder, which owns it from here on. The fixture's
  // emptied object is dropped next, so everything below goes through `shared`.
  auto shared = db::make_shared_database(std::move(*db_));
  db_.reset();
  cli::ImportCommand command{{dir_.path() / "missing.zip", "", gen->path}, false};
  // The failed paths make the command fail, but only after the good archive was imported.
  auto imported = cli::cli_import(shared, command);
  ASSERT_FALSE(imported.ok());
  EXPECT_THAT(imported.error().message(), HasSubstr("2 of 3 archives could not be imported"));
  // The database is shared, so its mutex is held for the searches below. It is taken only after
  // cli_import has returned.
  std::lock_guard lock(shared->mutex);
  for (const auto& url : gen->urls) {
    auto r = shared->db.search(url, 0, 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->total, 1u) << url;
  }
}

}  // namespace
}  // namespace korvane::input

namespace korvane::input {

// Entries without a post are named only when an archive has some; the other counts always show.
TEST(ImportSummary, NamesEntriesWithoutAPostOnlyWhenThereAreSome) {
  ImportStats stats;
  stats.items_read = 5;
  stats.handed_over = 5;
  stats.media_stored = 2;
  ImportOutcomes outcomes;
  // The values are new, updated and unchanged, in that order. 4 + 0 + 1 accounts for all 5 items
  // handed over, and the text reports 0 rejected.
  outcomes.posts = {4, 0, 1};
  EXPECT_EQ(summary_text(stats, outcomes),
            "5 items read, 4 new, 0 updated, 1 unchanged, 0 rejected, 2 media files stored, "
            "0 media files unreadable, 0 referenced media not in the archive");
  // Entries without a post are counted apart from the items: the text still says 5 items read, and
  // the 3 appear in a phrase of their own between the rejected and the media counts.
  stats.not_objects = 3;
  outcomes.posts = {5, 0, 0};
  EXPECT_EQ(summary_text(stats, outcomes),
            "5 items read, 5 new, 0 updated, 0 unchanged, 0 rejected, 3 entries without a post passed over, "
            "2 media files stored, 0 media files unreadable, 0 referenced media not in the archive");
}

}  // namespace korvane::input

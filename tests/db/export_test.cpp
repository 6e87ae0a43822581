// Export: zip layout and order, compression per entry, JSON lines that re-import as the
// originals, attachment listers, and the failures that end an export.
#include "db/export.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>

#include "db_test_util.h"
#include "db/web_repr.h"
#include "indexers/activitystreams.h"
#include "input/import.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;
using dbtest::json;
using dbtest::LogCapture;
using dbtest::note;

// Runs whole exports from a database in a temporary directory and reads the zips back with libzip.
// A test adds posts and attachments, exports, loads the archive into ZipEntry values with
// read_zip, and lets expect_head check the fixed first entries; after that, index 2 means the
// activitystreams lines and index 3 the twitter lines. expect_lines_reimport sends such lines
// through extraction again and compares the result with what the database shows. Further tests
// call the attachment listers directly, or make an export fail and look at what is left on disk.
struct ZipEntry {
  std::string name;
  std::uint16_t method = 0;
  std::time_t mtime = 0;
  std::string data;
};

std::vector<ZipEntry> read_zip(const fs::path& path) {
  int err = 0;
  // ZIP_CHECKCONS makes libzip apply stricter consistency checks on opening, so a badly built
  // archive fails here and not at some later entry.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(archive, nullptr) << "zip_open error " << err;
  std::vector<ZipEntry> entries;
  // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value,
  // hence the explicit way out with an empty list.
  if (archive == nullptr) return entries;
  // Goes by index, which keeps the order the entries have in the archive; the tests rely on it.
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    // st.name points into memory that libzip owns; the copy into a string keeps the name usable
    // after zip_close.
    ZipEntry entry{st.name, st.comp_method, st.mtime, {}};
    entry.data.resize(st.size);
    // Directories and empty line files have no bytes to read and keep their empty data. For the
    // others st.size is the uncompressed size, and a single read has to deliver all of it.
    if (st.size > 0) {
      zip_file_t* file = zip_fopen_index(archive, i, 0);
      EXPECT_EQ(zip_fread(file, entry.data.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(file);
    }
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  return entries;
}

std::vector<std::string> names_of(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// The two attachment groups come in no fixed order; everything before them does.
void expect_head(const std::vector<std::string>& names) {
  // Makes sure that the positions read below exist; a shorter list returns from here.
  ASSERT_GE(names.size(), 8u);
  EXPECT_EQ(names[0], "korvane-export/");
  EXPECT_EQ(names[1], "korvane-export/korvane-export.json");
  EXPECT_EQ(names[2], "korvane-export/activitystreams.jsonlines");
  EXPECT_EQ(names[3], "korvane-export/twitter.jsonlines");
  EXPECT_EQ(names[4], "korvane-export/bluesky.jsonlines");
  EXPECT_EQ(names[5], "korvane-export/attachments/");
}

// Each JSON line extracted again must give a post (or like, or bookmark) the database already
// shows.
void expect_lines_reimport(Database& db, SourceType type, const std::string& lines) {
  // The limit has to stay above the number of records in a test's database, since a record beyond
  // it would make its own exported line look unknown. ItemKind::all is needed because likes and
  // bookmarks are exported into the same lines.
  auto shown = db.search("", 0, 100'000, SearchOrder::Newest, ItemKind::all);
  ASSERT_TRUE(shown.ok());
  std::set<std::string> originals;
  for (const auto& post : shown->posts) originals.insert(web_repr_text(post));
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = lines.find('\n', start);
    // Each line must end in a newline, the last one included; without this stop, npos + 1 would
    // wrap to 0 and the loop would begin again.
    ASSERT_NE(end, std::string::npos);
    auto source = json_text_to_bson(std::string_view(lines).substr(start, end - start));
    ASSERT_TRUE(source.ok());
    auto doc = indexers::extract(type, source->view());
    ASSERT_TRUE(doc.ok()) << doc.error().full();
    auto post = IndexedPost::from_new_document(std::move(doc).value());
    ASSERT_TRUE(post.ok());
    // Shows that a line leads back to a known record, but not that each record has a line. For
    // that the tests count the lines or compare them directly.
    EXPECT_EQ(originals.count(web_repr_text(*post)), 1u) << post->url;
    start = end + 1;
  }
}

class ExportTest : public testing::Test {
 protected:
  void SetUp() override { db_.emplace(dbtest::open_db(tmp_.path() / "db")); }
  Database& db() { return *db_; }
  // Lies beside the db directory, which is why the later directory counts expect two entries after
  // an export and one without it.
  fs::path zip_path() const { return tmp_.path() / "out.zip"; }

  test::TempDir tmp_;
  std::optional<Database> db_;
};

TEST_F(ExportTest, EmptyDatabase) {
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(cli_export(db(), zip_path()).ok());
  auto entries = read_zip(zip_path());
  auto names = names_of(entries);
  // The top directory, the format file, three line files, the attachments directory and one
  // directory per source: 1 + 1 + 3 + 1 + 3. They are there even when nothing was stored.
  ASSERT_EQ(names.size(), 9u);
  expect_head(names);
  // Compared as a set, because the order of the per-source directories is not fixed.
  EXPECT_EQ(std::set<std::string>(names.begin() + 6, names.end()),
            (std::set<std::string>{"korvane-export/attachments/activitystreams/",
                                   "korvane-export/attachments/twitter/", "korvane-export/attachments/bluesky/"}));
  EXPECT_EQ(entries[1].data,
            "{\"format\":\"korvane-export\",\"version\":1,\"sources\":[\"activitystreams\",\"twitter\",\"bluesky\"]}\n");
  EXPECT_EQ(entries[2].data, "");
  EXPECT_EQ(entries[3].data, "");
  EXPECT_EQ(entries[4].data, "");
  // The times must fall between the start of the test and now. An entry written at second 5 may be
  // stored as second 4, so both bounds get two seconds of room.
  for (const auto& e : entries) {
    EXPECT_GE(e.mtime + 2, before) << e.name;  // zip times have a two-second resolution
    EXPECT_LE(e.mtime, std::time(nullptr) + 2) << e.name;
  }
}

TEST_F(ExportTest, PostsAndAttachments) {
  {
    auto inserter = db().inserter();
    ASSERT_TRUE(inserter.ok());
    // The note names two files, of which only a.png is stored below; gone.png stands for an
    // attachment that was never fetched or got lost.
    for (auto post : {note(1, "2022-01-01T00:00:00Z", "with media",
                           {"/media_attachments/files/1/a.png", "/media_attachments/files/1/gone.png"}),
                      dbtest::make_post(SourceType::activitystreams,
                                        dbtest::as_boost(2, "2022-01-02T00:00:00Z")),
                      dbtest::make_post(SourceType::twitter,
                                        dbtest::tweet("10", "Mon Jan 03 08:00:00 +0000 2022", "tweet",
                                                      {"http://pbs.twimg.com/media/AAA.jpg"}))}) {
      ASSERT_TRUE(inserter->add_status(std::move(post)).ok());
    }
    // Stored without the leading slash that the post's address has: the lister removes it, and the
    // names have to agree for the export to find the file.
    ASSERT_TRUE(inserter->add_attachment(SourceType::activitystreams,
                                         "media_attachments/files/1/a.png", "PNGDATA").ok());
    ASSERT_TRUE(inserter->add_attachment(SourceType::twitter, "tweet_media/10-AAA.jpg",
                                         std::string(50'000, 'j')).ok());
    ASSERT_TRUE(inserter->commit().ok());
  }
  // A CSV-row tweet has a string source: its line is written, its attachments cannot be listed.
  dbtest::add_posts(db(), {dbtest::make_post(
                              SourceType::twitter,
                              json("20,,,,,2022-01-04 10:00:00 +0000,web,csv tweet,"))});

  // Has to exist before the export to catch its messages.
  LogCapture log;
  // Neither the missing attachment nor the post whose attachments cannot be listed ends the
  // export; both are logged and the rest is written.
  ASSERT_TRUE(cli_export(db(), zip_path()).ok());
  EXPECT_TRUE(log.contains(
      "failed to get attachment korvane-export/attachments/activitystreams/media_attachments/files/1/gone.png: "
      "couldnt open attachment"));
  auto entries = read_zip(zip_path());
  auto names = names_of(entries);
  expect_head(names);
  std::map<std::string, const ZipEntry*> by_name;
  // The map points into entries, which must not grow or move while it is in use.
  for (const auto& e : entries) by_name[e.name] = &e;
  // The nine entries of an empty export and the two stored files; gone.png gets none.
  ASSERT_EQ(entries.size(), 11u) << testing::PrintToString(names);

  const auto* as_lines = by_name.at("korvane-export/activitystreams.jsonlines");
  EXPECT_EQ(as_lines->method, ZIP_CM_DEFLATE);
  // One line for the note and one for the boost.
  EXPECT_EQ(std::count(as_lines->data.begin(), as_lines->data.end(), '\n'), 2);
  expect_lines_reimport(db(), SourceType::activitystreams, as_lines->data);
  const auto* tw_lines = by_name.at("korvane-export/twitter.jsonlines");
  // The tweet and the CSV row, whose line is there although its attachments could not be listed.
  EXPECT_EQ(std::count(tw_lines->data.begin(), tw_lines->data.end(), '\n'), 2);
  EXPECT_TRUE(log.contains("failed to extract attachments from post "));
  EXPECT_TRUE(log.contains(": source not object"));
  expect_lines_reimport(db(), SourceType::twitter, tw_lines->data);

  const auto* png = by_name.at("korvane-export/attachments/activitystreams/media_attachments/files/1/a.png");
  EXPECT_EQ(png->data, "PNGDATA");
  EXPECT_EQ(png->method, ZIP_CM_STORE);
  const auto* jpg = by_name.at("korvane-export/attachments/twitter/tweet_media/10-AAA.jpg");
  EXPECT_EQ(jpg->data, std::string(50'000, 'j'));
  // Fifty thousand equal bytes would shrink to almost nothing, so finding them stored shows that
  // media are left uncompressed whatever they contain.
  EXPECT_EQ(jpg->method, ZIP_CM_STORE);
  // Inner directories of attachment names get no entries of their own.
  EXPECT_EQ(by_name.count("korvane-export/attachments/activitystreams/media_attachments/"), 0u);
}

TEST_F(ExportTest, DuplicateEntryNameEndsTheExport) {
  // Two stored tweets with one id under two screen names name the same attachment.
  dbtest::add_posts(db(), {
      dbtest::make_post(SourceType::twitter, dbtest::tweet("10", "Mon Jan 03 08:00:00 +0000 2022", "a",
                                                           {"http://pbs.twimg.com/media/A.jpg"}, "one")),
      dbtest::make_post(SourceType::twitter, dbtest::tweet("10", "Mon Jan 03 08:00:00 +0000 2022", "b",
                                                           {"http://pbs.twimg.com/media/A.jpg"}, "two")),
  });
  {
    auto inserter = db().inserter();
    ASSERT_TRUE(inserter.ok());
    // Stored once, but both tweets lead to it: the name is made from the tweet's id and the file's
    // name, and the screen name plays no part. The second attempt to add it ends the export,
    // unlike a missing attachment, which is only logged.
    ASSERT_TRUE(inserter->add_attachment(SourceType::twitter, "tweet_media/10-A.jpg", "jpg").ok());
    ASSERT_TRUE(inserter->commit().ok());
  }
  auto exported = cli_export(db(), zip_path());
  ASSERT_FALSE(exported.ok());
  EXPECT_EQ(exported.error().message(),
            "Duplicate filename: korvane-export/attachments/twitter/tweet_media/10-A.jpg");
}

TEST_F(ExportTest, FullDiskEndsTheExportWithAnError) {
  // On Linux, opening /dev/full works and writing to it fails for lack of space; where it does not
  // exist there is nothing to test.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::vector<IndexedPost> posts;
  for (int i = 0; i < 200; ++i) {
    std::string body;
    // Gives 40,000 mostly different numbers, such as 112648 for i = 1 and w = 1. They compress
    // poorly, so enough data reaches the device for the failure to show while the records are
    // written, which is the place the message names.
    for (int w = 0; w < 200; ++w) body += std::to_string(i * 7919 + w * 104729) + " ";
    posts.push_back(note(i, "2022-01-01T00:00:00Z", body));
  }
  dbtest::add_posts(db(), std::move(posts));
  auto exported = cli_export(db(), "/dev/full");
  ASSERT_FALSE(exported.ok());
  EXPECT_EQ(exported.error().message(), "unhandled failure in export_type(), couldnt write to archive");
}

TEST_F(ExportTest, TargetThatCannotBeCreated) {
  // The directories on the way to the target are not created; the system's own error text is what
  // the caller gets.
  auto exported = cli_export(db(), tmp_.path() / "no" / "such" / "dir.zip");
  ASSERT_FALSE(exported.ok());
  EXPECT_EQ(exported.error().message(), "No such file or directory (os error 2)");
}

TEST_F(ExportTest, RealMastodonArchive) {
  const fs::path archive = fs::path(KOR_FIXTURES_DIR) / "mastodon-hikurry.tar.gz";
  auto imported = input::file_import(db(), archive, [](double) {});
  ASSERT_TRUE(imported.ok()) << imported.error().full();
  std::vector<float> progress;
  ASSERT_TRUE(cli_export(db(), zip_path(), nullptr, false, [&](float p) { progress.push_back(p); }).ok());
  // The bar moves while the records are written and ends full.
  ASSERT_GE(progress.size(), 3u);
  // Progress may repeat a value but must not go back.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_GT(progress.front(), 0.0f);
  // The first report has to come early, not after most of the work is done.
  EXPECT_LT(progress.front(), 0.5f);
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);
  auto entries = read_zip(zip_path());
  expect_head(names_of(entries));
  const std::string& lines = entries[2].data;
  // 1476 posts, 498 likes, 149 bookmarks.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1476 + 498 + 149);
  EXPECT_EQ(entries[3].data, "");
  std::size_t media = 0;
  for (const auto& e : entries) {
    // The prefix reaches one level below the source's directory entry, so that entry is not
    // counted as media.
    if (e.name.rfind("korvane-export/attachments/activitystreams/media_attachments/", 0) == 0) ++media;
  }
  EXPECT_EQ(media, 26u);
  // That makes 2123 lines, well below the limit of the search this compares with.
  expect_lines_reimport(db(), SourceType::activitystreams, lines);
}

// Likes and bookmarks are exported with the posts, as the records they are stored as, and
// read back as themselves.
TEST_F(ExportTest, LikesAndBookmarksRoundTrip) {
  const json twitter_like = {{"like",
                              {{"tweetId", "1588107571940016128"},
                               {"fullText", "async approach"},
                               {"expandedUrl", "https://twitter.com/i/web/status/1588107571940016128"}}}};
  // A Mastodon status id carries its creation time in milliseconds above the lowest 16 bits:
  // 100532741303956178 shifted right by 16 is 1534007893431, or 2018-08-11T17:18:13.431Z.
  // saved_record gets no time, yet the exported record below has this one as published.
  const std::string address = "https://mastodon.social/users/robotspacer/statuses/100532741303956178";
  std::vector<IndexedPost> posts{note(1, "2023-03-01T10:00:00Z", "mine"),
                                 dbtest::make_post(SourceType::twitter, twitter_like)};
  // The like and the bookmark share one address and must still be kept as two records.
  for (auto type : {ItemType::like, ItemType::bookmark}) {
    auto record = indexers::activitystreams::saved_record(type, address);
    posts.push_back(IndexedPost::from_new_document(indexers::activitystreams::extract_saved(record.view()).value()).value());
  }
  dbtest::add_posts(db(), std::move(posts));
  ExportStats stats;
  ASSERT_TRUE(cli_export(db(), zip_path(), &stats).ok());
  EXPECT_EQ(stats.posts, 1u);
  // The like from Twitter and the one from Mastodon are counted together.
  EXPECT_EQ(stats.likes, 2u);
  EXPECT_EQ(stats.bookmarks, 1u);
  // unreadable is left out of the text while it is zero; a later test shows it with a count.
  EXPECT_EQ(export_counts_text(stats), "posts=1 likes=2 bookmarks=1 media=0 missing=0");
  auto entries = read_zip(zip_path());
  expect_head(names_of(entries));
  // The note, the like and the bookmark.
  EXPECT_EQ(std::count(entries[2].data.begin(), entries[2].data.end(), '\n'), 3);
  EXPECT_NE(entries[2].data.find(R"({"type":"Bookmark","object":")" + address + R"(","published":"2018-08-11T17:18:13.431Z"})"),
            std::string::npos)
      << entries[2].data;
  // The like has to come out exactly as it went in, with nothing added for the time it does not
  // have.
  EXPECT_EQ(entries[3].data, twitter_like.dump() + "\n");
  expect_lines_reimport(db(), SourceType::activitystreams, entries[2].data);
  expect_lines_reimport(db(), SourceType::twitter, entries[3].data);
}

TEST(AttachmentListers, ActivityStreams) {
  struct Case {
    json source;
    bool ok;
    std::vector<std::string> names;
    const char* error;
  };
  // One leading slash is removed, so "//x" becomes "/x" and "rel/b.png" stays. Elements without a
  // text url are passed over, and an attachment that is a single object instead of an array lists
  // nothing. A plain address as object is an error for a Create, but not for a Like or Bookmark,
  // which have no files.
  const Case cases[] = {
      {dbtest::as_note(1, "2022-01-01T00:00:00Z", "x", {"/media_attachments/a.png", "rel/b.png"}), true,
       {"media_attachments/a.png", "rel/b.png"}, ""},
      {dbtest::as_boost(1, "2022-01-01T00:00:00Z"), true, {}, ""},
      {json{{"type", "Create"}, {"object", {{"attachment", {{{"url", 5}}, "x", {{"url", "//x"}}}}}}},
       true, {"/x"}, ""},
      {json{{"type", "Create"}, {"object", {{"attachment", {{"url", "/a"}}}}}}, true, {}, ""},
      {json{{"type", "Create"}, {"object", "https://x"}}, false, {}, "source has no .object"},
      {json{{"type", "Like"}, {"object", "https://x"}, {"published", "2022-01-01T00:00:00Z"}}, true, {}, ""},
      {json{{"type", "Bookmark"}, {"object", "https://x"}, {"published", "2022-01-01T00:00:00Z"}}, true, {}, ""},
      {json("row"), false, {}, "source not object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.dump());
    // The BSON value is a temporary that lives to the end of this statement, long enough for the
    // lister to read it through the view.
    auto names = list_activitystreams_files(json_to_bson(c.source).value().view());
    ASSERT_EQ(names.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*names, c.names);
    } else {
      EXPECT_EQ(names.error().message(), c.error);
    }
  }
}

TEST(AttachmentListers, Twitter) {
  // The first variant has a query that must not end up in the file name, the second has no url and
  // is passed over, and the third shows that a playlist is listed like a video file.
  json video = {{"type", "video"},
                {"video_info",
                 {{"variants",
                   {{{"url", "https://video.twimg.com/v/1/vid/720/abc.mp4?tag=10"}},
                    {{"bitrate", 1}},
                    {{"url", "https://video.twimg.com/v/1/pl/list.m3u8"}}}}}}};
  // Has neither a type nor a slash in its address: it still counts as a photo, and the whole
  // address serves as the file name.
  json photo_no_type = {{"media_url", "noslash.png"}};
  struct Case {
    json source;
    bool ok;
    std::vector<std::string> names;
    const char* error;
  };
  const Case cases[] = {
      {dbtest::tweet("7", "Mon Jan 03 08:00:00 +0000 2022", "x", {"http://p/m/A.jpg", "http://p/m/B.png"}),
       true, {"tweet_media/7-A.jpg", "tweet_media/7-B.png"}, ""},
      {json{{"id_str", "8"}, {"entities", {{"media", {video, photo_no_type, {{"type", "poll"}}}}}}}, true,
       {"tweet_media/8-abc.mp4", "tweet_media/8-list.m3u8", "tweet_media/8-noslash.png"}, ""},
      // extended_entities wins even when it is not a document.
      {json{{"id_str", "9"}, {"extended_entities", nullptr}, {"entities", {{"media", {photo_no_type}}}}},
       true, {}, ""},
      {json{{"entities", {{"media", {photo_no_type}}}}}, false, {},
       "could not list attachments (no id_str on post)"},
      {json{{"entities", {{"urls", json::array()}}}}, true, {}, ""},
      {json("1,2,3"), false, {}, "source not object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.dump());
    auto names = list_twitter_files(json_to_bson(c.source).value().view());
    ASSERT_EQ(names.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*names, c.names);
    } else {
      EXPECT_EQ(names.error().message(), c.error);
    }
  }
}

// An export meets posts the store can no longer read: it fails and writes nothing (an older
// file of that name stays as it was), or, when the caller keeps such exports, writes the rest
// and counts what is missing. No partial file is left beside the target either way.
TEST_F(ExportTest, UnreadablePostsFailTheExportOrAreCountedWhenKept) {
  dbtest::add_posts(db(), {note(1, "2022-01-01T00:00:00Z", "one"), note(2, "2022-01-02T00:00:00Z", "two"),
                           note(3, "2022-01-03T00:00:00Z", "three")});
  auto posts = posts_keyspace(db().impl().tables);
  ASSERT_TRUE(posts.ok());
  // Takes the post out of its keyspace directly, past the database's own methods, so the export
  // still expects three posts and can read two.
  ASSERT_TRUE(posts->remove("https://example.social/@me/2").ok());
  {
    // The block closes the file, which puts its text on disk before the export runs.
    std::ofstream older(zip_path());
    older << "an older export";
  }
  LogCapture log;
  ExportStats stats;
  auto refused = cli_export(db(), zip_path(), &stats);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "1 stored posts could not be read, so nothing was exported; korvane export --keep-unreadable PATH exports "
            "the 2 others");
  // The counts are filled in even when the export is refused, so a caller can say how much is
  // unreadable.
  EXPECT_EQ(stats.unreadable, 1u);
  std::ifstream older(zip_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(older), {}), "an older export");
  // A partial file left beside the target would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 2) << "db and out.zip only";

  // Uses the same stats again: the counts of 2 and 1 below show that a run starts from zero and
  // does not add to the refused one.
  ASSERT_TRUE(cli_export(db(), zip_path(), &stats, /*keep_unreadable=*/true).ok());
  EXPECT_EQ(stats.posts, 2u);
  EXPECT_EQ(stats.unreadable, 1u);
  EXPECT_EQ(export_counts_text(stats), "posts=2 likes=0 bookmarks=0 media=0 missing=0 unreadable=1");
  auto entries = read_zip(zip_path());
  expect_head(names_of(entries));
  EXPECT_EQ(std::count(entries[2].data.begin(), entries[2].data.end(), '\n'), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 2);
}

// A write that fails half-way leaves neither a short file under the target's name nor the
// partial file beside it.
TEST_F(ExportTest, AFailedWriteLeavesNoFileBehind) {
  // The callback writes to the descriptor it is given, and its result decides what happens to the
  // file: an error is passed on unchanged and nothing stays on disk, success puts the file under
  // the target's name.
  auto failed = write_file_whole(zip_path(), [](int fd) -> Result<void> {
    if (::write(fd, "PK\x03\x04 half", 9) != 9) return Error("short write");
    return Error("the disk filled up");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "the disk filled up");
  EXPECT_FALSE(fs::exists(zip_path()));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1) << "the db only";

  ASSERT_TRUE(write_file_whole(zip_path(), [](int fd) -> Result<void> {
                if (::write(fd, "whole", 5) != 5) return Error("short write");
                return ok();
              }).ok());
  std::ifstream in(zip_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "whole");
  struct stat st {};
  ASSERT_EQ(::stat(zip_path().c_str(), &st), 0);
  // The mask can be read only by setting another, so it is set to 0 and put back at once. It
  // belongs to the whole process, so no file should be created between the two calls.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 this gives 0644. A temporary file made with tighter permissions and then
  // renamed would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "the mode a newly created file gets";
}

}  // namespace
}  // namespace korvane::db

// korvane's own export read back: a restored database exports what the first one did, for
// every real archive and for all of them in one database; refused lines name their number.
#include "input/korvane_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <map>

#include "db/export.h"
#include "db/web_repr.h"
#include "input/import.h"
#include "support/archive_gen.h"
#include "support/temp_dir.h"
#include "../db/db_test_util.h"

namespace korvane::input {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::Container;
using testsupport::file_entry;

const fs::path kFixtures = KOR_FIXTURES_DIR;

// An export's content: each .jsonlines file as its sorted lines (the index walk gives no fixed
// order), every other file as its bytes.
using ExportContent = std::map<std::string, std::string>;

// Reduces an export to a form in which two exports can be compared by name and content. If the
// archive cannot be opened, a test failure is recorded and the result is empty.
ExportContent read_export(const fs::path& path) {
  ExportContent content;
  int err = 0;
  // ZIP_CHECKCONS makes libzip run stricter consistency checks on the archive when opening it, so
  // a badly written export already fails here.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(archive, nullptr) << "zip_open error " << err;
  if (archive == nullptr) return content;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    std::string data(st.size, '\0');
    // An empty entry is not read but still gets its place in the map, so its presence is compared
    // as well.
    if (st.size > 0) {
      zip_file_t* file = zip_fopen_index(archive, i, 0);
      EXPECT_EQ(zip_fread(file, data.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(file);
    }
    std::string name = st.name;
    if (name.ends_with(".jsonlines")) {
      std::vector<std::string> lines;
      std::size_t start = 0;
      // Splits at newlines. For "a\nb" it takes "a", then "b" up to the end of the data, as no
      // newline follows. For "a\n" the start reaches the end after "a", so a final newline adds no
      // empty line.
      while (start < data.size()) {
        std::size_t end = data.find('\n', start);
        if (end == std::string::npos) end = data.size();
        lines.push_back(data.substr(start, end - start));
        start = end + 1;
      }
      std::sort(lines.begin(), lines.end());
      data.clear();
      // Every line gets a newline back, including a last one that had none. A missing final
      // newline therefore makes no difference between two exports, and line_count can count
      // newlines.
      for (const auto& line : lines) data += line + "\n";
    }
    content[name] = std::move(data);
  }
  zip_close(archive);
  return content;
}

// Counts the records of all .jsonlines files. This relies on read_export ending each line with a
// newline.
std::size_t line_count(const ExportContent& content) {
  std::size_t lines = 0;
  for (const auto& [name, data] : content) {
    if (name.ends_with(".jsonlines")) lines += static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
  }
  return lines;
}

// Returns a failed import as an error instead of failing the test itself, so the caller can expect
// a refusal and look at its message.
Result<std::string> import_into(db::Database& db, const fs::path& archive) {
  std::string summary;
  KOR_TRY(file_import(db, archive, nullptr, &summary));
  return summary;
}

// Every post as the web shows it, sorted: what a restore must give back beside the export.
std::vector<std::string> shown_posts(db::Database& db) {
  // The limit is far above the number of posts in the fixtures, so a single page holds them all.
  // ItemKind::all brings in likes and bookmarks too.
  auto shown = db.search("", 0, 1'000'000, db::SearchOrder::Newest, db::ItemKind::all);
  EXPECT_TRUE(shown.ok());
  std::vector<std::string> out;
  if (!shown.ok()) return out;
  for (const auto& post : shown->posts) out.push_back(db::web_repr_text(post));
  std::sort(out.begin(), out.end());
  return out;
}

class KorvaneExportTest : public ::testing::Test {
 protected:
  // Each name is a directory of its own under the temporary one, so a test can have several
  // separate databases.
  db::Database open(const std::string& name) { return dbtest::open_db(tmp_.path() / name); }

  // Imports the archives into one database, exports it, restores the export into a second one
  // and exports that: both exports hold the same, and both databases show the same posts.
  void expect_round_trip(const std::vector<std::string>& archives) {
    const fs::path first_zip = tmp_.path() / "first.zip";
    const fs::path second_zip = tmp_.path() / "second.zip";
    std::vector<std::string> first_posts;
    {
      // This database lives only inside the block. When the restore starts it is closed, and what
      // remains of it is the export file and the list of its posts.
      db::Database first = open("first");
      for (const auto& archive : archives) {
        auto imported = import_into(first, kFixtures / archive);
        ASSERT_TRUE(imported.ok()) << archive << ": " << imported.error().full();
      }
      db::ExportStats stats;
      ASSERT_TRUE(db::cli_export(first, first_zip, &stats).ok());
      first_posts = shown_posts(first);
    }
    db::Database second = open("second");
    auto restored = import_into(second, first_zip);
    ASSERT_TRUE(restored.ok()) << restored.error().full();
    // The leading space matters: without it "10 rejected" would match as well. A restore has to
    // accept every line that korvane itself exported.
    EXPECT_THAT(*restored, HasSubstr(" 0 rejected"));
    ASSERT_TRUE(db::cli_export(second, second_zip).ok());

    const ExportContent first = read_export(first_zip);
    const ExportContent second_content = read_export(second_zip);
    // Two empty exports would be equal too, so the first must hold at least one record for the
    // comparison to mean anything.
    EXPECT_GT(line_count(first), 0u);
    // With equally many files, finding every name of the first export in the second proves that
    // both have the same set of names.
    ASSERT_EQ(first.size(), second_content.size());
    for (const auto& [name, data] : first) {
      ASSERT_EQ(second_content.count(name), 1u) << name;
      // Compares with == inside EXPECT_TRUE, so a failure prints the file's name and not the two
      // contents, which can be very large.
      EXPECT_TRUE(second_content.at(name) == data) << name << " differs after the restore";
    }
    // The exports could agree and the restored posts still be displayed differently, so the web
    // form is compared separately.
    EXPECT_EQ(shown_posts(second), first_posts);
  }

  test::TempDir tmp_;
};

// Joins the round trip helper with a parameter, the file name of one fixture archive.
class FixtureRoundTrip : public KorvaneExportTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FixtureRoundTrip, RestoredDatabaseExportsTheSame) { expect_round_trip({GetParam()}); }

// Each value becomes a test of its own, so a failure points to one archive and the others still
// run.
INSTANTIATE_TEST_SUITE_P(RealArchives, FixtureRoundTrip,
                         ::testing::Values("mastodon-dealingwith.zip", "mastodon-hikurry.tar.gz",
                                           "twitter-andreruffert.zip", "twitter-dsajgiouawj.zip",
                                           "twitter-06b-grailbird.zip", "twitter-06b-csv.zip",
                                           "bluesky-bnewbold.car", "bluesky-paul-staging.car"));

// Mixes Mastodon, Twitter and Bluesky items in one export. The two 06b archives hold the same
// tweets, so this also covers a database in which imports were merged: the full export comes first
// and the CSV rows after it find their tweets already stored.
TEST_F(KorvaneExportTest, AllArchivesInOneDatabaseRoundTrip) {
  expect_round_trip({"mastodon-dealingwith.zip", "mastodon-hikurry.tar.gz", "twitter-andreruffert.zip",
                     "twitter-dsajgiouawj.zip", "twitter-06b-grailbird.zip", "twitter-06b-csv.zip",
                     "bluesky-bnewbold.car", "bluesky-paul-staging.car"});
}

// A hand-made export: bad lines are refused by number, the good ones and their media import.
TEST_F(KorvaneExportTest, BadLinesAreRefusedByNumberAndTheRestImports) {
  // The attachment's path starts with a slash here, while the medium is looked up below without
  // it.
  const std::string note = dbtest::as_note(1, "2022-01-01T00:00:00Z", "kept",
                                           {"/media_attachments/files/1/a.png"}).dump();
  const std::string other = dbtest::as_note(2, "2022-01-02T00:00:00Z", "also kept").dump();
  const std::string tweet = dbtest::tweet("10", "Mon Jan 03 08:00:00 +0000 2022", "a tweet").dump();
  // A hand-made export: its record files, the number of posts that must arrive, and the log texts
  // expected on the way.
  struct Case {
    const char* what;
    std::string manifest;  // empty: none
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t posts;
    std::vector<std::string> refusals;  // substrings of the warnings
  };
  // The two manifests differ only in their version. The higher one must lead to a warning, not to
  // a refusal of the whole export.
  const std::string v1 = R"({"format":"korvane-export","version":1,"sources":["activitystreams","twitter"]})";
  const std::string v7 = R"({"format":"korvane-export","version":7,"sources":["activitystreams","twitter"]})";
  const Case cases[] = {
      {"hand-edited lines",
       v1,
       {{"activitystreams.jsonlines", note + "\n{\"type\": \"Create\", \"object\": \n" + other + "\n"},
        {"twitter.jsonlines", "[1,2]\n" + tweet}},
       3,
       {"activitystreams.jsonlines line 2 refused: not valid JSON",
        "twitter.jsonlines line 1 refused: not a record this korvane can read"}},
      {"a future korvane's export with a source type this one does not know",
       v7,
       {{"activitystreams.jsonlines", note + "\n" + other + "\n"},
        {"twitter.jsonlines", tweet + "\n"},
        {"mastodon3.jsonlines", "\n{\"what\":\"new\"}\n"}},
       3,
       {"newer korvane (format version 7",
        "mastodon3.jsonlines line 2 refused: the source type \"mastodon3\" is not one this korvane knows"}},
      {"an export from before the manifest", "", {{"activitystreams.jsonlines", note + "\n" + other}, {"twitter.jsonlines", tweet}}, 3, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<testsupport::ArchiveEntry> entries;
    if (!c.manifest.empty()) entries.push_back(file_entry("korvane-export/korvane-export.json", c.manifest));
    for (const auto& [name, data] : c.files) entries.push_back(file_entry("korvane-export/" + name, data));
    entries.push_back(file_entry("korvane-export/attachments/activitystreams/media_attachments/files/1/a.png", "PNG"));
    // No record refers to this file.
    entries.push_back(file_entry("korvane-export/attachments/activitystreams/media_attachments/files/9/other.png", "X"));
    const fs::path zip = tmp_.path() / ("case" + std::to_string(n) + ".zip");
    ASSERT_TRUE(testsupport::write_archive(zip, Container::Zip, entries).ok());
    // The number goes up only here, after the zip was named, so case0.zip is imported into db0,
    // and so on.
    db::Database db = open("db" + std::to_string(n++));
    // Must exist before the import starts, because the refusals are looked for in the log. The
    // summary gives only their number.
    dbtest::LogCapture log;
    auto summary = import_into(db, zip);
    ASSERT_TRUE(summary.ok()) << summary.error().full();
    auto all = db.search("", 0, 100, db::SearchOrder::Newest, db::ItemKind::all);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->total, c.posts) << *summary;
    // In the version 7 case one of the two expected texts is the warning about the newer format,
    // not a refused line, so 2 - 1 = 1 is rejected. The other cases expect 2 and 0.
    EXPECT_THAT(*summary, HasSubstr(fmt::format("{} rejected", c.refusals.size() - (c.manifest == v7 ? 1 : 0))));
    for (const auto& refusal : c.refusals) EXPECT_TRUE(log.contains(refusal)) << refusal;
    // The named medium is stored; the one no record names is not.
    EXPECT_EQ(*db.get_attachment("activitystreams", "media_attachments/files/1/a.png"), "PNG");
    EXPECT_FALSE(db.get_attachment("activitystreams", "media_attachments/files/9/other.png").ok());
  }
}

// Unlike a bad line, a manifest with another format fails the whole import. Leaving the manifest
// out altogether is accepted, as the last case of the test above shows.
TEST_F(KorvaneExportTest, ForeignManifestIsRefused) {
  const fs::path zip = tmp_.path() / "foreign.zip";
  ASSERT_TRUE(testsupport::write_archive(zip, Container::Zip,
                                         {file_entry("x/korvane-export.json", R"({"format":"something else"})"),
                                          file_entry("x/twitter.jsonlines", "")})
                  .ok());
  db::Database db = open("db");
  auto imported = import_into(db, zip);
  ASSERT_FALSE(imported.ok());
  EXPECT_THAT(imported.error().message(),
              HasSubstr("korvane-export.json is not the manifest of a korvane export: its \"format\" is not"));
}

}  // namespace
}  // namespace korvane::input

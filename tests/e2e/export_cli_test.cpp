// The built program's export command on a real Twitter archive.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Puts the database option ahead of the subcommand and its arguments, so callers pass only what
// follows, such as {"export", path}. Each call is a separate process; the import and the exports
// share state only through the directory `db`.
test::ProcessResult run(const fs::path& db, std::vector<std::string> args) {
  test::ProcessOptions o;
  o.args = {KORVANE_BINARY, "--db-path", db.string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env["KOR_LOG"] = std::nullopt;
  o.timeout = std::chrono::seconds(300);
  return test::run_process(o);
}

TEST(ExportCli, RealTwitterArchive) {
  test::TempDir tmp;
  const fs::path db = tmp.path() / "db";
  const auto archive = (fs::path(KOR_FIXTURES_DIR) / "twitter-andreruffert.zip").string();
  // Every count below depends on this import, so a failure ends the test here.
  ASSERT_EQ(run(db, {"import", archive}).exit_status, 0);

  const fs::path out = tmp.path() / "export.zip";
  auto exported = run(db, {"export", out.string()});
  ASSERT_EQ(exported.exit_status, 0) << exported.err;
  // Counted, not listed: the archive names media it never held.
  EXPECT_NE(exported.out.find("exported 1986 posts, 1359 likes, 0 bookmarks and 25 media files to \"" + out.string() + "\""),
            std::string::npos)
      << exported.out;
  // One newline in the whole output means the summary is the only line printed there.
  EXPECT_EQ(std::count(exported.out.begin(), exported.out.end(), '\n'), 1);
  EXPECT_EQ(exported.err.find("failed to get attachment"), std::string::npos) << exported.err;

  int err = 0;
  // ZIP_CHECKCONS makes libzip apply stricter consistency checks and refuse an archive that fails
  // them.
  zip_t* zip = zip_open(out.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(zip, nullptr) << err;
  zip_stat_t st;
  ASSERT_EQ(zip_stat(zip, "korvane-export/twitter.jsonlines", 0, &st), 0);
  // st.size is the uncompressed size, so a single read must fill the buffer exactly.
  std::string lines(st.size, '\0');
  zip_file_t* file = zip_fopen(zip, "korvane-export/twitter.jsonlines", 0);
  ASSERT_EQ(zip_fread(file, lines.data(), st.size), static_cast<zip_int64_t>(st.size));
  zip_fclose(file);
  // The tweets and the likes.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1986 + 1359);
  // The entry must exist even with nothing to hold: a missing one fails here, a non-empty one on
  // the next check.
  ASSERT_EQ(zip_stat(zip, "korvane-export/activitystreams.jsonlines", 0, &st), 0);
  EXPECT_EQ(st.size, 0u);

  // Every media file the archive held, each once: the video's file is named by its variant URL
  // without the query string.
  int media = 0;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    std::string name = zip_get_name(zip, i, 0);
    // rfind with position 0 can match only at the start of the name, making this a prefix test.
    if (name.rfind("korvane-export/attachments/twitter/tweet_media/", 0) == 0) ++media;
  }
  EXPECT_EQ(media, 25);
  zip_close(zip);

  // The directory "missing" is never created, so the output file cannot be opened there.
  auto failed = run(db, {"export", (tmp.path() / "missing" / "x.zip").string()});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_NE(failed.err.find("Error: failed to export to \"" + (tmp.path() / "missing" / "x.zip").string() +
                            "\": No such file or directory (os error 2)"),
            std::string::npos)
      << failed.err;
}

}  // namespace
}  // namespace korvane

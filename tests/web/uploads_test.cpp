// Upload names and the clean-up of uploads a stopped server left behind.
#include "web/uploads.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>

#include "support/temp_dir.h"
#include "web/text.h"

namespace korvane::web {
namespace {

namespace fs = std::filesystem;

// Checks what becomes of a client's file name and of upload files left on disk. The two name tests
// run tables of inputs through the name functions, and SCOPED_TRACE names the input that failed.
// The last test works on real files in a temporary directory, where order matters: one file is
// locked before the sweep and released after it.
TEST(UploadNames, StoredNamesAreGeneratedAndKeepOnlyTheArchiveSuffix) {
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID. The match
  // covers the whole name, so any leftover client text fails it.
  constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  struct Case {
    std::string client;
    const char* suffix;
  };
  const Case kCases[] = {
      {"archive.zip", "\\.zip"},
      {"mastodon.tar.gz", "\\.tar\\.gz"},
      {std::string(300, 'x') + ".zip", "\\.zip"},
      {"a\r\nb.zip", "\\.zip"},
      {"../../etc/passwd", ""},
      {"", ""},
      {"x.ZIP", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.client);
    auto name = stored_upload_name(c.client);
    EXPECT_TRUE(RE2::FullMatch(name, std::string(kUuid) + c.suffix)) << name;
  }
  EXPECT_NE(stored_upload_name("a.zip"), stored_upload_name("a.zip"));
}

TEST(UploadNames, DisplayNamesAreShortCleanText) {
  struct Case {
    std::string client;
    std::string shown;
  };
  const Case kCases[] = {
      {"archive.zip", "archive.zip"},
      {"../../etc/first.zip", "first.zip"},
      {"C:\\Users\\me\\twitter.zip", "twitter.zip"},
      {"a\r\nb\x1b[2J.zip", "a??b?[2J.zip"},
      {"caf\xc3", "caf\xef\xbf\xbd"},
      {"", "upload"},
      {"dir/", "upload"},
      {"..", "upload"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(upload_display_name(c.client), c.shown);
  }
  // Cut to the limit on a character boundary.
  std::string long_name;
  // Each repeat is two bytes, 400 in all; a cut that may not split a pair loses at most one byte,
  // hence the lower bound of the limit minus one.
  for (int i = 0; i < 200; ++i) long_name += "\xc3\xa9";
  auto shown = upload_display_name(long_name);
  EXPECT_LE(shown.size(), kMaxDisplayName);
  EXPECT_GE(shown.size(), kMaxDisplayName - 1);
  EXPECT_TRUE(is_valid_utf8(shown));
}

TEST(StaleUploads, OnlyFilesNoQueueEntryHoldsAreRemoved) {
  korvane::test::TempDir dir;
  auto write = [&](const char* name) {
    std::ofstream(dir.path() / name) << "bytes";
    return dir.path() / name;
  };
  auto stale = write("left-by-a-killed-server.zip");
  auto waiting = write("still-queued.zip");
  auto hold = UploadHold::lock(waiting);
  ASSERT_NE(hold, nullptr);

  EXPECT_EQ(clean_stale_uploads(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(waiting)) << "an upload waiting for its import is kept";

  // An entry dropped before its import takes its copy with it.
  hold.reset();
  EXPECT_FALSE(fs::exists(waiting));
  // A directory that does not exist counts as zero removals.
  EXPECT_EQ(clean_stale_uploads(dir.path() / "missing"), 0u);
}

}  // namespace
}  // namespace korvane::web

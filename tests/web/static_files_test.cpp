// The embedded file table and the media-type guess.
#include "web/static_files.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <set>
#include <string>

namespace korvane::web {
namespace {

TEST(StaticFiles, TableIsSortedUniqueAndHashesMatchTheBytes) {
  auto table = StaticFiles::all();
  std::set<std::string> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    if (i > 0) {
      EXPECT_LT(std::string_view(table[i - 1].name), std::string_view(table[i].name));
    }
    EXPECT_TRUE(names.insert(table[i].name).second);
    EXPECT_FALSE(std::string_view(table[i].name).starts_with("/"));
    std::array<std::uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(table[i].data.data()), table[i].data.size(), digest.data());
    EXPECT_EQ(digest, table[i].hash);
    EXPECT_TRUE(table[i].last_modified.has_value());
  }
}

TEST(StaticFiles, GetFindsEveryEntryAndOnlyExactNames) {
  auto table = StaticFiles::all();
  if (table.empty()) GTEST_SKIP() << "static/ is empty in this checkout";
  for (const auto& entry : table) {
    auto found = StaticFiles::get(entry.name);
    ASSERT_TRUE(found.has_value()) << entry.name;
    EXPECT_EQ(found->data.data(), entry.data.data());
  }
  std::string first = table.front().name;
  EXPECT_FALSE(StaticFiles::get("/" + first).has_value());
  EXPECT_FALSE(StaticFiles::get(first + "x").has_value());
  EXPECT_FALSE(StaticFiles::get("").has_value());
  EXPECT_FALSE(StaticFiles::get("no/such/file.js").has_value());
  auto slash = first.find('/');
  if (slash != std::string::npos) {
    std::string backslashed = first;
    backslashed[slash] = '\\';
    EXPECT_TRUE(StaticFiles::get(backslashed).has_value()) << backslashed;
  }
}

TEST(StaticFiles, ShipsTheIconThatInstallNeeds) {
  auto icon = StaticFiles::get("favicon.png");
  if (!icon) GTEST_SKIP() << "favicon.png not in static/ yet";
  ASSERT_GE(icon->data.size(), 8u);
  EXPECT_EQ(icon->view().substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
}

TEST(GuessMime, ByExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    const char* type;
  };
  constexpr Case kCases[] = {
      {"js/lib.js", "text/javascript"},
      {"a.jpg", "image/jpeg"},
      {"tweet_media/x.jpeg", "image/jpeg"},
      {"favicon.png", "image/png"},
      {"x.gif", "image/gif"},
      {"index.css", "text/css"},
      {"notes.txt", "text/plain"},
      {"fonts/iosevka-slab-light.ttf", "font/ttf"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"index.html", "application/octet-stream"},
      {"favicon.ico", "application/octet-stream"},
      {"clip.mp4", "application/octet-stream"},
      {"PHOTO.JPG", "application/octet-stream"},  // case-sensitive
      {"highlight/LICENSE", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},  // only the last component counts
      {".js", "application/octet-stream"},          // a dot file has no extension
      {"x.\xff", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(guess_mime(c.path), c.type);
  }
}

}  // namespace
}  // namespace korvane::web

// The real Bluesky exports imported by the built program, one database each, and their counts
// asked of a served instance against their .expect.json; a second import stores nothing twice.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "served_database.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs the built program on each real export in a fresh temporary database and compares what it
// reports with the numbers in the export's .expect.json. The first import is judged by its
// messages on standard error, then by the counts a served instance gives for a table of queries.
// That instance lives in an inner block, so it is destroyed before the same file is imported
// again. A separate test keeps the list of exports equal to what the fixtures directory holds.
const fs::path kFixtures = KOR_FIXTURES_DIR;
// A new export needs its name here and a .expect.json beside it; the list test at the end fails
// when only one of the two is there.
const std::vector<std::string> kExports = {"bluesky-bnewbold.car", "bluesky-paul-staging.car", "bluesky-no-posts.car",
                                           "bluesky-incomplete-slice.car"};

// A missing or malformed expectation makes json::parse throw, so the test fails instead of running
// with zero counts.
json sidecar(const std::string& file) {
  std::ifstream in(kFixtures / (file + ".expect.json"));
  return json::parse(in);
}

class BlueskyImport : public testing::TestWithParam<std::string> {};

TEST_P(BlueskyImport, CountsMatchTheExpectation) {
  const std::string file = GetParam();
  // The object is const, so [] may only be used for keys that exist; only the years are optional
  // and are looked up with contains first.
  const json expected = sidecar(file);
  test::TempDir tmp;
  const fs::path db = tmp.path() / "db";
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);

  const auto posts = expected["posts"].get<std::uint64_t>();
  const auto reposts = expected["reposts"].get<std::uint64_t>();
  const auto likes = expected["likes"].get<std::uint64_t>();
  auto imported = e2e::korvane_import(db, home, kFixtures / file);
  ASSERT_EQ(imported.exit_status, 0) << imported.err.substr(0, 4000);
  // Posts and reposts are counted together as items, likes apart: 3 posts and 2 reposts must read
  // "5 items read, 5 new".
  EXPECT_NE(imported.err.find(fmt::format("{} items read, {} new, 0 updated, 0 unchanged, 0 rejected",
                                          posts + reposts, posts + reposts)),
            std::string::npos)
      << imported.err.substr(0, 4000);
  if (likes > 0) {
    EXPECT_NE(imported.err.find(fmt::format("likes: {} read, {} new", likes, likes)), std::string::npos)
        << imported.err.substr(0, 4000);
  }
  EXPECT_NE(imported.err.find(fmt::format("{} records of other kinds not imported",
                                          expected["other_collections"].get<std::uint64_t>())),
            std::string::npos);
  EXPECT_NE(imported.err.find("bookmarks are private on Bluesky"), std::string::npos);

  {
    e2e::ServedDatabase served(db, home);
    ASSERT_TRUE(served.serving()) << served.log();
    // Each row is a query, a kind and the wanted count. The empty kind covers posts and reposts
    // but no likes; "all" adds the likes.
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> checks = {
        {"", "", posts + reposts},
        {"source_type:bluesky", "", posts + reposts},
        {"source_type:twitter OR source_type:mastodon", "", 0},
        {"item_type:post", "", posts},
        {"item_type:boost", "", reposts},
        {"flags:reply", "", expected["replies"].get<std::uint64_t>()},
        {"", "likes", likes},
        {"liked:bsky.app", "likes", likes},
        {"source_type:bluesky", "all", posts + reposts + likes},
        {"", "bookmarks", 0},
    };
    // A year missing from the expectation must count 0. For 2021 the range is 20210101 to
    // 20211231.235959, and item_type:post keeps reposts out.
    for (int year = 2020; year <= 2026; ++year) {
      const auto& by_year = expected["by_year"];
      const std::string y = std::to_string(year);
      checks.emplace_back(fmt::format("item_type:post timef:[{}0101 TO {}1231.235959]", year, year), "",
                          by_year.contains(y) ? by_year[y].get<std::uint64_t>() : 0);
    }
    for (const auto& [query, kind, want] : checks) {
      auto got = served.count(query, kind);
      ASSERT_TRUE(got.has_value()) << query;
      EXPECT_EQ(*got, want) << file << ": kind " << kind << " " << query;
    }
  }

  // The same export again: nothing new.
  auto again = e2e::korvane_import(db, home, kFixtures / file);
  ASSERT_EQ(again.exit_status, 0) << again.err.substr(0, 4000);
  EXPECT_NE(again.err.find(fmt::format("{} items read, 0 new, 0 updated, {} unchanged", posts + reposts,
                                       posts + reposts)),
            std::string::npos)
      << again.err.substr(0, 4000);
}

// GoogleTest allows only letters, digits and underscores here: "bluesky-no-posts.car" becomes
// "bluesky_no_posts_car".
std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(RealExports, BlueskyImport, testing::ValuesIn(kExports), test_name);

TEST(BlueskyImportList, CoversEveryBlueskyFixture) {
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    const std::string name = entry.path().filename().string();
    // The 12 characters cut off are ".expect.json", which leaves the export's own name.
    if (name.starts_with("bluesky-") && name.ends_with(".expect.json")) present.insert(name.substr(0, name.size() - 12));
  }
  EXPECT_EQ(present, std::set<std::string>(kExports.begin(), kExports.end()));
}

}  // namespace
}  // namespace korvane

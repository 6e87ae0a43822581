// Every real archive of the fixtures imported by the built program, one database each, and
// its counts asked of a served instance: posts, per privacy word, per flag word, per item
// type, with attachments and per year, against the archive's .expect.json.
//
// Counts come from the "total" of a one-post /search page: `korvane search` prints posts,
// not a total, and stops at 10,000 (the grailbird archive has 14,068), while one served
// instance answers all of an archive's queries without re-extracting every match.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <tuple>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "served_database.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const fs::path kFixtures = KOR_FIXTURES_DIR;
const std::vector<std::string> kArchives = {"mastodon-hikurry.tar.gz",   "mastodon-dealingwith.zip",
                                            "twitter-andreruffert.zip",  "twitter-dsajgiouawj.zip",
                                            "twitter-06b-grailbird.zip", "twitter-06b-csv.zip"};

std::uint64_t value_or_zero(const json& map, const std::string& key) {
  return map.contains(key) ? map[key].get<std::uint64_t>() : 0;
}

json sidecar(const std::string& archive) {
  std::ifstream in(kFixtures / (archive + ".expect.json"));
  return json::parse(in);
}

// Retweets carry the boost flag like Mastodon boosts, which the sidecars' flag words predate.
json with_boost_flag(json expected, const std::string& archive) {
  if (archive.rfind("twitter-", 0) == 0 && value_or_zero(expected["by_item_type"], "boost") > 0) {
    expected["by_flag_word"]["boost"] = expected["by_item_type"]["boost"];
  }
  return expected;
}

// What the counts must be: the sidecar's own, except for the CSV archive (below).
json expectation(const std::string& archive) {
  if (archive != "twitter-06b-csv.zip") return with_boost_flag(sidecar(archive), archive);
  // Its sidecar reads the ten CSV columns by position and so fails at the first row; the
  // reader maps them by their header names, and the file then holds the same 14,068 tweets
  // as the grailbird export of the same account. Posts, privacy, item types (a boost is a
  // row with a retweeted_status_id or text starting "RT @", as grailbird's "RT @" tweets and
  // retweeted_status tweets) and years are the grailbird ones; a CSV row carries no entities
  // and no reply id the extraction reads, so no flag word and no attachment.
  json csv = sidecar(archive);
  json grailbird = sidecar("twitter-06b-grailbird.zip");
  EXPECT_EQ(csv["diagnostics"]["csv"]["rows_kept"], grailbird["posts"]) << "not the same tweets";
  json expected = grailbird;
  expected["import_ok"] = true;
  expected["by_flag_word"] = json::object();
  expected["with_attachments"] = 0;
  return with_boost_flag(expected, archive);
}

// Likes and bookmarks per archive, counted apart from the sidecars (which predate them) by
// reading the archives' files with Python: the elements of data/like.js, the addresses in the
// orderedItems of likes.json and bookmarks.json (each distinct, none refused).
// `found` are searches among the likes with their counts: a word of liked tweets' text, or
// the host of liked and bookmarked posts' addresses (counted over the addresses' hosts).
struct Saved {
  std::uint64_t likes = 0;
  std::uint64_t bookmarks = 0;
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> found;  // kind, query, count
};
const std::map<std::string, Saved> kSaved = {
    {"mastodon-hikurry.tar.gz", {498, 149, {{"likes", "liked:o3o.ca", 135}, {"bookmarks", "o3o.ca", 10}}}},
    {"mastodon-dealingwith.zip",
     {1115, 865, {{"likes", "mastodon.social", 235}, {"bookmarks", "liked:mastodon.social", 176}}}},
    {"twitter-andreruffert.zip", {1359, 0, {{"likes", "Schlandy", 1}, {"likes", "async", 3}}}},
    {"twitter-dsajgiouawj.zip", {4012, 0, {}}},
    {"twitter-06b-grailbird.zip", {0, 0, {}}},
    {"twitter-06b-csv.zip", {0, 0, {}}},
};

class FixtureCounts : public testing::TestWithParam<std::string> {};

TEST_P(FixtureCounts, MatchTheExpectation) {
  const std::string archive = GetParam();
  const json expected = expectation(archive);
  test::TempDir tmp;
  const fs::path db = tmp.path() / "db";
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);

  auto imported = e2e::korvane_import(db, home, kFixtures / archive);
  ASSERT_EQ(imported.exit_status, 0) << imported.err.substr(0, 4000);
  ASSERT_TRUE(expected["import_ok"].get<bool>()) << "the import succeeded where it should fail";
  EXPECT_NE(imported.err.find(fmt::format("{} items read, {} new, 0 updated, 0 unchanged, 0 rejected",
                                          expected["posts"].get<std::uint64_t>(),
                                          expected["posts"].get<std::uint64_t>())),
            std::string::npos)
      << imported.err.substr(0, 4000);

  const Saved saved = kSaved.at(archive);
  for (const auto& [what, n] : {std::pair<std::string, std::uint64_t>{"likes", saved.likes}, {"bookmarks", saved.bookmarks}}) {
    const std::string line = fmt::format("{}: {} read, {} new, 0 updated, 0 unchanged", what, n, n);
    EXPECT_EQ(imported.err.find(line) != std::string::npos, n > 0) << line << "\n" << imported.err.substr(0, 4000);
  }

  e2e::ServedDatabase served(db, home);
  ASSERT_TRUE(served.serving()) << served.log();

  // Query -> expected count; words absent from the sidecar's maps count 0.
  std::vector<std::pair<std::string, std::uint64_t>> checks;
  checks.emplace_back("", expected["posts"].get<std::uint64_t>());
  for (const char* word : {"public", "unlisted", "followers", "dm", "private"}) {
    checks.emplace_back(fmt::format("privacy:{}", word), value_or_zero(expected["by_privacy"], word));
  }
  for (const char* word : {"reply", "media", "poll", "sensitive", "boost", "post"}) {
    checks.emplace_back(fmt::format("flags:{}", word), value_or_zero(expected["by_flag_word"], word));
  }
  for (const char* type : {"post", "boost"}) {
    checks.emplace_back(fmt::format("item_type:{}", type), value_or_zero(expected["by_item_type"], type));
  }
  checks.emplace_back("attachment_count:>0", expected["with_attachments"].get<std::uint64_t>());
  // Every year from 2006 (Twitter's first) to 2025, so a post counted in the wrong year shows.
  for (int year = 2006; year <= 2025; ++year) {
    checks.emplace_back(fmt::format("timef:[{}0101 TO {}1231.235959]", year, year),
                        value_or_zero(expected["by_year"], std::to_string(year)));
  }

  for (const auto& [query, want] : checks) {
    auto got = served.count(query);
    ASSERT_TRUE(got.has_value()) << query;
    EXPECT_EQ(*got, want) << archive << ": " << query;
  }

  // Kind, query -> expected count: the likes and bookmarks, by the switch and by the query.
  const std::uint64_t posts = expected["posts"].get<std::uint64_t>();
  const std::tuple<std::string, std::string, std::uint64_t> kinds[] = {
      {"posts", "", posts},
      {"likes", "", saved.likes},
      {"bookmarks", "", saved.bookmarks},
      {"all", "", posts + saved.likes + saved.bookmarks},
      {"", "item_type:like", saved.likes},
      {"", "item_type:bookmark", saved.bookmarks},
      {"all", "item_type:post OR item_type:boost", posts},
  };
  for (const auto& [kind, query, want] : kinds) {
    auto got = served.count(query, kind);
    ASSERT_TRUE(got.has_value()) << kind << " " << query;
    EXPECT_EQ(*got, want) << archive << ": kind " << kind << " " << query;
  }
  for (const auto& [kind, query, want] : saved.found) {
    auto got = served.count(query, kind);
    ASSERT_TRUE(got.has_value()) << kind << " " << query;
    EXPECT_EQ(*got, want) << archive << ": kind " << kind << " " << query;
  }
}

// gtest names allow only letters, digits and underscores.
std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(RealArchives, FixtureCounts, testing::ValuesIn(kArchives), test_name);

// Every archive of the fixtures directory is in the list above.
TEST(FixtureCountsList, CoversEveryFixture) {
  const std::set<std::string> listed(kArchives.begin(), kArchives.end());
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    const std::string name = entry.path().filename().string();
    // The Bluesky exports have sidecars of their own shape: bluesky_import_test.cpp reads them.
    if (name.ends_with(".expect.json") && !name.starts_with("bluesky-")) {
      present.insert(name.substr(0, name.size() - 12));
    }
  }
  EXPECT_EQ(present, listed);
}

}  // namespace
}  // namespace korvane

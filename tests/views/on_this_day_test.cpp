// On this day: the posts of one day in earlier years, from two real archives.
#include "views/on_this_day.h"

#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "db/time_encoding.h"
#include "input/import.h"

namespace korvane::views {
namespace {

namespace fs = std::filesystem;

// Checks the parsing of month-day texts and the lookup of posts made on one day in the years
// before a given one. The lookup tests share a database that is filled once from two archives and
// then only queried; the case without any posts opens an empty one of its own. Expected totals are
// listed by year, newest first, and do not depend on how many posts are returned for each year.
TEST(OnThisDay, MonthDayParses) {
  struct Case {
    const char* text;
    std::optional<MonthDay> want;
  };
  // With no year in the text, 2-29 has to be accepted, while 02-30 exists in no year. A part may
  // have one or two digits, so "2" passes and "002" does not; signs, empty parts and a full date
  // are refused.
  const Case cases[] = {
      {"02-02", MonthDay{2, 2}}, {"2-29", MonthDay{2, 29}}, {"12-31", MonthDay{12, 31}},
      {"02-30", std::nullopt},   {"13-01", std::nullopt},   {"00-10", std::nullopt},
      {"0202", std::nullopt},    {"02-", std::nullopt},     {"-02", std::nullopt},
      {"+2-02", std::nullopt},   {"002-02", std::nullopt},  {"2024-02-02", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_month_day(c.text), c.want);
  }
  // Writing pads both parts to two digits, so a text read as "3-7" would come back as "03-07".
  EXPECT_EQ(month_day_text(MonthDay{3, 7}), "03-07");
}

class OnThisDayFixtures : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new test::TempDir;
    db_ = new db::Database(dbtest::open_db(tmp_->path()));
    for (const char* archive : {"mastodon-dealingwith.zip", "twitter-andreruffert.zip"}) {
      ASSERT_TRUE(input::file_import(*db_, fs::path(KOR_FIXTURES_DIR) / archive, nullptr).ok()) << archive;
    }
  }
  static void TearDownTestSuite() {
    // The database goes first because its files lie in the directory that the TempDir removes.
    delete db_;
    delete tmp_;
  }
  static test::TempDir* tmp_;
  static db::Database* db_;
};
test::TempDir* OnThisDayFixtures::tmp_ = nullptr;
db::Database* OnThisDayFixtures::db_ = nullptr;

std::vector<std::pair<int, std::uint64_t>> totals_of(const OnThisDay& found) {
  std::vector<std::pair<int, std::uint64_t>> totals;
  // Takes the year's total, not the length of its post list, which the limit can make shorter.
  for (const auto& y : found.years) totals.emplace_back(y.year, y.total);
  return totals;
}

// Counted from the archives' records apart from korvane: Create and Announce activities by
// their UTC date, tweets by created_at.
TEST_F(OnThisDayFixtures, FebruarySecondInEveryEarlierYear) {
  auto found = on_this_day(*db_, MonthDay{2, 2}, 2026, kMaxPostsPerYear);
  ASSERT_TRUE(found.ok()) << found.error().full();
  // Years without a post on that day, such as 2022, are left out rather than listed with 0.
  EXPECT_EQ(totals_of(*found), (std::vector<std::pair<int, std::uint64_t>>{
                                   {2024, 3}, {2023, 1}, {2021, 1}, {2017, 5}, {2016, 3}, {2015, 1}, {2014, 2}, {2012, 1}}));
  EXPECT_EQ(found->total, 17u);
  // 2024: a boost, then two posts, oldest first.
  ASSERT_EQ(found->years[0].posts.size(), 3u);
  EXPECT_EQ(found->years[0].posts[0].url, "https://indieweb.social/users/dealingwith/statuses/111862058106231196/activity");
  EXPECT_EQ(found->years[0].posts[1].url, "https://indieweb.social/@dealingwith/111862479059208812");
  EXPECT_EQ(found->years[0].posts[2].url, "https://indieweb.social/@dealingwith/111863883462839453");
  for (const auto& year : found->years) {
    // Equal only because no year here exceeds the limit passed above; the largest has 5 posts.
    EXPECT_EQ(year.posts.size(), year.total);
    // The last four digits of the date are month and day: 20240202 % 10000 is 202.
    for (const auto& post : year.posts) EXPECT_EQ(db::date_of(post.time) % 10000, 202u) << post.url;
  }
}

TEST_F(OnThisDayFixtures, OnlyEarlierYearsAndAFewPostsEach) {
  auto found = on_this_day(*db_, MonthDay{2, 2}, 2017, 2);
  ASSERT_TRUE(found.ok());
  // The given year is itself excluded, so 2017 and its 5 posts drop out and 3 + 1 + 2 + 1 = 7
  // remain. 2016 keeps its total of 3 although the limit of 2 shortens its list.
  EXPECT_EQ(totals_of(*found), (std::vector<std::pair<int, std::uint64_t>>{{2016, 3}, {2015, 1}, {2014, 2}, {2012, 1}}));
  EXPECT_EQ(found->total, 7u);
  ASSERT_EQ(found->years[0].posts.size(), 2u);
  EXPECT_EQ(found->years[0].posts[0].id, "694527008571789312");
  EXPECT_EQ(found->years[0].posts[1].id, "694536206110068737");

  auto counts_only = on_this_day(*db_, MonthDay{2, 2}, 2026, 0);
  ASSERT_TRUE(counts_only.ok());
  // A limit of 0 still counts everything and just returns no posts.
  EXPECT_EQ(counts_only->total, 17u);
  for (const auto& year : counts_only->years) EXPECT_TRUE(year.posts.empty());
}

TEST_F(OnThisDayFixtures, LeapDaysAndDaysWithoutPosts) {
  // February 29 exists in 2012, 2016, 2020 and 2024 only.
  auto leap = on_this_day(*db_, MonthDay{2, 29}, 2026);
  ASSERT_TRUE(leap.ok());
  // 2020 had a February 29 too, but no posts on it, so it is absent.
  EXPECT_EQ(totals_of(*leap), (std::vector<std::pair<int, std::uint64_t>>{{2024, 4}, {2016, 3}, {2012, 3}}));
  // Nothing before the first post.
  auto before = on_this_day(*db_, MonthDay{2, 2}, 2012);
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before->years.empty());
  test::TempDir empty_dir;
  auto empty = dbtest::open_db(empty_dir.path());
  auto none = on_this_day(empty, MonthDay{1, 1}, 2026);
  // An empty database gives a successful result without years, not an error.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->years.empty());
}

}  // namespace
}  // namespace korvane::views

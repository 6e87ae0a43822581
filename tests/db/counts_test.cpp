// Daily counts and the inspection walk.
#include "db/counts.h"

#include <gtest/gtest.h>

#include "db_test_util.h"

namespace korvane::db {
namespace {

using dbtest::LogCapture;
using dbtest::note;
// In the expected DayCount rows below, counts under kTwitter make up the second number and counts
// under kActivity the third.
constexpr std::uint32_t kTwitter = 1953982836;
constexpr std::uint32_t kActivity = 1633907817;

TEST(GroupDayCounts, SumsPerDayAndDropsOtherCodes) {
  DayCodeCounts counts{
      {day_code_key(20240101, kTwitter), 2},
      {day_code_key(20231231, kActivity), 1},
      {day_code_key(20240101, kActivity), 1},
      {day_code_key(20240102, 7), 5},  // an unknown code still makes the day appear
  };
  // The two entries of 20240101 merge into one row, {20240101, 2, 1}. The 5 posts under code 7
  // land in neither number, which leaves {20240102, 0, 0}. Rows come out in day order although
  // 20240101 is listed first.
  EXPECT_EQ(group_day_counts(counts), (std::vector<DayCount>{
                                          {20231231, 0, 1},
                                          {20240101, 2, 1},
                                          {20240102, 0, 0},
                                      }));
  EXPECT_TRUE(group_day_counts({}).empty());
}

class CountsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The four posts sit around midnight on purpose: note 1 falls one millisecond before 2024 and
    // note 2 exactly on its first instant, so rounding or a time zone shift would move one of them
    // to the wrong day. The tests below rely on this mix of one note on the first day, and one
    // note and two tweets on the second.
    db_.emplace(dbtest::open_db(tmp_.path()));
    dbtest::add_posts(*db_, {
        note(1, "2023-12-31T23:59:59.999Z", "late night"),
        note(2, "2024-01-01T00:00:00Z", "new year", {"/media_attachments/files/1/a.png"}),
        dbtest::make_post(SourceType::twitter,
                          dbtest::tweet("10", "Mon Jan 01 08:00:00 +0000 2024", "tweet one",
                                        {"http://pbs.twimg.com/media/AAA.jpg"})),
        dbtest::make_post(SourceType::twitter,
                          dbtest::tweet("11", "Mon Jan 01 09:00:00 +0000 2024", "tweet two")),
    });
  }
  Database& db() { return *db_; }

  // Declared before db_ because members are destroyed in reverse order: the database closes first,
  // then its directory goes away.
  test::TempDir tmp_;
  std::optional<Database> db_;
};

TEST_F(CountsTest, PerDayAcrossMidnightAndYear) {
  auto days = db().query_counts("");
  ASSERT_TRUE(days.ok()) << days.error().full();
  EXPECT_EQ(*days, (std::vector<DayCount>{{20231231, 0, 1}, {20240101, 2, 1}}));

  auto tweets = db().query_counts("source_type:twitter");
  ASSERT_TRUE(tweets.ok());
  // A day without a match has no row at all: 20231231 holds only a note, so it is absent here
  // rather than listed with zeros.
  EXPECT_EQ(*tweets, (std::vector<DayCount>{{20240101, 2, 0}}));
}

TEST_F(CountsTest, NoMatchIsEmptyAndBadQueryFails) {
  LogCapture log;
  auto days = db().query_counts("nothingmatchesthis");
  ASSERT_TRUE(days.ok());
  EXPECT_TRUE(days->empty());
  // The first contains() ends the capture, so the log checks have to come after the query they are
  // about.
  EXPECT_TRUE(log.contains("query_counts: 0 days in "));
  EXPECT_TRUE(log.contains("s for 0 entries"));
  auto bad = db().query_counts("source_type:twitterx");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // parser's own text free.
  EXPECT_EQ(bad.error().message().rfind("failed to parse query: ", 0), 0u);
}

TEST_F(CountsTest, PostMissingFromStoreIsCountedButNotInspected) {
  auto posts = posts_keyspace(db().impl().tables);
  ASSERT_TRUE(posts.ok());
  // Deletes note 1 from the store's keyspace, keyed by its URL, and leaves the index alone. The
  // day count still includes it, while inspect, which needs the stored post, has to log and count
  // it as unreadable and carry on.
  ASSERT_TRUE(posts->remove("https://example.social/@me/1").ok());
  auto days = db().query_counts("");
  ASSERT_TRUE(days.ok());
  EXPECT_EQ(days->front(), (DayCount{20231231, 0, 1}));

  LogCapture log;
  std::string lines;
  std::vector<std::string> names;
  std::uint64_t unreadable = 0;
  InspectContext context{SourceType::activitystreams,
                         [&](std::string_view line) {
                           lines += line;
                           return ok();
                         },
                         &names, nullptr, &unreadable};
  ASSERT_TRUE(db().inspect(context).ok());
  EXPECT_TRUE(log.contains("error retrieving post https://example.social/@me/1 from storage"));
  EXPECT_EQ(unreadable, 1u);
  // One of the two notes is gone, so one line is left. Its attachment name is collected without
  // the leading slash of the source URL.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  EXPECT_EQ(names, std::vector<std::string>{"media_attachments/files/1/a.png"});
}

TEST_F(CountsTest, InspectWritesOneSourceTypeAsJsonLines) {
  std::vector<std::string> lines;
  std::vector<std::string> names;
  InspectContext context{SourceType::twitter,
                         [&](std::string_view line) {
                           lines.emplace_back(line);
                           return ok();
                         },
                         &names};
  ASSERT_TRUE(db().inspect(context).ok());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    ASSERT_EQ(line.back(), '\n');
    // Compact JSON of the stored source, keys in their stored order.
    auto parsed = nlohmann::ordered_json::parse(line);
    EXPECT_TRUE(parsed.contains("full_text"));
    // ordered_json keeps the keys as parsed and dump() adds no whitespace, so equality proves both
    // compactness and key order. A plain nlohmann::json would sort the keys and put created_at
    // before id_str.
    EXPECT_EQ(line, parsed.dump() + "\n");
  }
  // The name joins the tweet id and the last part of the media URL, 10 and AAA.jpg. Tweet 11 has
  // no photo and adds nothing.
  EXPECT_EQ(names, std::vector<std::string>{"tweet_media/10-AAA.jpg"});
}

TEST_F(CountsTest, FailingSinkEndsTheInspection) {
  int calls = 0;
  InspectContext context{SourceType::activitystreams,
                         [&](std::string_view) -> Result<void> {
                           ++calls;
                           return Error("No space left on device (os error 28)");
                         },
                         nullptr};
  auto inspected = db().inspect(context);
  ASSERT_FALSE(inspected.ok());
  // The sink's own error is kept as the first cause beneath this message. Two notes would match,
  // so a single call shows that the walk stopped at the first failed write.
  EXPECT_EQ(inspected.error().message(), "unhandled failure in export_type(), couldnt write to archive");
  EXPECT_EQ(inspected.error().causes().at(0), "No space left on device (os error 28)");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace korvane::db

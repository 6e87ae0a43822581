// Statistics: the figures of two real archives against an independent count of their records,
// and small hand-made databases for the calendar, the top lists and items that are not the
// user's own posts.
#include "views/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/stats_command.h"
#include "db/db_test_util.h"
#include "db/time_encoding.h"
#include "input/import.h"

namespace korvane::views {
namespace {

using namespace korvane::db;

using dbtest::json;

// Checks the figures computed from a database in three forms: the Stats value, its JSON and the
// text the stats command prints. A test opens a fresh database in a temporary folder, adds posts
// where it needs them, runs stats_of and compares the result with literals. The ranked lists are
// compared as name and count pairs, and the search query of an entry is checked separately, in
// several tests by running it on the same database. The JSON is also read back and written again
// to show that nothing is lost on the way.
std::vector<std::pair<std::string, std::uint64_t>> pairs(const std::vector<NamedCount>& entries) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& e : entries) out.emplace_back(e.name, e.count);
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;

// A function that returns a value cannot use ASSERT, so a failed computation is recorded with
// EXPECT and an empty Stats goes back to the caller, whose own comparisons then run against zeros.
// The error text is evaluated only when the check fails.
Stats stats_of(Database& db) {
  auto stats = compute_stats(db);
  EXPECT_TRUE(stats.ok()) << stats.error().full();
  return stats.ok() ? std::move(stats).value() : Stats{};
}

// The expected numbers below were counted by tests/views/stats_fixture_counts.py, which reads the
// two archives' outbox.json and data/tweets.js with Python's json module and counts by the
// rules written at its top, without any of korvane's code:
//   python3 tests/views/stats_fixture_counts.py tests/fixtures/mastodon-dealingwith.zip
//           tests/fixtures/twitter-andreruffert.zip
TEST(Stats, FiguresOfTwoRealArchivesMatchAnIndependentCount) {
  // Declared before the database, so the database is destroyed, and with it closed, before the
  // folder goes.
  test::TempDir tmp;
  Database db = dbtest::open_db(tmp.path() / "db");
  for (const char* archive : {"mastodon-dealingwith.zip", "twitter-andreruffert.zip"}) {
    // Both archives go into the same database, so the figures below are sums over the two. A
    // failed import ends the test here, since the later numbers would be wrong for that reason
    // alone.
    auto imported = input::file_import(db, std::filesystem::path(KOR_FIXTURES_DIR) / archive, nullptr);
    ASSERT_TRUE(imported.ok()) << imported.error().full();
  }
  const Stats s = stats_of(db);

  // Posts are the two sources together: 1986 + 1586 = 3572. Likes and bookmarks are not among
  // them.
  EXPECT_EQ(s.posts, 3572u);
  EXPECT_EQ(s.twitter, 1986u);
  EXPECT_EQ(s.activitystreams, 1586u);
  // The kinds tie in with the other figures: 2603 posts + 969 boosts = 3572, and the 2603 split
  // into 1696 originals and 907 replies. Likes (2474) and bookmarks (865) stand beside that sum.
  EXPECT_EQ(pairs(s.item_types), (Pairs{{"post", 2603}, {"boost", 969}, {"like", 2474}, {"bookmark", 865}}));
  EXPECT_EQ(s.boosts, 969u);
  EXPECT_EQ(s.replies, 907u);
  EXPECT_EQ(s.originals, 1696u);
  EXPECT_EQ(s.with_media, 305u);

  // Both are dereferenced below, so a missing one has to end the test.
  ASSERT_TRUE(s.first && s.latest);
  EXPECT_EQ(rfc3339_utc(s.first->time), "2010-10-25T17:21:38+00:00");
  EXPECT_TRUE(s.first->url.ends_with("/statuses/28710374423")) << s.first->url;
  EXPECT_EQ(rfc3339_utc(s.latest->time), "2024-07-23T18:39:06+00:00");
  EXPECT_EQ(s.latest->url, "https://indieweb.social/@dealingwith/112837259854029549");

  // Every month from 2010-10 to 2024-07 (166), 138 of them with posts.
  ASSERT_EQ(s.months.size(), 166u);
  EXPECT_EQ(std::count_if(s.months.begin(), s.months.end(),
                          [](const MonthCount& m) { return m.twitter + m.activitystreams > 0; }),
            138);
  // A month is written as year * 100 + month, followed by the Twitter and the ActivityStreams
  // counts.
  EXPECT_EQ(s.months.front(), (MonthCount{201010, 4, 0}));
  EXPECT_EQ(s.months[1], (MonthCount{201011, 7, 0}));
  EXPECT_EQ(s.months[2], (MonthCount{201012, 7, 0}));
  // Empty months keep their place, so an index follows from the date: May 2024 is (2024 - 2010) *
  // 12 + (5 - 10) = 163 months after October 2010.
  EXPECT_EQ(s.months[163], (MonthCount{202405, 0, 112}));
  EXPECT_EQ(s.months[164], (MonthCount{202406, 0, 105}));
  EXPECT_EQ(s.months[165], (MonthCount{202407, 0, 99}));

  // The 7 by 24 table is added up along both sides. Either set of totals comes to 3572, the number
  // of posts, so in these archives no post is left out of the hours.
  std::array<std::uint64_t, 7> per_weekday{};
  std::array<std::uint64_t, 24> per_hour{};
  for (std::size_t d = 0; d < 7; ++d) {
    for (std::size_t h = 0; h < 24; ++h) {
      per_weekday[d] += s.week_hours[d][h];
      per_hour[h] += s.week_hours[d][h];
    }
  }
  EXPECT_EQ(per_weekday, (std::array<std::uint64_t, 7>{576, 686, 626, 623, 514, 294, 253}));
  EXPECT_EQ(per_hour, (std::array<std::uint64_t, 24>{80, 53, 79, 80, 55, 30, 14, 29, 96, 136, 148, 152, 208, 265,
                                                      253, 246, 313, 260, 204, 173, 207, 193, 185, 113}));

  // Ordered by count, largest first, and by the earlier day among equals: 2015-05-31 stands before
  // 2016-06-23, both with 14. The list ends after ten days.
  EXPECT_EQ(s.busiest_days, (std::vector<DayTotal>{{20240611, 20}, {20240222, 17}, {20150531, 14}, {20160623, 14},
                                                    {20230816, 13}, {20230327, 12}, {20230820, 12}, {20240227, 12},
                                                    {20240711, 12}, {20150915, 11}}));
  // Both ends belong to the streak: 11 to 28 December is 28 - 11 + 1 = 18 days.
  EXPECT_EQ(s.streak, (Streak{18, 20231211, 20231228}));

  // Twenty entries, with equal counts in order of name, as with "javascript" before "jsconfeu" at
  // 20 each.
  EXPECT_EQ(pairs(s.tags), (Pairs{{"javascript", 20}, {"jsconfeu", 20}, {"caturday", 14}, {"jsunconf", 12},
                                  {"tourdefrance", 12}, {"polymersummit", 11}, {"pwadevsummit", 11}, {"useful", 11},
                                  {"btconf", 8}, {"css", 8}, {"frankfurtjs", 8}, {"hackrisk", 8}, {"cats", 7},
                                  {"cssconfeu", 6}, {"haiku", 6}, {"nodejs", 6}, {"playnmake", 6}, {"webperf", 6},
                                  {"angularjs", 5}, {"cat", 5}}));
  EXPECT_EQ(pairs(s.mentions),
            (Pairs{{"distilledhype", 82}, {"kahliltweets", 63}, {"addyosmani", 55}, {"timpietrusky", 46},
                   {"reactivepod", 35}, {"kahlillechelt", 34}, {"github", 33}, {"jsconfeu", 31}, {"frankfurtjs", 26},
                   {"paul_irish", 26}, {"andreruffert", 25}, {"chromiumdev", 22}, {"sindresorhus", 22},
                   {"mkuehnel", 21}, {"karlsruhejs", 20}, {"_kevinatari", 19}, {"hglattergotz", 18},
                   {"kerouac666@mstdn.social", 18}, {"descriptivepod", 17}, {"lukyvj", 17}}));
  // Hosts are counted as they stand, without joining subdomains or short forms to a main site:
  // "gist.github.com" is apart from "github.com", and "youtu.be" from "youtube.com".
  EXPECT_EQ(pairs(s.sites),
            (Pairs{{"github.com", 126}, {"twitter.com", 105}, {"daniel.industries", 81}, {"youtube.com", 54},
                   {"codepen.io", 31}, {"medium.com", 31}, {"reactive.audio", 28}, {"gist.github.com", 22},
                   {"youtu.be", 18}, {"bit.ly", 17}, {"andreruffert.github.io", 14}, {"instagram.com", 14},
                   {"descriptive.audio", 13}, {"en.wikipedia.org", 11}, {"developers.google.com", 10},
                   {"2ality.com", 9}, {"css-tricks.com", 9}, {"html5rocks.com", 9}, {"speakerdeck.com", 9},
                   {"developer.mozilla.org", 8}}));

  // Each entry's search lists exactly the posts it counts.
  for (const auto* list : {&s.tags, &s.mentions, &s.sites, &s.item_types}) {
    // At most three entries of each list are searched, twelve searches in all. The bound by the
    // list's size keeps a short list from being read past its end.
    for (std::size_t i = 0; i < std::min<std::size_t>(3, list->size()); ++i) {
      const NamedCount& e = (*list)[i];
      SCOPED_TRACE(e.query);
      // A page of one post is enough here, because total counts the hits and not the posts
      // returned.
      auto found = db.search(e.query, 0, 1);
      ASSERT_TRUE(found.ok()) << found.error().full();
      EXPECT_EQ(found->total, e.count);
    }
  }
}

// A Mastodon note with hashtags and mentions, at `published`.
IndexedPost note(int n, const std::string& published, const std::string& content,
                 const std::vector<std::string>& tags = {}, const std::vector<std::string>& mentions = {}) {
  // The base note carries the number, time and text; tags and mentions are added to its object
  // below in the form an ActivityStreams archive has them.
  json activity = dbtest::as_note(n, published, content);
  // The name keeps the case it was given, which lets a test check that "Cat" and "cat" end up in
  // one entry. push_back starts an array if the object has no tag list yet.
  for (const auto& tag : tags) {
    activity["object"]["tag"].push_back(
        {{"type", "Hashtag"}, {"href", "https://example.social/tags/" + tag}, {"name", "#" + tag}});
  }
  for (const auto& m : mentions) {
    // A mention is given as user@host. The part after the @ becomes the host of the link and the
    // part before it the user, while the name gets a second @ in front.
    const auto at = m.find('@');
    activity["object"]["tag"].push_back({{"type", "Mention"},
                                         {"href", "https://" + m.substr(at + 1) + "/@" + m.substr(0, at)},
                                         {"name", "@" + m}});
  }
  return dbtest::make_post(SourceType::activitystreams, activity);
}

// GoogleTest builds a new fixture object for each test, so no posts carry over from one to the
// next. The database is optional because it can be opened only in SetUp, where a failure can still
// be reported by the framework.
class SmallStatsTest : public testing::Test {
 protected:
  void SetUp() override { db_.emplace(dbtest::open_db(tmp_.path() / "db")); }
  // Must stay above db_: members are destroyed in reverse order, so the database closes before its
  // folder goes.
  test::TempDir tmp_;
  std::optional<Database> db_;
};

// No posts is a valid input and not an error: the lists are empty, the first post is absent and
// the streak equals a default one.
TEST_F(SmallStatsTest, EmptyDatabase) {
  const Stats s = stats_of(*db_);
  EXPECT_EQ(s.posts, 0u);
  EXPECT_TRUE(s.item_types.empty());
  EXPECT_FALSE(s.first);
  EXPECT_TRUE(s.months.empty());
  EXPECT_EQ(s.streak, Streak{});
  // What is absent in the struct becomes null in the JSON, and the keys stay, so a reader can look
  // them up without a check for their presence.
  const json j = to_json(s);
  EXPECT_TRUE(j["first"].is_null());
  EXPECT_TRUE(j["streak"]["first"].is_null());
  // The table has its full 7 by 24 shape even without posts, so any weekday and hour can be
  // indexed.
  EXPECT_EQ(j["week_hours"].size(), 7u);
  EXPECT_EQ(j["week_hours"][6].size(), 24u);
  std::ostringstream text;
  // The text form also prints shares of the posts, for which zero posts is the divisor to watch.
  cli::write_stats_text(s, text);
  EXPECT_NE(text.str().find("Posts: 0 (Twitter 0, Mastodon 0, Bluesky 0)"), std::string::npos) << text.str();
}

// Days, months, hours and streaks must come from the time converted to UTC. The first note tests
// this, as its own offset puts it on the day before.
TEST_F(SmallStatsTest, CalendarFollowsUtcDays) {
  dbtest::add_posts(*db_, {
      // 2024-02-28 (Wed) to 2024-03-01 (Fri) across a leap day: a streak of three.
      note(1, "2024-02-28T23:30:00-01:00", "a"),  // 2024-02-29 00:30 UTC, Thursday
      note(2, "2024-02-28T10:00:00Z", "b"),
      note(3, "2024-03-01T05:00:00Z", "c"),
      note(4, "2024-03-01T05:59:59Z", "d"),
      // A lone day after a gap of one month: January empty, still listed.
      note(5, "2024-05-06T12:00:00Z", "e"),  // Monday
      note(6, "2023-12-31T23:59:59Z", "f"),  // Sunday
  });
  // The boost goes in as a second batch and counts as a post: six notes and one boost make seven.
  dbtest::add_posts(*db_, {dbtest::make_post(SourceType::activitystreams, dbtest::as_boost(7, "2024-05-07T00:00:00Z"))});
  const Stats s = stats_of(*db_);
  EXPECT_EQ(s.posts, 7u);
  EXPECT_EQ(s.boosts, 1u);
  // The first note is what fills 29 February. Taken by its local date it would fall on the 28th,
  // and the run would break into single days. The run of 6 and 7 May has two days and loses to
  // this one.
  EXPECT_EQ(s.streak, (Streak{3, 20240228, 20240301}));
  // Every month between the first and the last is listed, here January and April 2024 with zeros.
  // The counts add up to the seven posts.
  EXPECT_EQ(s.months, (std::vector<MonthCount>{{202312, 0, 1}, {202401, 0, 0}, {202402, 0, 2}, {202403, 0, 2},
                                               {202404, 0, 0}, {202405, 0, 2}}));
  // The first index is the weekday with Monday as 0, so Thursday is 3 and Sunday is 6.
  EXPECT_EQ(s.week_hours[3][0], 1u);   // Thursday 00h
  EXPECT_EQ(s.week_hours[2][10], 1u);  // Wednesday 10h
  EXPECT_EQ(s.week_hours[4][5], 2u);   // Friday 05h
  EXPECT_EQ(s.week_hours[0][12], 1u);  // Monday 12h
  EXPECT_EQ(s.week_hours[1][0], 1u);   // Tuesday 00h: the boost
  EXPECT_EQ(s.week_hours[6][23], 1u);  // Sunday 23h
  // 1 March is the one day with two posts; the days after it in the list have one each.
  EXPECT_EQ(s.busiest_days.front(), (DayTotal{20240301, 2}));
  EXPECT_EQ(s.busiest_days[1], (DayTotal{20231231, 1}));  // equal counts: the earlier day first
  // First and latest go by time and not by the order of adding: the earliest note was added sixth.
  // The latest is the boost, so boosts take part here too.
  EXPECT_EQ(rfc3339_utc(s.first->time), "2023-12-31T23:59:59+00:00");
  EXPECT_EQ(rfc3339_utc(s.latest->time), "2024-05-07T00:00:00+00:00");
}

// Tweets of old archives with a date alone are on their day but on no hour: counted at
// midnight they would make it the busiest hour.
TEST_F(SmallStatsTest, PostsWithADateAloneStayOutOfTheHours) {
  // The three tweets are stamped 00:00:00 and come out as a date alone, while the note with the
  // same clock time keeps its hour. The clock time by itself does not decide.
  dbtest::add_posts(*db_, {
      dbtest::make_post(SourceType::twitter, dbtest::tweet("1606438510", "Fri Apr 24 00:00:00 +0000 2009", "a")),
      dbtest::make_post(SourceType::twitter, dbtest::tweet("1607789089", "Fri Apr 24 00:00:00 +0000 2009", "b")),
      dbtest::make_post(SourceType::twitter, dbtest::tweet("1700000000", "Sun Apr 26 00:00:00 +0000 2009", "c")),
      // A post of known time at midnight stays at midnight.
      note(1, "2009-04-25T00:00:00Z", "d"),  // Saturday
  });
  const Stats s = stats_of(*db_);
  EXPECT_EQ(s.posts, 4u);
  EXPECT_EQ(s.twitter, 3u);
  // Posts without an hour are counted apart, so that the table and this number together give the
  // posts: 1 + 3 = 4.
  EXPECT_EQ(s.hours_unknown, 3u);
  std::uint64_t in_hours = 0;
  for (const auto& day : s.week_hours) {
    for (auto n : day) in_hours += n;
  }
  EXPECT_EQ(in_hours, 1u);
  EXPECT_EQ(s.week_hours[5][0], 1u);
  // Days, months and streaks count them all.
  EXPECT_EQ(s.busiest_days.front(), (DayTotal{20090424, 2}));
  EXPECT_EQ(s.months, (std::vector<MonthCount>{{200904, 3, 1}}));
  // The note fills 25 April between the tweets of the 24th and the 26th. Leaving out posts with a
  // date alone would shrink the streak to one day.
  EXPECT_EQ(s.streak, (Streak{3, 20090424, 20090426}));
  ASSERT_TRUE(s.first && s.latest);
  // The precision travels with the post, so the writers below can tell a known midnight from a
  // missing time.
  EXPECT_EQ(s.first->precision, TimePrecision::day);
  EXPECT_EQ(s.latest->precision, TimePrecision::day);

  std::ostringstream out;
  cli::write_stats_text(s, out);
  const std::string text = out.str();
  // For a post of day precision the text shows the date without a clock time, and a line of its
  // own accounts for the posts missing from the hours.
  for (const char* line : {"First post: 2009-04-24  https://twitter.com/@Twitter/statuses/1606438510\n",
                           "Latest post: 2009-04-26  https://twitter.com/@Twitter/statuses/1700000000\n",
                           "Left out: 3 posts with a date alone (the archive gives no time of day).\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  const json j = to_json(s);
  EXPECT_EQ(j["hours_unknown"], 3);
  // The JSON keeps a full timestamp even here; the precision beside it says that its midnight
  // means nothing.
  EXPECT_EQ(j["first"], json::parse(R"({"time":"2009-04-24T00:00:00+00:00","url":"https://twitter.com/@Twitter/statuses/1606438510","time_precision":"day"})"));
  // Writing the re-read figures out again and comparing the JSON covers every field the JSON
  // holds, the precision and the hours left out included.
  auto back = stats_from_json(j);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(to_json(*back), j);
}

TEST_F(SmallStatsTest, TopListsCountOnlyTheUsersOwnPosts) {
  std::vector<IndexedPost> posts = {
      note(1, "2024-01-01T00:00:00Z", "<a href=\"https://www.Example.com/a\">x</a>", {"Cat"}, {"ann@one.social"}),
      note(2, "2024-01-02T00:00:00Z", "<a href=\"http://example.com:8080/b\">y</a>", {"cat", "dog"}, {"ann@two.social"}),
      note(3, "2024-01-03T00:00:00Z", "plain", {"dog"}, {"bob@one.social"}),
  };
  // Items of other kinds (likes) may carry tags too: they must not enter the user's lists,
  // though their terms have the larger document frequency.
  for (int n = 10; n < 14; ++n) {
    // note() builds an ordinary post, so the kind is overwritten before the item is added. These
    // four are the entries counted as "like" below.
    IndexedPost liked = note(n, "2024-01-05T00:00:00Z", "<a href=\"https://liked.example/\">z</a>", {"bird"}, {"zed@far.away"});
    liked.item_type = static_cast<ItemType>(2);
    posts.push_back(std::move(liked));
  }
  dbtest::add_posts(*db_, std::move(posts));
  const Stats s = stats_of(*db_);
  // Seven items were added, but the four likes are not posts.
  EXPECT_EQ(s.posts, 3u);
  EXPECT_EQ(pairs(s.item_types), (Pairs{{"post", 3}, {"like", 4}}));
  EXPECT_EQ(s.item_types[1].query, "item_type:like");
  // "bird" is on four items and would lead the list if likes were counted. The equal counts of
  // "cat" and "dog" are in order of name.
  EXPECT_EQ(pairs(s.tags), (Pairs{{"cat", 2}, {"dog", 2}}));
  EXPECT_EQ(s.tags[0].query, "#cat");
  // "ann" alone is the index's short form of both "ann@…" and is not listed.
  EXPECT_EQ(pairs(s.mentions), (Pairs{{"ann@one.social", 1}, {"ann@two.social", 1}, {"bob@one.social", 1}}));
  EXPECT_EQ(s.mentions[0].query, "@ann@one.social");
  EXPECT_EQ(pairs(s.sites), (Pairs{{"example.com", 2}}));
  EXPECT_EQ(s.sites[0].query, "site:example.com");
  // The calendar covers own posts only: no post on 2024-01-05.
  EXPECT_EQ(s.streak, (Streak{3, 20240101, 20240103}));
  // The likes are dated 5 January, later than this note, and still do not become the latest post.
  EXPECT_EQ(s.latest->url, "https://example.social/@me/3");
}

TEST_F(SmallStatsTest, TopListsKeepTwentyByCountThenName) {
  std::vector<IndexedPost> posts;
  // tag tN on N+1 posts for N = 0..24: the top 20 are t24 .. t5.
  int n = 0;
  // n runs on through both loops, so each of the 1 + 2 + ... + 25 = 325 posts has a number and an
  // address of its own.
  for (int t = 0; t < 25; ++t) {
    for (int i = 0; i <= t; ++i) posts.push_back(note(++n, "2024-01-01T00:00:00Z", "x", {"t" + std::to_string(t)}));
  }
  dbtest::add_posts(*db_, std::move(posts));
  const Stats s = stats_of(*db_);
  ASSERT_EQ(s.tags.size(), kStatsTopEntries);
  EXPECT_EQ(s.tags.front(), (NamedCount{"t24", 25, "#t24"}));
  // The five smallest tags, t0 to t4, fall off: 25 - 20 = 5, and t5 is on 5 + 1 = 6 posts.
  EXPECT_EQ(s.tags.back(), (NamedCount{"t5", 6, "#t5"}));
}

TEST_F(SmallStatsTest, EveryEntrysSearchFindsItsPosts) {
  // Terms the query syntax would read otherwise are searched in their quoted field form.
  dbtest::add_posts(*db_, {note(1, "2024-01-01T00:00:00Z", "<a href=\"https://css-tricks.com/\">x</a>", {"c++", "a\"b", "x-y"}),
                           note(2, "2024-01-02T00:00:00Z", "y", {"c++", "-lead"})});
  // "c++" leads with two posts. The three others have one each and are in byte order, where "-"
  // comes before the letters.
  const Stats s = stats_of(*db_);
  const Pairs expected = {{"c++", 2}, {"-lead", 1}, {"a\"b", 1}, {"x-y", 1}};
  EXPECT_EQ(pairs(s.tags), expected);
  std::vector<std::string> queries;
  for (const auto& e : s.tags) queries.push_back(e.query);
  // A hyphen inside a tag can stay in the short form, but one at the front cannot. A quote inside
  // the quoted form is escaped with a backslash.
  EXPECT_EQ(queries, (std::vector<std::string>{"tag:\"c++\"", "tag:\"-lead\"", "tag:\"a\\\"b\"", "#x-y"}));
  ASSERT_EQ(s.sites.size(), 1u);
  EXPECT_EQ(s.sites[0].query, "site:css-tricks.com");
  // Comparing the query strings is not enough: each is run, and must find as many posts as its
  // entry counts.
  for (const auto* list : {&s.tags, &s.sites}) {
    for (const auto& e : *list) {
      SCOPED_TRACE(e.query);
      auto found = db_->search(e.query, 0, 10);
      ASSERT_TRUE(found.ok()) << found.error().full();
      EXPECT_EQ(found->total, e.count);
    }
  }
}

// One set of figures goes through both writers, then through the JSON reader and the text writer
// again.
TEST_F(SmallStatsTest, TextAndJsonOutput) {
  dbtest::add_posts(*db_, {note(1, "2024-01-01T08:00:00Z", "<a href=\"https://example.com/\">x</a>", {"cat"}),
                           note(2, "2024-01-02T09:00:00Z", "y", {"cat"})});
  const Stats s = stats_of(*db_);
  std::ostringstream out;
  cli::write_stats_text(s, out);
  const std::string text = out.str();
  // The pieces are looked up one by one, with their column spacing and, in most, the line end, so
  // a change of the layout fails here. The month's piece stops before the rest of its row.
  for (const char* line : {"Posts: 2 (Twitter 0, Mastodon 2, Bluesky 0)\n", "Items: post 2\n",
                           "Originals: 2 (100.0%)  Replies: 0 (0.0%)  Boosts: 0 (0.0%)  With media: 0 (0.0%)\n",
                           "First post: 2024-01-01T08:00:00+00:00  https://example.social/@me/1\n",
                           "Longest streak: 2 days (2024-01-01 to 2024-01-02)\n",
                           "Busiest days: 2024-01-01 (1), 2024-01-02 (1)\n",
                           "  2024-01      2  ", "        2  cat                               search: #cat\n",
                           "        1  example.com                       search: site:example.com\n",
                           "Days and hours are UTC.\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  const json j = to_json(s);
  EXPECT_EQ(j["time_zone"], "UTC");
  EXPECT_EQ(j["posts"], 2);
  // A month is a number such as 202401 in the struct but the text "2024-01" in the JSON, and every
  // source has a key even at zero.
  EXPECT_EQ(j["months"], json::parse(R"([{"month":"2024-01","twitter":0,"activitystreams":2,"bluesky":0}])"));
  EXPECT_EQ(j["tags"], json::parse(R"([{"name":"cat","count":2,"query":"#cat"}])"));
  EXPECT_EQ(j["streak"], json::parse(R"({"days":2,"first":"2024-01-01","last":"2024-01-02"})"));
  EXPECT_EQ(j["first"]["time"], "2024-01-01T08:00:00+00:00");
  // 1 January 2024 was a Monday, the first row of the table.
  EXPECT_EQ(j["week_hours"][0][8], 1);  // Monday 08h
  EXPECT_EQ(j["kinds"], json::parse(R"({"originals":2,"replies":0,"boosts":0,"with_media":0})"));

  // Read back, as `korvane stats` does with a serving korvane's answer: the same figures.
  auto back = stats_from_json(j);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(to_json(*back), j);
  // The text is printed from the re-read figures as well, since it may depend on a field that
  // comparing the JSON would not show to be lost.
  std::ostringstream again;
  cli::write_stats_text(*back, again);
  EXPECT_EQ(again.str(), text);
  // Figures of an older korvane have no precisions and no hours left out.
  json older = j;
  // The missing fields take defaults: a full time and no hours left out. Both are true of these
  // two posts, so writing the result gives the complete JSON again.
  older["first"].erase("time_precision");
  older.erase("hours_unknown");
  auto old_back = stats_from_json(older);
  ASSERT_TRUE(old_back.ok()) << old_back.error().full();
  EXPECT_EQ(to_json(*old_back), j);
  // Missing members, a member of the wrong type and a value that is no object must each come back
  // as an error and not as an exception.
  for (const char* broken : {R"({})", R"({"posts":"two"})", R"([])"}) {
    EXPECT_FALSE(stats_from_json(json::parse(broken)).ok()) << broken;
  }
  json bad_month = j;
  // The text has the length and the dash of a real month, so checking the shape alone, or reading
  // digits up to the first other character, would not catch it.
  bad_month["months"][0]["month"] = "20x4-01";
  EXPECT_FALSE(stats_from_json(bad_month).ok());
}

}  // namespace
}  // namespace korvane::views

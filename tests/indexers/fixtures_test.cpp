// Extraction of real archive records (extracts of the shared fixtures, see testdata README).
#include <gtest/gtest.h>
#include <simdjson.h>

#include <fstream>
#include <sstream>

#include "common/json_bson.h"
#include "db/stored_post.h"
#include "db/time_encoding.h"
#include "indexers/activitystreams.h"
#include "indexers/csv.h"
#include "indexers/indexer.h"
#include "indexers/twitter.h"

namespace korvane::indexers {
namespace {

// A file that cannot be opened gives an empty string and no error here, so a wrong name shows up
// later, as a parse failure in items() or a wrong record count.
std::string read_file(const std::string& name) {
  std::ifstream in(std::string(KOR_TESTDATA_DIR) + "/indexers/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The items of a JSON array file as BSON; `member` unwraps {"tweet": ...}.
std::vector<BsonValue> items(const std::string& name, const char* member = nullptr) {
  std::string text = read_file(name);
  // The elements refer to memory owned by the parser, so it must live until they have been
  // converted to BSON below.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  EXPECT_EQ(parser.parse(text).get(root), simdjson::SUCCESS) << name;
  std::vector<BsonValue> out;
  for (simdjson::dom::element e : root.get_array()) {
    // With a member name, each entry must have that member: in simdjson, value() on a missing one
    // throws and so fails the test.
    out.push_back(json_to_bson(member != nullptr ? e[member].value() : e).value());
  }
  return out;
}

struct Expected {
  // Position in the fixture file's array, so reordering or trimming that file breaks the tables.
  std::size_t index;
  const char* item_type;
  const char* id;
  const char* url;  // "{base}" stands for the Twitter web base
  const char* time;
  // The UTC time as a decimal yyyymmdd.hhmmss: 2022-11-08T03:07:14 is 20221108.030714. Trailing
  // zeros vanish, so 03:02:00 is written .0302.
  double timef;
  // The same time as an integer with three more digits after the seconds: 20221108030714000.
  std::uint64_t timeu;
  const char* privacy;
  const char* flags;
  const char* author;
  std::uint64_t attachment_count;
};

// Compares the post as it would be indexed, not the raw extraction. In the indexed form, values
// that extraction leaves absent are plain ones, so a boost is expected with author "" and 0
// attachments.
void check(const db::NewDocument& doc, const Expected& e, db::SourceType type) {
  auto post = db::IndexedPost::from_new_document(doc).value();
  std::string url = e.url;
  // "{base}" is six characters long, so what follows it is appended to the current web base. The
  // tables thus hold for whatever base is set.
  if (url.rfind("{base}", 0) == 0) url = twitter::web_base() + url.substr(6);
  // Whatever is not a boost is reported as "post", so this line does not tell the other item types
  // apart.
  EXPECT_EQ(post.item_type == db::ItemType::boost ? "boost" : "post", std::string(e.item_type));
  EXPECT_EQ(post.id, e.id);
  EXPECT_EQ(post.url, url);
  EXPECT_EQ(db::rfc3339_utc(post.time), e.time);
  // Compared for exact equality, so timef_of must yield the same double as the decimal literal in
  // the table.
  EXPECT_EQ(db::timef_of(post.time), e.timef);
  EXPECT_EQ(db::timeu_of(post.time), e.timeu);
  EXPECT_EQ(post.privacy, e.privacy);
  EXPECT_EQ(post.flags, e.flags);
  EXPECT_EQ(post.author, e.author);
  EXPECT_EQ(post.attachment_count, e.attachment_count);
  EXPECT_EQ(post.source_type, type);
}

// Stores and re-extracts every item: the second extraction must equal the first.
void check_reextraction(const std::vector<BsonValue>& all, db::SourceType type,
                        Result<db::NewDocument> (*extract_fn)(BsonView)) {
  for (const auto& item : all) {
    auto first = extract_fn(item);
    ASSERT_TRUE(first.ok()) << first.error().message();
    // The source kept by the first extraction goes through the stored encoding and back, so
    // anything lost there shows up as a difference below.
    auto stored = db::StoredPost::decode(db::StoredPost{type, *first->source}.encode());
    ASSERT_TRUE(stored.ok());
    // Chooses the indexer by the stored source type instead of calling extract_fn again, so the
    // dispatch is covered too.
    auto again = extract(stored->source_type, stored->data);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
  }
}

TEST(Fixtures, MastodonActivities) {
  // Expected values as the fixtures' sidecars give them.
  const Expected dealingwith[] = {
      {0, "post", "109305976208011760", "https://indieweb.social/@dealingwith/109305976208011760",
       "2022-11-08T03:07:14+00:00", 20221108.030714, 20221108030714000, "public", "post",
       "https://indieweb.social/users/dealingwith", 0},
      {1, "post", "109309145334822499", "https://indieweb.social/@dealingwith/109309145334822499",
       "2022-11-08T16:33:11+00:00", 20221108.163311, 20221108163311000, "public", "post reply",
       "https://indieweb.social/users/dealingwith", 0},
      {2, "post", "109333840388857217", "https://indieweb.social/@dealingwith/109333840388857217",
       "2022-11-13T01:13:27+00:00", 20221113.011327, 20221113011327000, "public", "media post",
       "https://indieweb.social/users/dealingwith", 1},
      {3, "boost", "109449999597967268",
       "https://indieweb.social/users/dealingwith/statuses/109449999597967268/activity",
       "2022-12-03T13:34:16+00:00", 20221203.133416, 20221203133416000, "public", "boost", "", 0},
  };
  const Expected hikurry[] = {
      {0, "post", "105965472404431134", "https://o3o.ca/@purplerain/105965472404431134",
       "2021-03-28T04:13:11+00:00", 20210328.041311, 20210328041311000, "public", "post sensitive",
       "https://o3o.ca/users/purplerain", 0},
      {1, "post", "105978397057493770", "https://o3o.ca/@purplerain/105978397057493770",
       "2021-03-30T11:00:05+00:00", 20210330.110005, 20210330110005000, "public", "media post sensitive",
       "https://o3o.ca/users/purplerain", 2},
      {2, "boost", "106035745099357195", "https://o3o.ca/users/purplerain/statuses/106035745099357195/activity",
       "2021-04-09T14:04:27+00:00", 20210409.140427, 20210409140427000, "unlisted", "boost", "", 0},
      {3, "post", "108451480737617349", "https://o3o.ca/@purplerain/108451480737617349",
       "2022-06-10T05:17:48+00:00", 20220610.051748, 20220610051748000, "unlisted", "post reply",
       "https://o3o.ca/users/purplerain", 0},
      {4, "post", "105965176447809959", "https://o3o.ca/@purplerain/105965176447809959",
       "2021-03-28T02:57:55+00:00", 20210328.025755, 20210328025755000, "followers", "post",
       "https://o3o.ca/users/purplerain", 0},
  };
  auto dw = items("mastodon-dealingwith-items.json");
  for (const auto& e : dealingwith) {
    SCOPED_TRACE(e.id);
    // at() throws when the file has fewer items than the table expects, instead of reading past
    // the end.
    auto doc = activitystreams::extract_entry(dw.at(e.index));
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    check(*doc, e, db::SourceType::activitystreams);
  }
  // The table has no column for the body, so the boost's link text is checked separately, with the
  // boosted object shown on failure.
  auto boost = activitystreams::extract_entry(dw.at(3)).value();
  EXPECT_EQ(boost.body, R"(RT <a href="https://mastodon.social/@s0mmer/109440048909776763">)"
                        R"(https://mastodon.social/@s0mmer/109440048909776763</a>)")
      << "boost of " << bson_display(dw.at(3)["object"]);
  auto hk = items("mastodon-hikurry-items.json");
  for (const auto& e : hikurry) {
    SCOPED_TRACE(e.id);
    auto doc = activitystreams::extract_entry(hk.at(e.index));
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    check(*doc, e, db::SourceType::activitystreams);
  }
  // Items 5 and 6 are outside the table and are each checked for a single trait: the poll flag and
  // the private setting.
  auto poll = activitystreams::extract_entry(hk.at(5)).value();
  EXPECT_NE(poll.flags->find("poll"), std::string::npos);
  EXPECT_EQ(activitystreams::extract_entry(hk.at(6)).value().privacy, "private");
  // This runs over the whole file, including items without expected values, so each item in it
  // must at least extract.
  check_reextraction(dw, db::SourceType::activitystreams, activitystreams::as_indexer);
  check_reextraction(hk, db::SourceType::activitystreams, activitystreams::as_indexer);
}

TEST(Fixtures, TwitterTweets) {
  const Expected andreruffert[] = {
      {0, "post", "1588091220244369409", "{base}/@Twitter/statuses/1588091220244369409",
       "2022-11-03T08:50:26+00:00", 20221103.085026, 20221103085026000, "public", "media", "Twitter", 1},
      {1, "post", "1587920147083591680", "{base}/@Twitter/statuses/1587920147083591680",
       "2022-11-02T21:30:39+00:00", 20221102.213039, 20221102213039000, "public", "reply", "Twitter", 0},
      {2, "boost", "1471135073105858562", "{base}/@Twitter/statuses/1471135073105858562",
       "2021-12-15T15:08:28+00:00", 20211215.150828, 20211215150828000, "public", "boost", "Twitter", 0},
      {3, "post", "93665605605015552", "{base}/@Twitter/statuses/93665605605015552", "2011-07-20T12:56:35+00:00",
       20110720.125635, 20110720125635000, "public", "", "Twitter", 0},
  };
  const Expected grailbird[] = {
      {0, "boost", "654130000971628544", "{base}/@06b/statuses/654130000971628544", "2015-10-14T03:02:00+00:00",
       20151014.0302, 20151014030200000, "public", "boost", "06b", 0},
      {1, "post", "654123082551029760", "{base}/@06b/statuses/654123082551029760", "2015-10-14T02:34:30+00:00",
       20151014.02343, 20151014023430000, "public", "reply", "06b", 0},
      {2, "post", "654097915183546368", "{base}/@06b/statuses/654097915183546368", "2015-10-14T00:54:30+00:00",
       20151014.00543, 20151014005430000, "public", "media", "06b", 1},
      {3, "post", "1607789089", "{base}/@06b/statuses/1607789089", "2009-04-24T00:00:00+00:00", 20090424.0,
       20090424000000000, "public", "", "06b", 0},
  };
  // In this archive each tweet is wrapped in a "tweet" member; the older grailbird file holds bare
  // tweets.
  auto ar = items("twitter-andreruffert-tweets.json", "tweet");
  for (const auto& e : andreruffert) {
    SCOPED_TRACE(e.id);
    auto doc = twitter::read_json_post(ar.at(e.index));
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    check(*doc, e, db::SourceType::twitter);
    // The author is given as "Twitter" here, so the main address already has the general form and
    // there is no alternative to record.
    EXPECT_EQ(doc->alt_url, std::nullopt);
  }
  EXPECT_EQ(twitter::read_json_post(ar.at(4)).value().attachment_types, "video");
  auto gb = items("twitter-06b-grailbird-tweets.json");
  for (const auto& e : grailbird) {
    SCOPED_TRACE(e.id);
    auto doc = twitter::read_json_post(gb.at(e.index));
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    check(*doc, e, db::SourceType::twitter);
    // With a known screen name the main address uses it, and the alternative is the same tweet
    // under @Twitter.
    EXPECT_EQ(doc->alt_url, twitter::web_base() + "/@Twitter/statuses/" + e.id);
  }
  // The archive gives its tweets of 2009 a date alone, written as midnight UTC.
  auto precision = [&](std::size_t i) {
    return db::IndexedPost::from_new_document(twitter::read_json_post(gb.at(i)).value()).value().time_precision;
  };
  // Item 3 has midnight as its time, which is taken as a date alone; item 2 has a real time of day
  // and keeps the precision of seconds.
  EXPECT_EQ(precision(3), db::TimePrecision::day);
  EXPECT_EQ(precision(2), db::TimePrecision::second);
  // For a retweet the body is the text of the original tweet, and the retweet's own text goes into
  // the summary.
  auto rt = twitter::read_json_post(gb.at(0)).value();
  EXPECT_EQ(rt.summary, std::string(gb.at(0)["text"].string()));
  EXPECT_EQ(rt.body, std::string(gb.at(0)["retweeted_status"]["text"].string()));
  // Re-extraction goes through tw_indexer, the reader for stored sources, while the checks above
  // used read_json_post.
  check_reextraction(ar, db::SourceType::twitter, twitter::tw_indexer);
  check_reextraction(gb, db::SourceType::twitter, twitter::tw_indexer);
}

// Fields are matched by position, so an export with other columns has to be refused. Accepting it
// would put values in the wrong fields without notice.
TEST(Fixtures, TweetsCsvInAnotherColumnOrderFails) {
  // This export has ten columns in another order: mapped by position, the timestamp lands in
  // retweeted_status_id and the row does not fit.
  auto records = csv::read_records(read_file("twitter-06b-tweets-head.csv"));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].size(), 10u);
  auto row = twitter::CsvTweet::from_fields(records[1]);
  ASSERT_FALSE(row.ok());
  // The message names the field and the text that would not parse, which shows at once that the
  // columns are shifted.
  EXPECT_EQ(row.error().message(), "field `retweeted_status_id`: invalid digit found in string 2015-10-14 03:02:00 +0000");
  // The same row as a stored source, written back to one line of CSV. This path reports a general
  // message without the field.
  auto stored = twitter::tw_indexer(BsonValue::from_string(csv::write_record(records[1])));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message(), "failed to parse CSV record source");
}

}  // namespace
}  // namespace korvane::indexers

// Likes and bookmarks extracted: a like.js element of a Twitter archive, korvane's record of a
// Mastodon like or bookmark, and the times read from the ids in their addresses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json_bson.h"
#include "db/time_encoding.h"
#include "indexers/activitystreams.h"
#include "indexers/indexer.h"
#include "indexers/twitter.h"

namespace korvane::indexers {
namespace {

using json = nlohmann::ordered_json;

std::string time_text(const std::optional<db::Instant>& t) { return t ? db::rfc3339_utc(*t) : "none"; }

Result<db::NewDocument> extract_json(db::SourceType type, const json& source) {
  return extract(type, json_to_bson(source).value().view());
}

TEST(SavedTimes, SnowflakeIdsGiveTheLikedPostsTime) {
  struct Case {
    std::string_view address;
    std::string_view want;
  };
  const Case mastodon[] = {
      {"https://mastodon.social/users/robotspacer/statuses/100532741303956178", "2018-08-11T17:18:13.431+00:00"},
      {"https://indieweb.social/@dealingwith/109346066667578609", "2022-11-15T05:02:46.094+00:00"},
      // Ids of other software, and the ids Mastodon counted up from 1 before snowflakes.
      {"https://calckey.social/notes/9f6pj6hk0i", "none"},
      {"https://social.deadsuperhero.com/objects/df6c744f-aede-4892-aa06-75157822096a", "none"},
      {"https://old.example/users/a/statuses/123456", "none"},
      {"https://x.example/statuses/99999999999999999999999", "none"},
      {"https://x.example/statuses/999999999999999", "none"},  // before 2016 (1970)
      {"", "none"},
  };
  for (const auto& c : mastodon) {
    EXPECT_EQ(time_text(activitystreams::snowflake_time(c.address)), c.want) << c.address;
  }
  EXPECT_EQ(time_text(twitter::snowflake_time(1588107571940016128ull)), "2022-11-03T09:55:25.419+00:00");
  EXPECT_EQ(time_text(twitter::snowflake_time(4398046511104ull)), "2010-11-04T02:00:23.233+00:00");
  EXPECT_EQ(time_text(twitter::snowflake_time(20)), "none");
}

TEST(TwitterLike, ElementOfLikeJsIsALikeOfItsTweet) {
  const json element = {{"like",
                         {{"tweetId", "1588098259297259520"},
                          {"fullText", "@andreruffert Good morning, #LeadDevBerlin"},
                          {"expandedUrl", "https://twitter.com/i/web/status/1588098259297259520"}}}};
  auto doc = extract_json(db::SourceType::twitter, element);
  ASSERT_TRUE(doc.ok()) << doc.error().full();
  auto like = db::IndexedPost::from_new_document(std::move(doc).value());
  ASSERT_TRUE(like.ok()) << like.error().full();
  EXPECT_EQ(like->item_type, db::ItemType::like);
  EXPECT_EQ(like->id, "1588098259297259520");
  EXPECT_EQ(like->url, "https://twitter.com/i/web/status/1588098259297259520#like");
  EXPECT_EQ(like->liked, "https://twitter.com/i/web/status/1588098259297259520");
  EXPECT_EQ(like->body, "@andreruffert Good morning, #LeadDevBerlin");
  EXPECT_EQ(like->tags, "LeadDevBerlin");
  EXPECT_EQ(like->mentions, "andreruffert");
  EXPECT_EQ(like->author, "");
  EXPECT_EQ(like->privacy, "");
  EXPECT_EQ(db::rfc3339_utc(like->time), "2022-11-03T09:18:25.112+00:00");
  EXPECT_EQ(like->time_precision, db::TimePrecision::subsecond);
  EXPECT_EQ(json::parse(bson_to_json_text(like->source)), element);
}

TEST(TwitterLike, GapsAndFaults) {
  // No text (the archive has such likes), no address, an id from before snowflakes.
  auto bare = extract_json(db::SourceType::twitter, json{{"like", {{"tweetId", "20"}}}});
  ASSERT_TRUE(bare.ok()) << bare.error().full();
  EXPECT_EQ(bare->body, "");
  EXPECT_EQ(bare->url, twitter::web_base() + "/i/web/status/20#like");
  EXPECT_EQ(bare->liked, twitter::web_base() + "/i/web/status/20");
  // An id from before snowflakes holds no time: the like's time is unknown, not invented.
  EXPECT_EQ(bare->time_precision, db::TimePrecision::unknown);
  EXPECT_EQ(*bare->time, db::Instant{});

  const std::pair<json, std::string_view> faults[] = {
      {json{{"like", {{"fullText", "x"}}}}, "like without tweetId"},
      {json{{"like", {{"tweetId", 5}}}}, "like without tweetId"},
      {json{{"like", {{"tweetId", "12a"}}}}, "like tweetId is not a number: 12a"},
  };
  for (const auto& [source, message] : faults) {
    auto doc = extract_json(db::SourceType::twitter, source);
    ASSERT_FALSE(doc.ok()) << source.dump();
    EXPECT_EQ(doc.error().message(), message);
  }
}

TEST(MastodonSaved, RecordsOfLikesAndBookmarks) {
  struct Case {
    db::ItemType type;
    std::string address;
    std::string url, id, author, time;
    db::TimePrecision precision;
    std::optional<std::string> published;  // in the stored record
  };
  const Case cases[] = {
      {db::ItemType::like, "https://mastodon.social/users/robotspacer/statuses/100532741303956178",
       "https://mastodon.social/users/robotspacer/statuses/100532741303956178#like", "100532741303956178",
       "robotspacer@mastodon.social", "2018-08-11T17:18:13.431+00:00", db::TimePrecision::subsecond,
       "2018-08-11T17:18:13.431Z"},
      // No snowflake in the address: nothing tells when the post was written.
      {db::ItemType::bookmark, "https://calckey.social/notes/9f6pj6hk0i", "https://calckey.social/notes/9f6pj6hk0i#bookmark",
       "9f6pj6hk0i", "", "1970-01-01T00:00:00+00:00", db::TimePrecision::unknown, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    BsonValue record = activitystreams::saved_record(c.type, c.address);
    const json stored = json::parse(bson_to_json_text(record));
    json expected = {{"type", c.type == db::ItemType::like ? "Like" : "Bookmark"}, {"object", c.address}};
    if (c.published) expected["published"] = *c.published;
    EXPECT_EQ(stored, expected);
    // The stored record is read by the extractor of its source type, as a rebuild reads it.
    auto doc = extract(db::SourceType::activitystreams, record.view());
    ASSERT_TRUE(doc.ok()) << doc.error().full();
    auto saved = db::IndexedPost::from_new_document(std::move(doc).value());
    ASSERT_TRUE(saved.ok()) << saved.error().full();
    EXPECT_EQ(saved->item_type, c.type);
    EXPECT_EQ(saved->url, c.url);
    EXPECT_EQ(saved->id, c.id);
    EXPECT_EQ(saved->liked, c.address);
    EXPECT_EQ(saved->author, c.author);
    EXPECT_EQ(saved->body, "");
    EXPECT_EQ(db::rfc3339_utc(saved->time), c.time);
    EXPECT_EQ(saved->time_precision, c.precision);
  }
}

// Records stored by earlier imports gave an address without a snowflake the archive's newest
// time as "published": read again, that time is unknown, not the invented one.
TEST(MastodonSaved, InventedTimesOfOlderRecordsAreUnknown) {
  const json older = {{"type", "Like"}, {"object", "https://calckey.social/notes/9f6pj6hk0i"}, {"published", "2024-07-23T18:39:06Z"}};
  auto doc = extract_json(db::SourceType::activitystreams, older);
  ASSERT_TRUE(doc.ok()) << doc.error().full();
  auto saved = db::IndexedPost::from_new_document(std::move(doc).value());
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  EXPECT_EQ(saved->time_precision, db::TimePrecision::unknown);
  EXPECT_EQ(saved->time, db::Instant{});
}

// An outbox that holds a Like activity still refuses it: only korvane's records are likes.
TEST(MastodonSaved, OutboxLikeActivityIsStillRefused) {
  const json activity = {{"type", "Like"}, {"id", "https://x.example/likes/1"}, {"object", "https://y.example/1"}};
  auto entry = activitystreams::extract_entry(json_to_bson(activity).value().view());
  ASSERT_FALSE(entry.ok());
  EXPECT_EQ(entry.error().message(), "unknown type Like");
}

}  // namespace
}  // namespace korvane::indexers

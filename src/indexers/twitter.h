// Twitter extraction: one tweet (a JSON tweet as BSON, or a tweets.csv row) to one post.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bson_value.h"
#include "common/error.h"
#include "db/document.h"

namespace korvane::indexers::twitter {

// Scheme and host of the Twitter web site used in post URLs: $KOR_TWITTER_BASE when set and
// not empty (trailing "/" removed), else "https://twitter.com". Read once per process; stored
// posts are keyed by URL, so it must not change between imports of one database.
const std::string& web_base();

// The screen name of a tweet whose record names no author (CSV rows, layouts without one).
inline constexpr std::string_view kDefaultScreenName = "Twitter";

// One row of tweets.csv, mapped by position.
struct CsvTweet {
  std::string tweet_id;
  std::optional<std::uint64_t> in_reply_to_status_id;
  std::optional<std::uint64_t> in_reply_to_user_id;
  std::optional<std::uint64_t> retweeted_status_id;
  std::optional<std::uint64_t> retweeted_status_user_id;
  db::Instant timestamp{};  // UTC
  std::string source;
  std::string text;
  std::optional<std::string> expanded_urls;

  // Maps the fields of one row (at least nine; extra ones are ignored). Fails with the reason
  // when a field does not fit its column (a bad number, a bad timestamp, too few fields).
  static Result<CsvTweet> from_fields(std::span<const std::string> fields);
};

// A stored source: a string is a CSV row, a document holding "like" a like, any other document
// a JSON tweet.
Result<db::NewDocument> tw_indexer(BsonView source);
inline Result<db::NewDocument> extract(BsonView source) { return tw_indexer(source); }

// A JSON tweet (as a BSON document).
Result<db::NewDocument> read_json_post(BsonView tweet);

// One element of data/like.js, {"like": {"tweetId", "fullText", "expandedUrl"}}: a post of item
// type like whose body is the liked tweet's text and whose "liked" address links to it. Its
// URL, the key it is stored under, is that address with "#like": no tweet of the owner is
// stored under it. The time is the liked tweet's, read from its id (a snowflake holds its
// millisecond); for an id from before snowflakes (November 2010) it is unknown.
Result<db::NewDocument> read_like(BsonView element);

// The instant a snowflake tweet id was made; nothing for an id from before snowflakes.
std::optional<db::Instant> snowflake_time(std::uint64_t id);

// Day for a tweet whose archive gives only its date: Twitter's archives of tweets from before
// snowflake ids (2010 and earlier) often write such a date as midnight UTC, and no clock of
// those tweets is anywhere else. Nothing (the time speaks for itself) for any other tweet; a
// tweet of then that was truly sent at midnight is taken for a date alone.
std::optional<db::TimePrecision> tweet_time_precision(std::string_view id, db::Instant time);

// A CSV row and its text (the row written back as one CSV line). Never fails. The item type is
// boost for a retweet (a retweeted_status_id, or text starting with "RT @"), else post.
db::NewDocument read_csv_post(const CsvTweet& record, std::string_view source_text);

}  // namespace korvane::indexers::twitter

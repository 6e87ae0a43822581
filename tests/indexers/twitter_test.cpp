// Tests of the Twitter extraction.
#include "indexers/twitter.h"

#include <gtest/gtest.h>

#include "common/json_bson.h"
#include "db/time_encoding.h"
#include "indexers/csv.h"

namespace korvane::indexers::twitter {
namespace {

using db::ItemType;
using db::NewDocument;

// EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one. On bad JSON the test is marked as failed and goes on with an empty
// value.
BsonValue parse(const std::string& json) {
  auto v = json_text_to_bson(json);
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() ? std::move(v).value() : BsonValue();
}

// A tweet with an id and a time, plus `members`.
std::string tweet(const std::string& members) {
  // The object is left open here so that `members` can be joined to it before the closing brace.
  // The comma is added only when there are members, since `,}` is not valid JSON.
  std::string json = R"({"id_str":"5","created_at":"Wed Oct 10 20:19:24 +0000 2018")";
  if (!members.empty()) json += "," + members;
  return json + "}";
}

// Calls the JSON reader directly. Tests of CSV rows and of other stored values go through
// tw_indexer instead, which chooses the reader by the kind of value.
Result<NewDocument> extract_json(const std::string& json) { return read_json_post(parse(json)); }

TEST(Twitter, WebBaseIsASetting) {
  const char* env = std::getenv("KOR_TWITTER_BASE");
  // The default can be checked only when the variable is unset or empty. The two checks after it
  // hold for every setting, because addresses are made by appending paths that begin with a slash,
  // and a base ending in one would double it.
  if (env == nullptr || *env == '\0') {
    EXPECT_EQ(web_base(), "https://twitter.com");
  }
  EXPECT_FALSE(web_base().empty());
  EXPECT_NE(web_base().back(), '/');
}

TEST(Twitter, IdsUrlsAndAuthor) {
  struct Case {
    const char* json;
    const char* id;
    const char* url_path;  // after the web base
    const char* alt_path;  // nullptr: no alt_url
    const char* author;
  };
  // "id" counts only as text, so the number 7 is passed over for "id_str". Without a usable screen
  // name the author falls back to "Twitter". A known author gives two addresses, the second under
  // the fallback name; when the author is "Twitter" both would be the same, so alt_url stays
  // unset.
  const Case cases[] = {
      {R"({"id_str":"5","user":{"screen_name":"u"}})", "5", "/@u/statuses/5", "/@Twitter/statuses/5", "u"},
      {R"({"id":"7","id_str":"8"})", "7", "/@Twitter/statuses/7", nullptr, "Twitter"},
      {R"({"id":7,"id_str":"8"})", "8", "/@Twitter/statuses/8", nullptr, "Twitter"},
      {R"({"id_str":"9","user":{"screen_name":"Twitter"}})", "9", "/@Twitter/statuses/9", nullptr, "Twitter"},
      {R"({"id_str":"9","user":{"screen_name":3}})", "9", "/@Twitter/statuses/9", nullptr, "Twitter"},
      {R"({"id_str":"9","user":"u"})", "9", "/@Twitter/statuses/9", nullptr, "Twitter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Add a time to the given members.
    std::string json = c.json;
    // Inserts the member before the closing brace. The leading comma is valid because each case
    // already has at least one member.
    json.insert(json.size() - 1, R"(,"created_at":"2012-01-31 12:34:56 +0000")");
    auto post = extract_json(json);
    ASSERT_TRUE(post.ok()) << post.error().message();
    EXPECT_EQ(post->id, c.id);
    EXPECT_EQ(post->url, web_base() + c.url_path);
    if (c.alt_path == nullptr) {
      EXPECT_EQ(post->alt_url, std::nullopt);
    } else {
      EXPECT_EQ(post->alt_url, web_base() + c.alt_path);
    }
    EXPECT_EQ(post->author, c.author);
    EXPECT_EQ(post->source_type, db::SourceType::twitter);
    EXPECT_EQ(post->privacy, "public");
    EXPECT_EQ(post->attachments, std::nullopt);
  }
}

// The document is built by hand because a small number read from JSON text arrives as a double,
// which is refused as an id. Only a real int64 reaches the decimal branch, and its sign is kept.
TEST(Twitter, Int64IdIsWrittenInDecimal) {
  bson_t doc = BSON_INITIALIZER;
  bson_append_int64(&doc, "id", -1, -42);
  bson_append_utf8(&doc, "created_at", -1, "2012-01-31 12:34:56 +0000", -1);
  bson_append_int64(&doc, "in_reply_to_status_id", -1, 1);
  auto post = read_json_post(BsonValue::from_document(&doc));
  // Destroyed before the assertions, since a failing ASSERT_TRUE returns from the test at once and
  // would leak the document.
  bson_destroy(&doc);
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->id, "-42");
  EXPECT_EQ(post->flags, "reply");
}

TEST(Twitter, BodiesAndItemTypes) {
  struct Case {
    const char* members;
    ItemType type;
    const char* body;
    std::optional<std::string> summary;
  };
  // "full_text" goes before "text", but only if it is text. When "retweeted_status" is a document,
  // the body is that document's "text" and the tweet's own text moves to the summary, empty if it
  // has none. Otherwise a boost is known by a text that starts with exactly "RT @" and goes on
  // after it. Entities such as `&amp;` stay as they are written.
  const Case cases[] = {
      {R"("full_text":"full","text":"short")", ItemType::post, "full", std::nullopt},
      {R"("full_text":7,"text":"short")", ItemType::post, "short", std::nullopt},
      {"", ItemType::post, "", std::nullopt},
      {R"("full_text":"RT @a: hi")", ItemType::boost, "RT @a: hi", std::nullopt},
      {R"("full_text":"RT @")", ItemType::post, "RT @", std::nullopt},  // longer than the marker only
      {R"("text":"rt @a: hi")", ItemType::post, "rt @a: hi", std::nullopt},
      {R"("text":"RT @a: trimmed","retweeted_status":{"text":"original","full_text":"not read"})", ItemType::boost,
       "original", "RT @a: trimmed"},
      {R"("text":"mine","retweeted_status":{})", ItemType::boost, "", "mine"},
      {R"("retweeted_status":{"text":"o"})", ItemType::boost, "o", ""},
      {R"("text":"RT @x","retweeted_status":"not a document")", ItemType::boost, "RT @x", std::nullopt},
      {R"("text":"a &amp; https://t.co/x")", ItemType::post, "a &amp; https://t.co/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto post = extract_json(tweet(c.members));
    ASSERT_TRUE(post.ok()) << post.error().message();
    EXPECT_EQ(post->item_type, c.type);
    EXPECT_EQ(post->body, c.body);
    EXPECT_EQ(post->summary, c.summary);
    // Retweets carry the boost flag, as Mastodon boosts do.
    EXPECT_EQ(post->flags, c.type == ItemType::boost ? "boost" : "");
  }
}

TEST(Twitter, TagsAndMentions) {
  struct Case {
    const char* members;
    const char* tags;
    const char* mentions;
  };
  // Names keep the order of the entities: "Zed" stays before "cats". The second "Tim" is dropped,
  // as are empty or non-text values, and a member that is not an array counts as having no
  // entries.
  const Case cases[] = {
      {"", "", ""},
      {R"("entities":{"hashtags":[{"text":"Zed"},{"text":"cats"},{"text":""},{"text":3}],)"
       R"("user_mentions":[{"screen_name":"Tim"},{"screen_name":"ann"},{"screen_name":"Tim"}]})",
       "Zed cats", "Tim ann"},
      {R"("entities":{"hashtags":{},"user_mentions":"x"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto post = extract_json(tweet(c.members));
    ASSERT_TRUE(post.ok()) << post.error().message();
    EXPECT_EQ(post->tags, c.tags);
    EXPECT_EQ(post->mentions, c.mentions);
  }
  // CSV rows carry no entities: the text is read for them.
  auto row = tw_indexer(BsonValue::from_string(
      R"(14,,,,,2017-06-18 13:24:48 +0000,web,"RT @x: #Go a#b me@host.example @y@host.example &#39; #élan",)"));
  ASSERT_TRUE(row.ok()) << row.error().full();
  EXPECT_EQ(row->tags, "Go élan");
  EXPECT_EQ(row->mentions, "x y@host.example");
  EXPECT_EQ(row->flags, "boost");
}

TEST(Twitter, MediaTypesAndFlags) {
  struct Case {
    const char* members;
    std::optional<std::uint64_t> count;
    const char* types;  // sorted
    const char* flags;
  };
  // The count takes in every element of the chosen array and is nullopt only when there is no
  // array; an empty one gives 0. An element without a usable type is an image, and animated_gif is
  // a video. An unknown type such as "hologram" is counted but gives neither a type nor the media
  // flag. Flags are in alphabetical order, each once.
  const Case cases[] = {
      {"", std::nullopt, "", ""},
      {R"("extended_entities":{"media":[{"type":"photo"},{"type":"photo"},{"type":"animated_gif"}]})", 3,
       "image video", "media"},
      {R"("entities":{"media":[{"type":"video"}]})", 1, "video", "media"},
      // extended_entities wins when it has an array.
      {R"("extended_entities":{"media":[]},"entities":{"media":[{"type":"photo"}]})", 0, "", ""},
      {R"("extended_entities":{"media":{}},"entities":{"media":[{"type":"photo"}]})", 1, "image", "media"},
      {R"("entities":{"media":[{},{"type":""},{"type":5}]})", 3, "image", "media"},
      {R"("entities":{"media":[{"type":"hologram"}]})", 1, "", ""},
      {R"("in_reply_to_status_id_str":"4")", std::nullopt, "", "reply"},
      // Older layouts may give the parent as a JSON number only.
      {R"("in_reply_to_status_id_str":null,"in_reply_to_status_id":4)", std::nullopt, "", "reply"},
      {R"("in_reply_to_status_id":240859602684612608)", std::nullopt, "", "reply"},
      {R"("in_reply_to_status_id_str":"4","entities":{"media":[{"type":"photo"}]})", 1, "image", "media reply"},
      {R"("full_text":"RT @a: x","in_reply_to_status_id_str":"4","entities":{"media":[{"type":"photo"}]})", 1, "image",
       "boost media reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto post = extract_json(tweet(c.members));
    ASSERT_TRUE(post.ok()) << post.error().message();
    EXPECT_EQ(post->attachment_count, c.count);
    ASSERT_TRUE(post->attachment_types.has_value());  // always set for JSON tweets
    std::string types = *post->attachment_types;
    // Either order of the two types is accepted, so this test fixes which types are found and not
    // how they are ordered.
    if (types == "video image") types = "image video";
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(post->flags, c.flags);
  }
}

// A parent given only as a JSON number links to it while the number is exact (below 2^53);
// a larger one lost digits as a double and must not link to some other post.
TEST(Twitter, NumericParentLinksOnlyWhenExact) {
  // The limit itself still links: 9007199254740992 is 2^53. Fractions and negative numbers give no
  // parent. The text form wins when both are there, so the large id links once
  // "in_reply_to_status_id_str" holds it. A number too large to link still sets the reply flag, as
  // MediaTypesAndFlags shows.
  const std::pair<const char*, const char*> cases[] = {
      {R"("in_reply_to_status_id":4)", "4"},
      {R"("in_reply_to_status_id":9007199254740992)", "9007199254740992"},
      {R"("in_reply_to_status_id":240859602684612608)", ""},
      {R"("in_reply_to_status_id":4.5)", ""},
      {R"("in_reply_to_status_id":-4)", ""},
      {R"("in_reply_to_status_id":240859602684612608,"in_reply_to_status_id_str":"240859602684612608")",
       "240859602684612608"},
  };
  for (const auto& [members, parent] : cases) {
    SCOPED_TRACE(members);
    auto post = extract_json(tweet(members));
    ASSERT_TRUE(post.ok()) << post.error().message();
    EXPECT_EQ(post->reply.parent, parent);
  }
}

TEST(Twitter, Times) {
  struct Case {
    const char* created_at;
    const char* utc;  // nullptr: fails
  };
  // Two layouts are read, and the offset is subtracted to get UTC: 12:34:56 +0130 becomes
  // 11:04:56, and 12:34:56 -0500 becomes 17:34:56. The whole text must match, so anything after
  // the offset is an error. The form with "T" and "Z" is refused here, although CSV rows may use a
  // "T" timestamp.
  const Case cases[] = {
      {"Wed Oct 10 20:19:24 +0000 2018", "2018-10-10T20:19:24+00:00"},
      {"Tue Jan 31 12:34:56 +0000 2012", "2012-01-31T12:34:56+00:00"},
      {"Tue Jan 31 12:34:56 +0130 2012", "2012-01-31T11:04:56+00:00"},
      {"2012-01-31 12:34:56 +0000", "2012-01-31T12:34:56+00:00"},
      {"2012-01-31 12:34:56 -0500", "2012-01-31T17:34:56+00:00"},
      {"2012-01-31T12:34:56Z", nullptr},
      {"2012-01-31 12:34:56 +0000 trailing", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created_at);
    auto post = extract_json(R"({"id_str":"1","created_at":")" + std::string(c.created_at) + "\"}");
    if (c.utc == nullptr) {
      ASSERT_FALSE(post.ok());
      EXPECT_EQ(post.error().message(), "failed to parse time " + std::string(c.created_at));
      // The message quotes the text that failed; the parser's own reason is kept apart as the
      // single cause.
      EXPECT_EQ(post.error().causes().size(), 1u);
    } else {
      ASSERT_TRUE(post.ok()) << post.error().full();
      EXPECT_EQ(db::rfc3339_utc(*post->time), c.utc);
    }
  }
}

// Archives of tweets from before snowflake ids write some times as a date alone, at midnight:
// only such a pair is taken for a day; the JSON layouts and tweets.csv read it alike.
TEST(Twitter, DateAloneOfTweetsBeforeSnowflakes) {
  struct Case {
    const char* id;
    const char* created_at;
    const char* csv_timestamp;
    db::TimePrecision want;
  };
  // Day precision needs both an id from before snowflakes and a clock of exactly 00:00:00 in UTC.
  // With +0200, midnight on 24 April is 22:00 on 23 April in UTC, so taking it for a date alone
  // would even name the wrong day.
  const Case cases[] = {
      {"1606438510", "2009-04-24 00:00:00 +0000", "2009-04-24 00:00:00 +0000", db::TimePrecision::day},
      {"29695928367", "Thu Nov 04 00:00:00 +0000 2010", "2010-11-04 00:00:00 +0000", db::TimePrecision::day},
      // A clock is a clock, then as now.
      {"1606438510", "2009-04-24 00:00:01 +0000", "2009-04-24 00:00:01 +0000", db::TimePrecision::second},
      // Midnight in another zone is not midnight UTC: that clock was written out.
      {"1606438510", "2009-04-24 00:00:00 +0200", "2009-04-24 00:00:00 +0200", db::TimePrecision::second},
      // A snowflake tweet sent at midnight keeps its clock.
      {"654130000971628544", "2015-10-14 00:00:00 +0000", "2015-10-14 00:00:00 +0000", db::TimePrecision::second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.created_at);
    auto json_post = extract_json(std::string(R"({"id_str":")") + c.id + R"(","created_at":")" + c.created_at + "\"}");
    ASSERT_TRUE(json_post.ok()) << json_post.error().full();
    // The precision is checked on the IndexedPost, after conversion from the extracted document,
    // so the test covers what the conversion yields and not just what the reader set.
    EXPECT_EQ(db::IndexedPost::from_new_document(std::move(*json_post)).value().time_precision, c.want);
    // A row has nine fields. The id is first, the timestamp sixth and the text eighth; the last
    // comma is needed, as it makes the empty ninth field.
    auto csv_post = tw_indexer(BsonValue::from_string(std::string(c.id) + ",,,,," + c.csv_timestamp + ",web,hello,"));
    ASSERT_TRUE(csv_post.ok()) << csv_post.error().full();
    EXPECT_EQ(db::IndexedPost::from_new_document(std::move(*csv_post)).value().time_precision, c.want);
  }
}

TEST(Twitter, FailureMessages) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A value of the wrong type is treated like a missing one. The numeric id is not turned into
  // text, and a number in "created_at" is not read as seconds since 1970.
  const Case cases[] = {
      {R"({"created_at":"2012-01-31 12:34:56 +0000"})", "the tweet has no id: neither \"id\" nor \"id_str\" holds one"},
      {R"({"id":5,"created_at":"2012-01-31 12:34:56 +0000"})", "the tweet has no id: neither \"id\" nor \"id_str\" holds one"},  // a double
      {R"({"id_str":"1"})", "the tweet has no date: its \"created_at\" field is missing or not text"},
      {R"({"id_str":"1","created_at":1328013296})", "the tweet has no date: its \"created_at\" field is missing or not text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto post = extract_json(c.json);
    ASSERT_FALSE(post.ok());
    EXPECT_EQ(post.error().message(), c.message);
  }
}

TEST(Twitter, CsvRows) {
  struct Case {
    const char* row;
    ItemType type;
    const char* body;
    const char* attachments;
  };
  // Row 12 is a boost because of its filled number fields, as its text has no "RT @"; row 13 is
  // one by its text alone. Row 13 also shows a timestamp with "T", doubled quotes read as one, and
  // a quoted address list whose comma does not split the field.
  const Case cases[] = {
      {"11,,,,,2017-06-18 13:24:48 +0000,web,hello,", ItemType::post, "hello", ""},
      {"12,1,2,3,4,2017-06-18 13:24:48 +0000,web,plain text,https://a", ItemType::boost, "plain text", "https://a"},
      {R"(13,,,,,2017-06-18T13:24:48+00:00,web,"RT @x: a, ""b""","https://a,https://b")", ItemType::boost,
       R"(RT @x: a, "b")", "https://a,https://b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    auto post = tw_indexer(BsonValue::from_string(c.row));
    ASSERT_TRUE(post.ok()) << post.error().full();
    EXPECT_EQ(post->item_type, c.type);
    EXPECT_EQ(post->body, c.body);
    // The last field is taken over as it stands, so a row without addresses gives an empty text
    // and not nullopt, unlike a JSON tweet, where attachments stay unset.
    EXPECT_EQ(post->attachments, c.attachments);
    EXPECT_EQ(post->privacy, "public");
    EXPECT_EQ(post->source, BsonValue::from_string(c.row));
    // These rows give no author, so the address is built with the fallback name "Twitter".
    EXPECT_EQ(post->url, web_base() + "/@Twitter/statuses/" + *post->id);
    EXPECT_EQ(db::rfc3339_utc(*post->time), "2017-06-18T13:24:48+00:00");
    // Not set for CSV rows, but for the boost flag.
    EXPECT_EQ(post->author, std::nullopt);
    EXPECT_EQ(post->flags, c.type == ItemType::boost ? std::optional<std::string>("boost") : std::nullopt);
    EXPECT_EQ(post->attachment_count, std::nullopt);
    EXPECT_EQ(post->attachment_types, std::nullopt);
    EXPECT_EQ(post->alt_url, std::nullopt);
  }
  // Only the first record of the text counts.
  auto first = tw_indexer(BsonValue::from_string("1,,,,,2017-06-18 13:24:48 +0000,w,a,\n2,,,,,x,w,b,"));
  // The second row's timestamp, "x", is not a time. Success shows that later records are not
  // converted, so they cannot make the first one fail.
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->id, "1");
}

TEST(Twitter, StoredSourceFailures) {
  struct Case {
    BsonValue source;
    const char* message;
    const char* cause;
  };
  // Text is read as CSV and a document as a JSON tweet; anything else, arrays included, is refused
  // with its value in the message. Blank lines hold no record, which is a different error from a
  // record that cannot be read. For the latter, the cause gives the field count or names the
  // column, even though the stored row has no header.
  const Case cases[] = {
      {BsonValue::from_string(""), "no CSV record in source", nullptr},
      {BsonValue::from_string("\n\n"), "no CSV record in source", nullptr},
      {BsonValue::from_string("1,2,3"), "failed to parse CSV record source",
       "found record with 3 fields, but the record has 9 fields"},
      {BsonValue::from_string("1,x,,,,2017-06-18 13:24:48 +0000,w,a,"), "failed to parse CSV record source",
       "field `in_reply_to_status_id`: invalid digit found in string x"},
      {BsonValue::from_string("1,,,,,-1,w,a,"), "failed to parse CSV record source",
       "field `timestamp`: input contains invalid characters"},
      {BsonValue::from_double(3), "unexpected twitter source format: 3", nullptr},
      {parse("[1]"), "unexpected twitter source format: [1]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto post = tw_indexer(c.source);
    ASSERT_FALSE(post.ok());
    EXPECT_EQ(post.error().message(), c.message);
    // A null cause means that the causes are not checked for that case.
    if (c.cause != nullptr) {
      // The size is asserted first because the next line reads element 0, which must exist.
      ASSERT_EQ(post.error().causes().size(), 1u);
      EXPECT_EQ(post.error().causes()[0], c.cause);
    }
  }
}

TEST(Csv, ReadsAndWritesRecords) {
  // Covers both line endings, a blank line that is skipped, a line break kept inside quotes, and a
  // doubled quote read as one. A quote in the middle of an unquoted field is an ordinary
  // character, and the comma at the end makes an empty last field.
  auto records = csv::read_records("a,\"b,c\",\"d\"\"e\"\r\n\n\"multi\nline\",x\"y,\n");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (csv::Record{"a", "b,c", "d\"e"}));
  EXPECT_EQ(records[1], (csv::Record{"multi\nline", "x\"y", ""}));

  // The record with one empty field is the delicate one: the reader skips blank lines, so the
  // writer must not write it as nothing, or it would be lost on reading back.
  const csv::Record rows[] = {
      {"1", "", "plain", "with,comma", "with \"quote\"", "line\nbreak"},
      {""},
      {"", ""},
  };
  for (const auto& r : rows) {
    auto back = csv::read_records(csv::write_record(r));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], r);
  }
  // Only the field with a comma is quoted; a space alone needs no quotes. The written record has
  // no line ending, so a caller that joins several must add one.
  EXPECT_EQ(csv::write_record({"a", "b c", "d,e"}), "a,b c,\"d,e\"");
}

}  // namespace
}  // namespace korvane::indexers::twitter

// Tests of the ActivityStreams extraction.
#include "indexers/activitystreams.h"

#include <gtest/gtest.h>

#include "common/json_bson.h"
#include "db/time_encoding.h"

namespace korvane::indexers::activitystreams {
namespace {

using db::ItemType;
using db::NewDocument;

// The Privacy cases write PUB for this address, and the loop there puts it in as a quoted JSON
// string.
constexpr const char* kPublic = "https://www.w3.org/ns/activitystreams#Public";

// EXPECT is used because ASSERT cannot return from a function with a result. Bad JSON is recorded
// as a failure and yields an empty value, so the calling test goes on.
BsonValue parse(const std::string& json) {
  auto v = json_text_to_bson(json);
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() ? std::move(v).value() : BsonValue();
}

// A Create activity around an object given by its extra members.
std::string create(const std::string& object_members) {
  // These members alone make a complete post, so a case adds just what it is about. The comma is
  // added for non-empty members, since a trailing comma would make the JSON invalid.
  std::string members = R"("url":"https://h.example/@u/1","content":"<p>c</p>",)"
                        R"("attributedTo":"https://h.example/users/u","published":"2023-05-01T10:00:00Z")";
  if (!object_members.empty()) members += "," + object_members;
  return R"({"type":"Create","id":"https://h.example/users/u/statuses/1/activity","object":{)" + members + "}}";
}

// Goes through extract_entry, the entry point for a record from an archive; as_indexer, for a
// stored source, has its own test below.
Result<NewDocument> extract_json(const std::string& json) { return extract_entry(parse(json)); }

// The cases fix the order of precedence. The public address in "to" gives public even with
// directMessage set, and in "cc" it gives unlisted. Next comes an entry ending in "/followers",
// where the slash is required: plain "followers" falls through to dm. With neither, a boolean
// directMessage decides, false giving followers and true dm. Without it, or with a non-boolean
// such as "yes", a named recipient gives dm and no recipients give private.
TEST(ActivityStreams, Privacy) {
  struct Case {
    const char* members;
    const char* privacy;
  };
  const std::string pub = std::string("\"") + kPublic + "\"";
  const Case cases[] = {
      {R"("to":[PUB],"directMessage":true)", "public"},  // the public test comes first
      {R"("to":["https://h/users/u/followers"],"cc":[])", "followers"},
      {R"("to":["https://h/users/friend"])", "dm"},
      {"", "private"},
      {R"("to":["https://h/users/u/followers"],"cc":[PUB])", "unlisted"},
      {R"("to":["https://h/users/friend"],"directMessage":false)", "followers"},
      {R"("to":[],"directMessage":true)", "dm"},
      {R"("to":PUB)", "private"},  // a lone string counts as no entries
      {R"("to":[1,null,{"id":PUB}],"cc":[])", "private"},
      {R"("cc":["/followers"])", "followers"},
      {R"("cc":["followers"])", "dm"},
      {R"("to":["https://h/users/friend"],"cc":["https://h/users/u/followers"])", "followers"},
      {R"("to":["https://h/users/friend"],"directMessage":"yes")", "dm"},
  };
  for (const auto& c : cases) {
    std::string members = c.members;
    // Replaces each PUB in turn. The loop ends because the address contains "Public" but not the
    // capitals PUB; a replacement containing PUB would be found again for ever.
    for (std::size_t p; (p = members.find("PUB")) != std::string::npos;) members.replace(p, 3, pub);
    SCOPED_TRACE(members);
    auto post = extract_json(create(members));
    // A failed ASSERT leaves the whole test, so later cases do not run; the trace above names the
    // case that stopped it.
    ASSERT_TRUE(post.ok()) << post.error().message();
    EXPECT_EQ(post->privacy, c.privacy);
  }
}

// Flags come out as words in alphabetical order. A poll is recognised by the presence of oneOf or
// anyOf, even when null or empty, while "sensitive" needs the boolean true and a null inReplyTo
// makes no reply.
TEST(ActivityStreams, FlagsAndAttachments) {
  struct Case {
    const char* members;
    const char* flags;
    // An absent value and an empty one differ: "attachment":[] gives "" with a count of 0, while a
    // missing or non-array attachment gives nothing in the three fields. The spaces in the
    // expected text are compared exactly.
    std::optional<std::string> attachments;
    std::optional<std::string> types;
    // Counts array entries of whatever kind: the case with "junk" and a numeric mediaType still
    // expects 4, though it gets no media flag.
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {
      {"", "post", std::nullopt, std::nullopt, std::nullopt},
      {R"("inReplyTo":"https://x/1","attachment":[{"mediaType":"image/jpeg","name":"cat"}])", "media post reply",
       " cat", "image/jpeg", 1},
      {R"("oneOf":null,"sensitive":true)", "poll post sensitive", std::nullopt, std::nullopt, std::nullopt},
      {R"("anyOf":[],"sensitive":"true","inReplyTo":null)", "poll post", std::nullopt, std::nullopt, std::nullopt},
      {R"("sensitive":false)", "post", std::nullopt, std::nullopt, std::nullopt},
      {R"("attachment":[])", "post", "", "", 0},
      {R"("attachment":{"name":"not an array"})", "post", std::nullopt, std::nullopt, std::nullopt},
      {R"("attachment":[{"mediaType":"image/png"},{"mediaType":"image/png"}])", "media post", "", "image/png", 2},
      {R"("attachment":[{"name":"A"},{"mediaType":7},{"name":"B"},"junk"])", "post", " A  B", "", 4},
      {R"("attachment":[{"name":"","mediaType":"video/mp4"},{"name":"A","mediaType":"image/png"}])",
       "media post", "   A", "image/png video/mp4", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto post = extract_json(create(c.members));
    ASSERT_TRUE(post.ok()) << post.error().message();
    EXPECT_EQ(post->flags, c.flags);
    EXPECT_EQ(post->attachments, c.attachments);
    EXPECT_EQ(post->attachment_count, c.count);
    // A space means several types are expected, and their order is not fixed. A single type or an
    // empty string takes the exact comparison below.
    if (c.types && c.types->find(' ') != std::string::npos) {
      // Members in no particular order: compare as sets of words.
      auto words = [](std::string s) {
        std::set<std::string> w;
        // Takes one word per pass. For "image/png video/mp4" the space is at 9, so "image/png" is
        // inserted and "video/mp4" remains; the next search finds no space, inserts the rest and
        // empties the string, which ends the loop.
        for (std::size_t p; !s.empty();) {
          p = s.find(' ');
          w.insert(s.substr(0, p));
          s = p == std::string::npos ? "" : s.substr(p + 1);
        }
        return w;
      };
      // The optional is dereferenced on the next line, so a missing value has to stop the test
      // here.
      ASSERT_TRUE(post->attachment_types.has_value());
      EXPECT_EQ(words(*post->attachment_types), words(*c.types));
    } else {
      // Comparing the optionals themselves keeps "no attachment array" apart from "array without
      // types".
      EXPECT_EQ(post->attachment_types, c.types);
    }
  }
}

// Follows one complete post through extraction. The id is the bare "1", without the rest of the
// address or the /activity suffix, and attributedTo is used as the author unchanged when it is
// text.
TEST(ActivityStreams, PostFields) {
  auto post = extract_json(create(R"("summary":"cw","to":[")" + std::string(kPublic) + "\"]"));
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->item_type, ItemType::post);
  EXPECT_EQ(post->source_type, db::SourceType::activitystreams);
  EXPECT_EQ(post->id, "1");
  EXPECT_EQ(post->url, "https://h.example/@u/1");
  EXPECT_EQ(post->body, "<p>c</p>");
  EXPECT_EQ(post->author, "https://h.example/users/u");
  EXPECT_EQ(post->summary, "cw");
  EXPECT_EQ(post->alt_url, std::nullopt);
  // The source is the whole activity, not only its object.
  EXPECT_EQ(*post->source, parse(create(R"("summary":"cw","to":[")" + std::string(kPublic) + "\"]")));
  // Formatting through rfc3339_utc checks the instant, not the spelling: the input's "Z" comes
  // back as "+00:00".
  EXPECT_EQ(db::rfc3339_utc(*post->time), "2023-05-01T10:00:00+00:00");

  // An empty content warning is kept as an empty string, while null counts as no summary at all.
  EXPECT_EQ(extract_json(create(R"("summary":"")"))->summary, "");
  EXPECT_EQ(extract_json(create(R"("summary":null)"))->summary, std::nullopt);
}

TEST(ActivityStreams, TagsAndMentions) {
  struct Case {
    const char* tag_member;
    const char* tags;
    const char* mentions;
  };
  const Case cases[] = {
      {R"("tag":[])", "", ""},
      {R"("tag":[{"type":"Hashtag","name":"#Caturday"},{"type":"Hashtag","name":"#art"},)"
       R"({"type":"Mention","name":"@mcg@social.lol","href":"https://social.lol/users/mcg"},)"
       R"({"type":"Mention","name":"@local","href":"https://h.example/users/local"},)"
       R"({"type":"Mention","name":"@nohref"},{"type":"Emoji","name":":blob:"},)"
       R"({"type":"Hashtag","name":"#"},{"type":"Hashtag","name":"#two words"},{"type":"Hashtag"},{"name":"#x"}])",
       "Caturday art", "local@h.example mcg@social.lol nohref"},
      {R"("tag":{"type":"Hashtag","name":"#notalist"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag_member);
    auto post = extract_json(create(c.tag_member));
    ASSERT_TRUE(post.ok()) << post.error().message();
    EXPECT_EQ(post->tags, c.tags);
    EXPECT_EQ(post->mentions, c.mentions);
  }
}

TEST(ActivityStreams, AuthorFromUrl) {
  struct Case {
    const char* url;
    const char* author;  // nullptr: extraction fails
  };
  const Case cases[] = {
      {"https://h.example/users/u/statuses/1", "u@h.example"},
      {"https://h.example/@u/statuses/1", "u@h.example"},
      {"https://h.example/@u/1", nullptr},
      {"https://a.example/users/x/statuses/1 https://b.example/@y/statuses/2", "x@a.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // attributedTo is deliberately an object here: a text value would be taken as the author and
    // the URL would not be consulted.
    std::string json = R"({"type":"Create","object":{"url":")" + std::string(c.url) +
                       R"(","content":"x","published":"2023-05-01T10:00:00Z","attributedTo":{"id":"obj"}}})";
    auto post = extract_json(json);
    if (c.author == nullptr) {
      ASSERT_FALSE(post.ok());
      EXPECT_EQ(post.error().message(), "missing attributedTo & no archive author");
    } else {
      ASSERT_TRUE(post.ok()) << post.error().message();
      EXPECT_EQ(post->author, c.author);
    }
  }
}

// A boost takes its own address from the activity id and its body from the boosted post's address.
// Author, summary and attachment count stay absent, not empty.
TEST(ActivityStreams, Boosts) {
  auto boost = extract_json(R"({"type":"Announce","id":"https://h/users/me/statuses/123/activity",
    "published":"2023-05-01T10:00:00+02:00","to":["https://h/users/me/followers"],
    "cc":[")" + std::string(kPublic) + R"("],"object":"https://o/users/u/statuses/9"})");
  ASSERT_TRUE(boost.ok()) << boost.error().message();
  EXPECT_EQ(boost->item_type, ItemType::boost);
  EXPECT_EQ(boost->id, "123");
  EXPECT_EQ(boost->url, "https://h/users/me/statuses/123/activity");
  // The link is rewritten to the web form: /users/u/statuses/9 becomes /@u/9, both in the href and
  // in the visible text.
  EXPECT_EQ(boost->body, R"(RT <a href="https://o/@u/9">https://o/@u/9</a>)");
  EXPECT_EQ(boost->flags, "boost");
  // The public address is in "cc" here, and that outranks the followers entry in "to".
  EXPECT_EQ(boost->privacy, "unlisted");
  // 10:00 at +02:00 is 08:00 UTC.
  EXPECT_EQ(db::rfc3339_utc(*boost->time), "2023-05-01T08:00:00+00:00");
  EXPECT_EQ(boost->author, std::nullopt);
  EXPECT_EQ(boost->summary, std::nullopt);
  EXPECT_EQ(boost->attachment_count, std::nullopt);

  // The boosted post may also be an embedded document, whose "url" is then used. The odd path
  // shows that each /users/ is rewritten, not just the first: /users/a/statuses/1/users/b becomes
  // /@a/1/@b. Having neither "to" nor "cc" gives private.
  auto from_doc = extract_json(R"({"type":"Announce","id":"x/7","published":"2023-05-01T10:00:00Z",
    "object":{"url":"https://o/users/a/statuses/1/users/b"}})");
  ASSERT_TRUE(from_doc.ok());
  EXPECT_EQ(from_doc->body, R"(RT <a href="https://o/@a/1/@b">https://o/@a/1/@b</a>)");
  EXPECT_EQ(from_doc->id, "7");
  EXPECT_EQ(from_doc->privacy, "private");

  // Markup characters in the boosted URL cannot leave the attribute.
  auto odd = extract_json(R"({"type":"Announce","id":"x/7","published":"2023-05-01T10:00:00Z",
    "object":"https://o/\"><script>&"})");
  // The quote, angle brackets and ampersand must be escaped in the href and in the link text
  // alike, as the address is written in both places.
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->body, R"(RT <a href="https://o/&quot;&gt;&lt;script&gt;&amp;">https://o/&quot;&gt;&lt;script&gt;&amp;</a>)");
}

// The messages are compared in full, so the table also pins which check comes first. For a Create
// that is the object, its url, the date, then the content. A boost fails on its own missing id
// before its date is looked at. An object of an unusable kind is reported with the entire entry as
// JSON, and type names are case-sensitive.
TEST(ActivityStreams, FailureMessages) {
  struct Case {
    std::string json;
    std::string message;
  };
  const Case cases[] = {
      {R"({"object":{}})", "missing type"},
      {R"({"type":3})", "missing type"},
      {R"({"type":"Like"})", "unknown type Like"},
      {R"({"type":"create"})", "unknown type create"},
      {R"({"type":"Create","object":"https://h/1"})", "post .object is not an object"},
      {R"({"type":"Create"})", "post .object is not an object"},
      {R"({"type":"Create","object":{"content":"x"}})", "missing post url"},
      {R"({"type":"Create","object":{"url":["u"],"content":"x"}})", "missing post url"},
      // The time is read before the content.
      {R"({"type":"Create","object":{"url":"https://h/users/u/statuses/1"}})", "the post has no date: its \"published\" field is missing or not text"},
      {R"({"type":"Create","object":{"url":"https://h/users/u/statuses/1","published":"2023-05-01T10:00:00Z"}})",
       "missing post content"},
      {R"({"type":"Create","object":{"url":"u","content":"x","published":"2023-05-01T10:00:00"}})",
       "premature end of input"},
      {R"({"type":"Create","object":{"url":"u","content":"x","published":"yesterday"}})",
       "input contains invalid characters"},
      {R"({"type":"Create","object":{"url":"u","content":"x","published":1683000000}})", "the post has no date: its \"published\" field is missing or not text"},
      {R"({"type":"Announce","id":"x","published":"2023-05-01T10:00:00Z","object":{"id":"y"}})",
       "missing boosted post url"},
      {R"({"type":"Announce","id":"x","object":7})", R"(missing boost url in {"type":"Announce","id":"x","object":7})"},
      {R"({"type":"Announce","object":"https://o/1"})", "missing boost url"},
      {R"({"type":"Announce","id":"x","object":"https://o/1"})", "the post has no date: its \"published\" field is missing or not text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto post = extract_json(c.json);
    // error() is read next, so an unexpected success has to stop the test here.
    ASSERT_FALSE(post.ok());
    EXPECT_EQ(post.error().message(), c.message);
  }
}

// The stored source must be a document. Any of the other values tried here is shown in the message
// as JSON, so text keeps its quotes and the double 2 prints as "2".
TEST(ActivityStreams, StoredSourceMustBeADocument) {
  auto r = as_indexer(BsonValue::from_string("text"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), R"(unexpected AS source format: "text")");
  EXPECT_EQ(as_indexer(BsonValue::from_double(2)).error().message(), "unexpected AS source format: 2");
  EXPECT_TRUE(as_indexer(parse(create(""))).ok());
}

// A trailing "/activity" is removed first, then what follows the last slash is the id:
// ".../statuses/123/activity" gives "123". Without a slash the whole input is returned, and an
// address ending in a slash gives an empty id, not an error.
TEST(ActivityStreams, ExtractId) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/users/u/statuses/123/activity", "123"},
      {"https://h/@u/109305976208011760", "109305976208011760"},
      {"no-slash", "no-slash"},
      {"https://h/trailing/", ""},
      {"/activity", ""},
      {"123/activity", "123"},
      {"", ""},
  };
  for (const auto& [iri, id] : cases) {
    SCOPED_TRACE(iri);
    EXPECT_EQ(extract_id(iri), id);
  }
}

// An offset is subtracted to reach UTC, which may cross a day or a year: 23:30:00.5 at -01:30 on
// 31 December is 01:00:00.5 on 1 January. Fractions keep at most nine digits, and second 60 rolls
// over to the next minute.
TEST(Rfc3339, ParsesToUtc) {
  const std::pair<const char*, const char*> ok_cases[] = {
      {"2023-05-01T10:00:00+02:00", "2023-05-01T08:00:00+00:00"},
      {"2023-05-01t10:00:00z", "2023-05-01T10:00:00+00:00"},
      {"2023-12-31T23:30:00.5-01:30", "2024-01-01T01:00:00.500+00:00"},
      {"2023-05-01T10:00:00.1234567891234Z", "2023-05-01T10:00:00.123456789+00:00"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00+00:00"},
  };
  for (const auto& [text, utc] : ok_cases) {
    SCOPED_TRACE(text);
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(db::rfc3339_utc(*t), utc);
  }
  // The messages separate text that ends too early, wrong characters, values no calendar or clock
  // has, and leftover text. The strict form refuses a space instead of "T" and an offset without a
  // colon; the relaxed form below accepts both.
  const std::pair<const char*, const char*> bad_cases[] = {
      {"2023-05-01T10:00:00", "premature end of input"},
      {"2023-05-01", "premature end of input"},
      {"2023-05-01 10:00:00Z", "input contains invalid characters"},
      {"2023-05-01T10:00:00+0200", "input contains invalid characters"},
      {"2023-02-30T10:00:00Z", "input is out of range"},
      {"2023-05-01T24:00:00Z", "input is out of range"},
      {"2023-05-01T10:00:00Zjunk", "trailing input"},
      {"2023-05-01T10:00:00.Z", "input contains invalid characters"},
      {"9999-05-01T10:00:00Z", "input is out of range"},
  };
  for (const auto& [text, message] : bad_cases) {
    SCOPED_TRACE(text);
    auto t = parse_rfc3339(text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), message);
  }
  // The relaxed form of tweets.csv.
  auto relaxed = parse_rfc3339("2017-06-18 13:24:48 +0000", true);
  ASSERT_TRUE(relaxed.ok());
  EXPECT_EQ(db::rfc3339_utc(*relaxed), "2017-06-18T13:24:48+00:00");
  // The relaxed form also takes an offset with a colon and no space before it: 13:24:48 less 5:30
  // is 07:54:48.
  EXPECT_EQ(db::rfc3339_utc(parse_rfc3339("2017-06-18 13:24:48+05:30", true).value()), "2017-06-18T07:54:48+00:00");
}

}  // namespace
}  // namespace korvane::indexers::activitystreams

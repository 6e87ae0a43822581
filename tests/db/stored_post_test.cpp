// Tests of the stored post record and of re-extraction from it.
#include "db/stored_post.h"

#include <gtest/gtest.h>

#include "common/json_bson.h"
#include "indexers/activitystreams.h"
#include "indexers/indexer.h"
#include "indexers/twitter.h"

namespace korvane::db {
namespace {

// Writes the low byte first whatever the host's byte order: 261 (0x0105) becomes 05 01 00 00.
std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A document from raw element bytes: length prefix, elements, terminator.
std::string document(const std::string& elements) {
  // The length counts the whole document, itself included: 4 bytes of prefix and 1 of terminator,
  // hence the 5. With no elements the document is exactly 5 bytes long.
  return le32(static_cast<std::uint32_t>(elements.size() + 5)) + elements + std::string(1, '\0');
}

// A type byte 0x12, the key with its NUL, then eight bytes, low byte first. The cast to unsigned
// makes the shifts work on the plain bit pattern, which the -1 case in ReadingErrors needs.
std::string int64_element(const std::string& key, std::int64_t v) {
  std::string s = "\x12" + key + std::string(1, '\0');
  for (int i = 0; i < 8; ++i) s += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
  return s;
}

// The length in front of the text counts its closing NUL but not itself, so "x" is written with
// length 2.
std::string string_element(const std::string& key, const std::string& v) {
  return "\x02" + key + std::string(1, '\0') + le32(static_cast<std::uint32_t>(v.size() + 1)) + v +
         std::string(1, '\0');
}

// The expected bytes are put together by hand with the helpers above, so an encoder and decoder
// that were wrong in the same way would still be caught. Key order and integer width are part of
// the stored format.
TEST(StoredPost, EncodesSourceTypeFirstAsInt64) {
  StoredPost p{SourceType::activitystreams, BsonValue::from_string("x")};
  std::string expected = document(int64_element("source_type", 1633907817) + string_element("data", "x"));
  EXPECT_EQ(p.encode(), expected);

  StoredPost tw{SourceType::twitter, json_text_to_bson(R"({"id":"1"})").value()};
  std::string bytes = tw.encode();
  // Skips the 4-byte length. The element is 21 bytes: 1 for the type, 11 for "source_type", 1 for
  // its NUL and 8 for the number.
  EXPECT_EQ(bytes.substr(4, 21), int64_element("source_type", 1953982836));
  auto back = StoredPost::decode(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, tw);
}

TEST(StoredPost, DecodesAnyKeyOrderAndSkipsUnknownKeys) {
  // The reverse of the order the encoder writes, with an unknown key in front. The decoder has to
  // find fields by name and not by position.
  std::string bytes = document(string_element("extra", "?") + string_element("data", "row") +
                               int64_element("source_type", 1953982836));
  auto p = StoredPost::decode(bytes);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->source_type, SourceType::twitter);
  EXPECT_EQ(p->data.view().string(), "row");
}

TEST(StoredPost, ReadingErrors) {
  struct Case {
    std::string bytes;
    const char* message;
  };
  // The cases cover an unknown number, a negative one, each field missing, a field of the wrong
  // type and bytes that are no document. The name "twitter" is refused as well: a record holds the
  // number only.
  const Case cases[] = {
      {document(int64_element("source_type", 7) + string_element("data", "x")),
       "invalid value: 7, expected 1633907817 or 1953982836"},
      {document(int64_element("source_type", -1) + string_element("data", "x")),
       "invalid value: -1, expected 1633907817 or 1953982836"},
      {document(string_element("data", "x")), "missing field `source_type`"},
      {document(int64_element("source_type", 1633907817)), "missing field `data`"},
      {document(string_element("source_type", "twitter") + string_element("data", "x")),
       "invalid type: \"twitter\", expected 1633907817 or 1953982836"},
      {"", "invalid stored post record: not a BSON document"},
      {"garbage!", "invalid stored post record: not a BSON document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto p = StoredPost::decode(c.bytes);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.message);
  }
}

TEST(StoredPost, DamagedRecordsFailCleanly) {
  std::string good = StoredPost{SourceType::activitystreams,
                                json_text_to_bson(R"({"type":"Create","object":{"a":[1,2,3]}})").value()}
                         .encode();
  // Tries every proper prefix, the empty one included. None may decode, because the length in
  // front no longer agrees with the bytes that follow.
  for (std::size_t len = 0; len < good.size(); ++len) {
    EXPECT_FALSE(StoredPost::decode(std::string_view(good).substr(0, len)).ok()) << len;
  }
  // Starts after the length prefix and stops before the terminator. The outer frame stays valid,
  // so the damage gets past the first check and reaches the element parsing. XOR with a non-zero
  // value changes the byte every time.
  for (std::size_t i = 4; i + 1 < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x5a);
    // Either an error or a record; never a crash or a read out of bounds.
    auto p = StoredPost::decode(bad);
    // Extraction walks the damaged data more deeply than decoding does. Its result is dropped
    // because success and error are both acceptable here.
    if (p.ok()) (void)p->to_indexed();
  }
}

TEST(StoredPost, ReExtractionGivesTheSameDocument) {
  const char* activity = R"({"id":"https://h/users/u/statuses/1/activity","type":"Create",
    "object":{"published":"2023-05-01T10:00:00+02:00","url":"https://h/users/u/statuses/1","content":"<p>hi</p>",
    "to":["https://www.w3.org/ns/activitystreams#Public"],"sensitive":true,"attachment":[
    {"name":"A","mediaType":"image/png"},{"mediaType":"video/mp4"},{"name":"B","mediaType":"image/png"}]}})";
  const char* tweet = R"({"id_str":"5","user":{"screen_name":"u"},"full_text":"hey","created_at":
    "Wed Oct 10 20:19:24 +0000 2018","in_reply_to_status_id_str":"4","extended_entities":{"media":[
    {"type":"photo"},{"type":"animated_gif"}]}})";
  // Each source is paired with the extractor that an import would call directly. The test then
  // goes through the general indexers::extract and expects the same document.
  struct Case {
    SourceType type;
    BsonValue source;
    Result<NewDocument> (*extract)(BsonView);
  };
  // Two of the cases share the twitter source type, one a JSON document and the other a CSV row
  // kept as a string. The type alone does not settle the format, so the general extractor must
  // also look at the form of the data.
  Case cases[] = {
      {SourceType::activitystreams, json_text_to_bson(activity).value(), indexers::activitystreams::extract_entry},
      {SourceType::twitter, json_text_to_bson(tweet).value(), indexers::twitter::read_json_post},
      {SourceType::twitter,
       BsonValue::from_string(R"(9,,,,,2017-06-18 13:24:48 +0000,web,"RT @a: x, y",https://e)"),
       indexers::twitter::tw_indexer},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(bson_display(c.source));
    auto first = c.extract(c.source);
    ASSERT_TRUE(first.ok()) << first.error().message();
    StoredPost stored{c.type, c.source};
    auto decoded = StoredPost::decode(stored.encode());
    ASSERT_TRUE(decoded.ok());
    auto again = indexers::extract(decoded->source_type, decoded->data);
    ASSERT_TRUE(again.ok()) << again.error().message();
    // Has to come before the last check, which moves the first document away.
    EXPECT_EQ(*again, *first);
    auto indexed = decoded->to_indexed();
    ASSERT_TRUE(indexed.ok()) << indexed.error().full();
    EXPECT_EQ(*indexed, IndexedPost::from_new_document(std::move(*first)).value());
  }
}

// A plain string can be stored, and only extraction finds that it is no activity. The outer
// message names the step that failed, and the extractor's own message follows as the single cause.
TEST(StoredPost, ToIndexedNamesItsContext) {
  StoredPost p{SourceType::activitystreams, BsonValue::from_string("not a document")};
  auto r = p.to_indexed();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "storedpost to indexedpost");
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(r.error().causes()[0], R"(unexpected AS source format: "not a document")");
}

}  // namespace
}  // namespace korvane::db

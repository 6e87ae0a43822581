// Tests of the document model: validation, time encodings, index document.
#include "db/document.h"

#include <gtest/gtest.h>
#include <scrivel/document.h>

#include <functional>

#include "common/json_bson.h"
#include "db/schema.h"
#include "db/time_encoding.h"
#include "indexers/activitystreams.h"

namespace korvane::db {
namespace {

// Follows a document from NewDocument through IndexedPost::from_new_document to the scrivel
// document that to_scrivel_doc makes, and pins what is checked, derived and left out on the way.
// The time tests do the same for the numbers and texts made from an instant, some of which the
// index document holds again. The tests share no state: they build their input afresh, mostly from
// complete() with a few fields changed. Times are read through at(), whose value() call takes for
// granted that the text parses.
Instant at(std::string_view rfc3339) { return indexers::activitystreams::parse_rfc3339(rfc3339).value(); }

// Sets the eight fields whose absence from_new_document reports and no others, so a test can drop
// one to get an error or leave the rest unset to see the defaults. The time has nine decimals, so
// that a cut to milliseconds or microseconds shows, and the source has b before a, so that sorted
// keys would show.
NewDocument complete() {
  NewDocument d;
  d.id = "5";
  d.url = "https://h/@u/5";
  d.source_type = SourceType::activitystreams;
  d.item_type = ItemType::post;
  d.body = "hello";
  d.privacy = "public";
  d.source = json_text_to_bson(R"({"b":1,"a":[true,null,"x"]})").value();
  d.time = at("2023-12-25T14:30:05.123456789Z");
  return d;
}

TEST(SourceType, CodesAreFourLetters) {
  // Packs the first letter into the highest byte: "acti" is 0x61, 0x63, 0x74, 0x69 and gives
  // 0x61637469, which is the 1633907817 expected of the index document further down.
  auto letters = [](const char* s) {
    // The cast to uint8_t comes first because a negative char would otherwise spread its sign over
    // the upper bits, and the widening to 32 bits keeps the shift by 24 out of a signed int.
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
  };
  EXPECT_EQ(source_type_code(SourceType::activitystreams), letters("acti"));
  EXPECT_EQ(source_type_code(SourceType::twitter), letters("twit"));
  for (auto t : {SourceType::activitystreams, SourceType::twitter}) {
    EXPECT_EQ(source_type_from_code(source_type_code(t)), t);
    EXPECT_EQ(source_type_from_name(source_type_name(t)), t);
  }
  // An unknown code or name gives no value instead of falling back to some source type.
  EXPECT_EQ(source_type_from_code(7), std::nullopt);
  EXPECT_EQ(source_type_from_name("mastodon"), std::nullopt);
}

TEST(IndexedPost, MissingFieldsInCheckOrder) {
  struct Case {
    std::function<void(NewDocument&)> drop;
    const char* message;
  };
  // Dropping two fields at once shows which is checked first: with url and body both gone the
  // message names url. The pairs from url to time form an unbroken chain, and a wholly empty
  // document is reported by its id.
  const Case cases[] = {
      {[](NewDocument& d) { d.id.reset(); d.url.reset(); }, "id field missing"},
      {[](NewDocument& d) { d.source_type.reset(); d.time.reset(); }, "source_type field missing"},
      {[](NewDocument& d) { d.item_type.reset(); d.url.reset(); }, "item_type field missing"},
      {[](NewDocument& d) { d.url.reset(); d.body.reset(); }, "url field missing"},
      {[](NewDocument& d) { d.body.reset(); d.privacy.reset(); }, "body field missing"},
      {[](NewDocument& d) { d.privacy.reset(); d.source.reset(); }, "privacy field missing"},
      {[](NewDocument& d) { d.source.reset(); d.time.reset(); }, "source field missing"},
      {[](NewDocument& d) { d.time.reset(); }, "time field missing"},
      {[](NewDocument& d) { d = NewDocument(); }, "id field missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    NewDocument d = complete();
    c.drop(d);
    // The document is moved from here, so the loop has to build a new one for the next case.
    auto p = IndexedPost::from_new_document(std::move(d));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.message);
  }
}

TEST(IndexedPost, OptionalTextsDefaultToEmpty) {
  auto p = IndexedPost::from_new_document(complete());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->flags, "");
  EXPECT_EQ(p->author, "");
  EXPECT_EQ(p->summary, "");
  EXPECT_EQ(p->attachments, "");
  EXPECT_EQ(p->attachment_types, "");
  EXPECT_EQ(p->attachment_count, 0u);
  // Unlike the texts above, alt_url keeps the difference between absent and empty.
  EXPECT_EQ(p->alt_url, std::nullopt);

  NewDocument d = complete();
  d.set_summary("cw");
  d.set_summary("second");  // replaces
  d.set_attachments(" a  b");
  d.set_attachment_types("image/png");
  d.attachment_count = 2;
  d.alt_url = "https://alt";
  auto q = IndexedPost::from_new_document(std::move(d));
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->summary, "second");
  // The leading and the double space come back untouched: the text is neither trimmed nor
  // normalized.
  EXPECT_EQ(q->attachments, " a  b");
  EXPECT_EQ(q->attachment_types, "image/png");
  EXPECT_EQ(q->attachment_count, 2u);
  EXPECT_EQ(q->alt_url, "https://alt");
}

// Both numbers spell the UTC time in decimal digits: timef is the date with the clock behind the
// point, timeu the date, clock and milliseconds in one integer. The offset is applied first, so
// 23:30 at -01:00 on 31 December 2020 becomes 20210101.0030, in the next year.
TEST(TimeEncoding, Examples) {
  struct Case {
    const char* instant;
    double timef;
    std::uint64_t timeu;
    const char* web;
  };
  const Case cases[] = {
      {"2023-12-25T14:30:05.123456789Z", 20231225.143005, 20231225143005123, "2023-12-25T14:30:05.123456789+00:00"},
      {"2023-12-25T00:00:00Z", 20231225.0, 20231225000000000, "2023-12-25T00:00:00+00:00"},
      {"2021-03-04T05:06:07.120Z", 20210304.050607, 20210304050607120, "2021-03-04T05:06:07.120+00:00"},
      {"2021-03-04T23:59:59.000500+02:00", 20210304.215959, 20210304215959000, "2021-03-04T21:59:59.000500+00:00"},
      {"2020-12-31T23:30:00-01:00", 20210101.0030, 20210101003000000, "2021-01-01T00:30:00+00:00"},
      {"1969-07-20T20:17:40Z", 19690720.201740, 19690720201740000, "1969-07-20T20:17:40+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instant);
    Instant t = at(c.instant);
    // Compared exactly, without a tolerance: the result has to be the same double that the literal
    // gives.
    EXPECT_EQ(timef_of(t), c.timef);
    EXPECT_EQ(timeu_of(t), c.timeu);
    // Nine digits of clock and milliseconds follow the date, so 20231225143005123 divided by 10^9
    // leaves 20231225.
    EXPECT_EQ(timeu_of(t) / 1'000'000'000, date_of(t));
    // The fraction has three, six or nine digits and is left out when zero: .120 keeps its closing
    // zero, .000500 keeps all six.
    EXPECT_EQ(rfc3339_utc(t), c.web);
  }
  EXPECT_EQ(clock_of(at("2023-12-25T14:30:05Z")), 143005u);
}

TEST(TimeEncoding, KnownTimeTextSaysNoMoreThanIsKnown) {
  const Instant t = at("2009-04-24T00:00:00Z");
  EXPECT_EQ(known_time_text(t, TimePrecision::day), "2009-04-24");
  EXPECT_EQ(known_time_text(t, TimePrecision::unknown), "");
  // Midnight with second precision still gets its clock, so the precision decides the form and not
  // the zeros in the time.
  EXPECT_EQ(known_time_text(t, TimePrecision::second), "2009-04-24T00:00:00+00:00");
  EXPECT_EQ(known_time_text(at("2021-03-04T05:06:07.120Z"), TimePrecision::subsecond), "2021-03-04T05:06:07.120+00:00");
}

TEST(IndexedPost, AccountsAreIndexedWithTheirHandles) {
  const struct {
    const char* author;
    const char* mentions;
    const char* indexed_author;
    const char* indexed_mentions;
  } cases[] = {
      {"https://h.example/users/u", "", "https://h.example/users/u u@h.example u", ""},
      {"https://h.example/@u/", "a@b.example c", "https://h.example/@u/ u@h.example u", "a@b.example c a"},
      {"u@h.example", "@x@y.example", "u@h.example u", "@x@y.example x"},
      {"andreruffert", "", "andreruffert", ""},
      {"https://h.example", "@", "https://h.example", "@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.author);
    NewDocument d = complete();
    d.author = c.author;
    d.mentions = c.mentions;
    d.tags = "Cat dog";
    scrivel::Document doc = IndexedPost::from_new_document(std::move(d)).value().to_scrivel_doc();
    EXPECT_EQ(doc.first_text(field::author), c.indexed_author);
    EXPECT_EQ(doc.first_text(field::mention), c.indexed_mentions);
    EXPECT_EQ(doc.first_text(field::tag), "Cat dog");
  }
}

TEST(IndexedPost, IndexDocumentFollowsSchema) {
  NewDocument d = complete();
  d.author = "me";
  d.flags = "media post";
  d.attachment_count = 1;
  // The first address differs from the other two, so finding statuses/4 in reply_to shows that the
  // first is not the one indexed.
  d.reply = {"https://h/users/u/statuses/5", "https://h/users/u/statuses/4", "https://h/users/u/statuses/4"};
  auto p = IndexedPost::from_new_document(std::move(d)).value();
  // A post that replies to nothing has no reply_to term: the field's terms are replies only.
  auto no_reply = p;
  no_reply.reply.parent.clear();
  EXPECT_EQ(no_reply.to_scrivel_doc().get_first(field::reply_to), nullptr);
  scrivel::Document doc = p.to_scrivel_doc();
  // The count is only complete because this post has both a reply and a known time; without them
  // to_scrivel_doc leaves fields out, as the copies in this test show.
  ASSERT_EQ(doc.size(), schema().num_fields());
  EXPECT_EQ(doc.first_text(field::reply_to), "https://h/users/u/statuses/4");
  // One value per field, in schema order.
  for (std::size_t i = 0; i < doc.size(); ++i) EXPECT_EQ(doc.field_values()[i].first.id, i);
  EXPECT_EQ(doc.first_text(field::id), "5");
  EXPECT_EQ(doc.first_text(field::url), "https://h/@u/5");
  EXPECT_EQ(doc.first_text(field::author), "me");
  EXPECT_EQ(doc.first_text(field::flags), "media post");
  EXPECT_EQ(doc.first_text(field::summary), "");
  EXPECT_EQ(doc.first_text(field::source), R"({"b":1,"a":[true,null,"x"]})");
  EXPECT_EQ(doc.first_u64(field::timeu), 20231225143005123u);
  EXPECT_EQ(doc.first_u64(field::attachment_count), 1u);
  EXPECT_EQ(doc.first_u64(field::item_type), 0u);
  EXPECT_EQ(doc.first_u64(field::source_type), 1633907817u);
  EXPECT_EQ(std::get<double>(*doc.get_first(field::timef)), 20231225.143005);
  // Whole microseconds: the nanoseconds are cut.
  auto time = std::get<scrivel::DateTime>(*doc.get_first(field::time));
  EXPECT_EQ(time.nanos % 1000, 0);
  // The nanoseconds end in 123456789, so cutting to microseconds takes off exactly 789.
  EXPECT_EQ(time.nanos, p.time.time_since_epoch().count() - 789);
  // No precision was given, so it follows from the fraction in the time.
  EXPECT_EQ(doc.first_u64(field::time_precision), static_cast<std::uint64_t>(TimePrecision::subsecond));

  // An unknown time is a placeholder: no time field holds it, so no range and no day count
  // finds the post; the precision alone says so.
  auto undated = p;
  // The copy keeps its time value; changing the precision is enough to drop all three time fields.
  undated.time_precision = TimePrecision::unknown;
  scrivel::Document without = undated.to_scrivel_doc();
  EXPECT_EQ(without.get_first(field::time), nullptr);
  EXPECT_EQ(without.get_first(field::timef), nullptr);
  EXPECT_EQ(without.get_first(field::timeu), nullptr);
  EXPECT_EQ(without.first_u64(field::time_precision), static_cast<std::uint64_t>(TimePrecision::unknown));
}

// Without a precision from its extractor, a time says by itself whether it has a fraction.
TEST(IndexedPost, PrecisionOfTheTime) {
  struct Case {
    const char* time;
    // Empty stands for an extractor that gave no precision; a given one wins even over what the
    // time looks like, as with 14:30:05Z given as subsecond.
    std::optional<TimePrecision> given;
    TimePrecision want;
  };
  const Case cases[] = {
      {"2023-12-25T14:30:05Z", std::nullopt, TimePrecision::second},
      {"2023-12-25T14:30:05.001Z", std::nullopt, TimePrecision::subsecond},
      {"2023-12-25T14:30:05Z", TimePrecision::subsecond, TimePrecision::subsecond},
      {"2009-04-24T00:00:00Z", TimePrecision::day, TimePrecision::day},
      {"1970-01-01T00:00:00Z", TimePrecision::unknown, TimePrecision::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    NewDocument d;
    d.id = "1";
    d.url = "https://h/1";
    d.source_type = SourceType::activitystreams;
    d.item_type = ItemType::post;
    // An empty body counts as present: the check is for a missing field, not for missing content.
    d.body = "";
    d.privacy = "public";
    // The source may be a bare string as well as an object.
    d.source = BsonValue::from_string("x");
    d.time = indexers::activitystreams::parse_rfc3339(c.time).value();
    d.time_precision = c.given;
    EXPECT_EQ(IndexedPost::from_new_document(std::move(d)).value().time_precision, c.want);
  }
}

}  // namespace
}  // namespace korvane::db

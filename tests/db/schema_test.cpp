// Tests of the post index schema.
#include "db/schema.h"

#include <gtest/gtest.h>

namespace korvane::db {
namespace {

// Compares the schema with a table holding one row per field, in schema order. Traits that vary by
// field are columns of the table, while those shared by every field are checked directly in the
// loop.
TEST(Schema, FieldsOrderTypesAndOptions) {
  using scrivel::FieldType;
  using scrivel::IndexRecordOption;
  // A null analyzer marks a field that isn't text, and the loop then skips the analyzer and record
  // checks.
  struct Case {
    scrivel::Field handle;
    const char* name;
    FieldType type;
    const char* analyzer;  // text fields
    bool stored;
    bool fast;
  };
  // A row's position is the id its field must have: item_type is the twelfth row, so its handle
  // must be 11. Adding, removing or moving a field means changing the same place here.
  const Case cases[] = {
      {field::id, "id", FieldType::Text, "raw", false, false},
      {field::url, "url", FieldType::Text, "raw", true, false},
      {field::author, "author", FieldType::Text, "handle", false, false},
      {field::summary, "summary", FieldType::Text, "default", false, false},
      {field::body, "body", FieldType::Text, "default", false, false},
      {field::time, "time", FieldType::Date, nullptr, false, false},
      {field::timef, "timef", FieldType::F64, nullptr, false, false},
      {field::timeu, "timeu", FieldType::U64, nullptr, false, true},
      {field::attachment_count, "attachment_count", FieldType::U64, nullptr, false, true},
      {field::attachment_types, "attachment_types", FieldType::Text, "default", false, false},
      {field::attachments, "attachments", FieldType::Text, "default", false, false},
      {field::item_type, "item_type", FieldType::U64, nullptr, false, false},
      {field::source_type, "source_type", FieldType::U64, nullptr, false, true},
      {field::privacy, "privacy", FieldType::Text, "raw", false, false},
      {field::flags, "flags", FieldType::Text, "default", false, false},
      {field::source, "source", FieldType::Text, "default", false, false},
      {field::tag, "tag", FieldType::Text, "handle", false, false},
      {field::mention, "mention", FieldType::Text, "handle", false, false},
      {field::reply_to, "reply_to", FieldType::Text, "raw", false, false},
      {field::site, "site", FieldType::Text, "handle", false, false},
      {field::liked, "liked", FieldType::Text, "default", false, false},
      {field::lang, "lang", FieldType::Text, "raw", false, false},
      {field::summary_stem, "summary_stem", FieldType::Text, "whitespace", false, false},
      {field::body_stem, "body_stem", FieldType::Text, "whitespace", false, false},
      {field::attachments_stem, "attachments_stem", FieldType::Text, "whitespace", false, false},
      {field::time_precision, "time_precision", FieldType::U64, nullptr, false, true},
  };
  const scrivel::Schema& s = schema();
  // An ASSERT, so that a differing count ends the test before the loop uses row numbers as field
  // ids.
  ASSERT_EQ(s.num_fields(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The handle constant, the name list and the lookup by name must all agree on one position, or
    // code using a handle would reach another field than code using the name.
    EXPECT_EQ(c.handle.id, i);
    EXPECT_EQ(kFieldNames[i], c.name);
    EXPECT_EQ(s.get_field(c.name), c.handle);
    const auto& e = s.entry(c.handle);
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.type, c.type);
    // Holds for numeric and date fields too, so the table has no column for it.
    EXPECT_TRUE(e.is_indexed());
    EXPECT_TRUE(e.has_fieldnorms());
    EXPECT_EQ(e.is_stored(), c.stored);
    EXPECT_EQ(e.is_fast(), c.fast);
    if (c.analyzer != nullptr) {
      EXPECT_EQ(e.text.indexing->analyzer, c.analyzer);
      // Prose fields keep positions for phrases; identifiers only the documents; stems, looked
      // up one by one, their counts.
      const std::string_view analyzer = c.analyzer;
      // The string_view makes these comparisons go by characters, not pointers. Any other analyzer
      // name falls to the last case: body, with "default", must keep positions, while body_stem,
      // with "whitespace", must keep only frequencies.
      EXPECT_EQ(e.text.indexing->record, (analyzer == "raw" || analyzer == "handle") ? IndexRecordOption::Basic
                                         : analyzer == "whitespace"                  ? IndexRecordOption::WithFreqs
                                                                                     : IndexRecordOption::WithFreqsAndPositions);
    }
  }
  // Precision concerns only the one Date field, so it is checked outside the table.
  EXPECT_EQ(s.entry(field::time).numeric.precision, scrivel::DatePrecision::Seconds);
  // One schema for the process.
  EXPECT_EQ(&schema(), &s);
}

}  // namespace
}  // namespace korvane::db

// The index schema of posts.
#include "db/schema.h"

#include <cassert>

namespace korvane::db {

namespace {

// Account names, hashtags and mentions: whole words, matched without case, accents or the
// leading "#" and "@".
scrivel::TextOptions handle_options() {
  scrivel::TextOptions options = scrivel::string_options();
  options.indexing->analyzer = "handle";
  return options;
}

scrivel::Schema build_schema() {
  using scrivel::indexed_options;
  using scrivel::string_options;
  using scrivel::text_options;
  // Order matters: the handles in db/schema.h are these positions.
  scrivel::SchemaBuilder b;
  b.add_text_field("id", string_options());
  b.add_text_field("url", string_options().set_stored());
  b.add_text_field("author", handle_options());
  b.add_text_field("summary", text_options());
  b.add_text_field("body", text_options());
  b.add_date_field("time", indexed_options().set_precision(scrivel::DatePrecision::Seconds));
  b.add_f64_field("timef", indexed_options());
  b.add_u64_field("timeu", indexed_options().set_fast());
  b.add_u64_field("attachment_count", indexed_options().set_fast());
  b.add_text_field("attachment_types", text_options());
  b.add_text_field("attachments", text_options());
  b.add_u64_field("item_type", indexed_options());
  b.add_u64_field("source_type", indexed_options().set_fast());
  b.add_text_field("privacy", string_options());
  b.add_text_field("flags", text_options());
  b.add_text_field("source", text_options());
  b.add_text_field("tag", handle_options());
  b.add_text_field("mention", handle_options());
  b.add_text_field("reply_to", string_options());
  // Hosts of the linked pages, one word each.
  b.add_text_field("site", handle_options());
  // Likes and bookmarks: the address of the post, and its host, as words.
  b.add_text_field("liked", text_options());
  b.add_text_field("lang", string_options());
  // Stem terms are looked up one by one: counts for ranking, no positions.
  const scrivel::TextOptions stems{scrivel::TextIndexing{"whitespace", scrivel::IndexRecordOption::WithFreqs}};
  b.add_text_field("summary_stem", stems);
  b.add_text_field("body_stem", stems);
  b.add_text_field("attachments_stem", stems);
  b.add_u64_field("time_precision", indexed_options().set_fast());
  scrivel::Schema schema = std::move(b).build();
  assert(schema.num_fields() == kFieldNames.size());
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) assert(schema.fields()[i].name == kFieldNames[i]);
  return schema;
}

}  // namespace

const scrivel::Schema& schema() {
  // Never destroyed: threads that are not joined may still use it while the process exits.
  static const scrivel::Schema* kSchema = new scrivel::Schema(build_schema());
  return *kSchema;
}

}  // namespace korvane::db

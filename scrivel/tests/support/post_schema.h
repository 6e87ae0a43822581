// A schema shaped like the program's posts, and a small document factory for tests.
#pragma once

#include <string>

#include "scrivel/document.h"
#include "scrivel/schema.h"

namespace scrivel::testing {

// Field handles as the schema builder gave them out; they belong to the schema that post_schema
// built when it filled them.
struct PostFields {
  Field id, url, body, time, timef, timeu, attachment_count, source_type, source;
};

// Pass `f` to get the handles that post() needs; without it only the schema comes back.
inline Schema post_schema(PostFields* f = nullptr) {
  SchemaBuilder b;
  PostFields p;
  p.id = b.add_text_field("id", string_options());
  p.url = b.add_text_field("url", string_options().set_stored());
  p.body = b.add_text_field("body", text_options());
  p.time = b.add_date_field("time", indexed_options().set_precision(DatePrecision::Seconds));
  p.timef = b.add_f64_field("timef", indexed_options());
  p.timeu = b.add_u64_field("timeu", indexed_options().set_fast());
  p.attachment_count = b.add_u64_field("attachment_count", indexed_options().set_fast());
  p.source_type = b.add_u64_field("source_type", indexed_options().set_fast());
  p.source = b.add_text_field("source", text_options());
  if (f != nullptr) *f = p;
  return std::move(b).build();
}

// Sets neither time, timef, attachment_count nor source, so a test that needs one adds it to the
// returned document. The number n makes both id and url: 4 gives "4" and an address ending in /4.
inline Document post(const PostFields& f, int n, const std::string& body, std::uint64_t timeu) {
  Document d;
  d.add_text(f.id, std::to_string(n));
  d.add_text(f.url, "https://example.org/" + std::to_string(n));
  d.add_text(f.body, body);
  d.add_u64(f.timeu, timeu);
  d.add_u64(f.source_type, 1953982836);
  return d;
}

}  // namespace scrivel::testing

// Schema, field options and documents.
#include "scrivel/schema.h"

#include <algorithm>
#include <cassert>

#include "scrivel/document.h"

namespace scrivel {

// Builds schemas field by field and reads typed values out of documents. Each add method of
// SchemaBuilder fills a FieldEntry and passes it to add(), whose returned Field is the entry's
// position in the list; build() then freezes that list behind a shared pointer to const.
// Schema::get_field finds the position again by name, and a Document is searched by that same
// Field.
TextOptions string_options() {
  TextOptions o;
  o.indexing = TextIndexing{"raw", IndexRecordOption::Basic, true};
  return o;
}

TextOptions text_options() {
  TextOptions o;
  o.indexing = TextIndexing{"default", IndexRecordOption::WithFreqsAndPositions, true};
  return o;
}

NumericOptions indexed_options() { return NumericOptions{}.set_indexed(); }

// Starts with an empty list rather than a null pointer, so get_field can read fields_ unchecked.
Schema::Schema() : fields_(std::make_shared<const std::vector<FieldEntry>>()) {}

std::optional<Field> Schema::get_field(std::string_view name) const {
  for (std::size_t i = 0; i < fields_->size(); ++i) {
    if ((*fields_)[i].name == name) return Field{static_cast<std::uint32_t>(i)};
  }
  return std::nullopt;
}

Field SchemaBuilder::add(FieldEntry entry) {
  // Names must be unique: get_field stops at the first match, so a second entry of the same name
  // could not be found by name.
  assert(std::none_of(fields_.begin(), fields_.end(), [&](const FieldEntry& f) { return f.name == entry.name; }));
  fields_.push_back(std::move(entry));
  return Field{static_cast<std::uint32_t>(fields_.size() - 1)};
}

Field SchemaBuilder::add_text_field(std::string name, TextOptions options) {
  FieldEntry e;
  e.name = std::move(name);
  e.type = FieldType::Text;
  e.text = std::move(options);
  return add(std::move(e));
}

static FieldEntry numeric_entry(std::string name, FieldType type, NumericOptions options) {
  FieldEntry e;
  e.name = std::move(name);
  e.type = type;
  e.numeric = options;
  return e;
}

Field SchemaBuilder::add_u64_field(std::string name, NumericOptions options) {
  return add(numeric_entry(std::move(name), FieldType::U64, options));
}
Field SchemaBuilder::add_f64_field(std::string name, NumericOptions options) {
  return add(numeric_entry(std::move(name), FieldType::F64, options));
}
Field SchemaBuilder::add_date_field(std::string name, NumericOptions options) {
  return add(numeric_entry(std::move(name), FieldType::Date, options));
}

// Moves the list out of the builder, which is why it is callable on an rvalue only and comes after
// the last add.
Schema SchemaBuilder::build() && {
  Schema s;
  s.fields_ = std::make_shared<const std::vector<FieldEntry>>(std::move(fields_));
  return s;
}

DateTime DateTime::truncated(DatePrecision precision) const {
  std::int64_t unit = 1;
  switch (precision) {
    case DatePrecision::Seconds: unit = 1'000'000'000; break;
    case DatePrecision::Milliseconds: unit = 1'000'000; break;
    case DatePrecision::Microseconds: unit = 1'000; break;
    case DatePrecision::Nanoseconds: unit = 1; break;
  }
  std::int64_t q = nanos / unit;
  // Division rounds towards zero, so negative remainders need one step down: -1'500 ns in
  // microseconds gives q = -1, then -2, hence -2'000. An exact -2'000 stays.
  if (nanos % unit != 0 && nanos < 0) --q;  // towards the past, also before 1970
  return DateTime{q * unit};
}

const Value* Document::get_first(Field field) const {
  for (const auto& [f, v] : values_) {
    if (f == field) return &v;
  }
  return nullptr;
}

std::optional<std::string_view> Document::first_text(Field field) const {
  const Value* v = get_first(field);
  // A value of another type counts as absent, even if a later value of the field holds text. The
  // returned view points into the document's own string.
  if (v == nullptr || !std::holds_alternative<std::string>(*v)) return std::nullopt;
  return std::string_view(std::get<std::string>(*v));
}

std::optional<std::uint64_t> Document::first_u64(Field field) const {
  const Value* v = get_first(field);
  if (v == nullptr || !std::holds_alternative<std::uint64_t>(*v)) return std::nullopt;
  return std::get<std::uint64_t>(*v);
}

}  // namespace scrivel

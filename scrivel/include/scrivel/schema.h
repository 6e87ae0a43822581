// Schema: the ordered, typed fields of an index and their options.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivel/error.h"

namespace scrivel {

// Handle of a field: its position in the schema, from 0.
struct Field {
  std::uint32_t id = 0;
  auto operator<=>(const Field&) const = default;
};

enum class FieldType { Text, U64, F64, Date };

// What the inverted index keeps per term of a text field.
enum class IndexRecordOption {
  Basic,                  // document ids
  WithFreqs,              // and term frequencies
  WithFreqsAndPositions,  // and positions (phrase queries need them)
};

enum class DatePrecision { Seconds, Milliseconds, Microseconds, Nanoseconds };

struct TextIndexing {
  std::string analyzer = "default";
  IndexRecordOption record = IndexRecordOption::Basic;
  bool fieldnorms = true;
};

struct TextOptions {
  std::optional<TextIndexing> indexing;  // absent: not searchable
  bool stored = false;
  bool fast = false;

  TextOptions& set_stored() { stored = true; return *this; }
  TextOptions& set_fast() { fast = true; return *this; }
};

// Analyser "raw", basic record, field norms: identifiers and single words.
TextOptions string_options();
// Analyser "default", frequencies and positions, field norms: prose.
TextOptions text_options();

// Options of u64, f64 and date fields.
struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  DatePrecision precision = DatePrecision::Seconds;  // date fields only

  NumericOptions& set_indexed() { indexed = true; fieldnorms = true; return *this; }
  NumericOptions& set_fast() { fast = true; return *this; }
  NumericOptions& set_stored() { stored = true; return *this; }
  NumericOptions& set_precision(DatePrecision p) { precision = p; return *this; }
};

// Indexed with field norms (the program's numeric option set).
NumericOptions indexed_options();

struct FieldEntry {
  std::string name;
  FieldType type = FieldType::Text;
  TextOptions text;        // Text fields
  NumericOptions numeric;  // U64, F64 and Date fields

  bool is_indexed() const { return type == FieldType::Text ? text.indexing.has_value() : numeric.indexed; }
  bool is_stored() const { return type == FieldType::Text ? text.stored : numeric.stored; }
  bool is_fast() const { return type == FieldType::Text ? text.fast : numeric.fast; }
  bool has_fieldnorms() const {
    return type == FieldType::Text ? text.indexing && text.indexing->fieldnorms : numeric.fieldnorms;
  }
  // Positions are recorded (text fields with WithFreqsAndPositions only).
  bool has_positions() const {
    return type == FieldType::Text && text.indexing &&
           text.indexing->record == IndexRecordOption::WithFreqsAndPositions;
  }
  bool has_freqs() const {
    return type == FieldType::Text && text.indexing && text.indexing->record != IndexRecordOption::Basic;
  }
};

// Immutable once built; copies share the same field list.
class Schema {
 public:
  Schema();
  std::size_t num_fields() const { return fields_->size(); }
  const FieldEntry& entry(Field field) const { return (*fields_)[field.id]; }
  const std::vector<FieldEntry>& fields() const { return *fields_; }
  std::optional<Field> get_field(std::string_view name) const;

 private:
  friend class SchemaBuilder;
  std::shared_ptr<const std::vector<FieldEntry>> fields_;
};

class SchemaBuilder {
 public:
  // Requires: name not used yet by this builder.
  Field add_text_field(std::string name, TextOptions options);
  Field add_u64_field(std::string name, NumericOptions options);
  Field add_f64_field(std::string name, NumericOptions options);
  Field add_date_field(std::string name, NumericOptions options);
  Schema build() &&;

 private:
  Field add(FieldEntry entry);
  std::vector<FieldEntry> fields_;
};

}  // namespace scrivel

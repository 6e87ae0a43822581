// Documents: lists of (field, value) pairs, and the addresses of documents in a searcher.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "scrivel/schema.h"

namespace scrivel {

using DocId = std::uint32_t;
using SegmentOrdinal = std::uint32_t;
using Opstamp = std::uint64_t;

// An instant with nanosecond resolution, as nanoseconds since 1970-01-01T00:00:00Z.
struct DateTime {
  std::int64_t nanos = 0;

  static DateTime from_unix_seconds(std::int64_t s) { return {s * 1'000'000'000}; }
  static DateTime from_unix_nanos(std::int64_t ns) { return {ns}; }
  // Rounds towards the past to a whole unit of `precision`.
  DateTime truncated(DatePrecision precision) const;
  auto operator<=>(const DateTime&) const = default;
};

using Value = std::variant<std::string, std::uint64_t, double, DateTime>;

class Document {
 public:
  void add_text(Field field, std::string text) { emplace<std::string>(field, std::move(text)); }
  void add_u64(Field field, std::uint64_t v) { emplace<std::uint64_t>(field, v); }
  void add_f64(Field field, double v) { emplace<double>(field, v); }
  void add_date(Field field, DateTime v) { emplace<DateTime>(field, v); }
  void add(Field field, Value v) { values_.emplace_back(field, std::move(v)); }

  // In the order they were added; a field may occur several times.
  const std::vector<std::pair<Field, Value>>& field_values() const { return values_; }
  std::size_t size() const { return values_.size(); }

  // The first value of `field`, or nullptr.
  const Value* get_first(Field field) const;
  // The first value of `field` when it is a text.
  std::optional<std::string_view> first_text(Field field) const;
  std::optional<std::uint64_t> first_u64(Field field) const;

 private:
  // Built in place: moving a temporary variant trips a false uninitialised warning of g++ 12.
  template <class T, class Arg>
  void emplace(Field field, Arg&& arg) {
    values_.emplace_back(std::piecewise_construct, std::forward_as_tuple(field),
                         std::forward_as_tuple(std::in_place_type<T>, std::forward<Arg>(arg)));
  }
  std::vector<std::pair<Field, Value>> values_;
};

// A document in a searcher: the segment's position in the searcher's list and the dense id
// within that segment.
struct DocAddress {
  SegmentOrdinal segment_ord = 0;
  DocId doc_id = 0;
  auto operator<=>(const DocAddress&) const = default;
};

}  // namespace scrivel

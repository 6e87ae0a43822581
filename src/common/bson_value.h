// BSON values: an owning value (BsonValue) and a non-owning view (BsonView) over libbson.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class BsonValue;
class BsonIterator;

// A read-only view of one BSON value: an element of a document or array, a whole document, or
// "absent". Looking up a key that is not there, or a key in something that is not a document,
// gives an absent view, which reads as null. A view borrows the bytes it points into: the
// BsonValue (or buffer) must outlive it.
class BsonView {
 public:
  BsonView() = default;  // absent
  // The value at a positioned iterator (which the view does not keep).
  explicit BsonView(const bson_iter_t& iter);
  // A whole document (or, with `array`, an array body). Requires: `data` holds a valid
  // BSON document of `len` bytes.
  static BsonView document(const std::uint8_t* data, std::uint32_t len, bool array = false);

  // BSON_TYPE_EOD for an absent value.
  bson_type_t type() const { return type_; }
  bool present() const { return type_ != BSON_TYPE_EOD; }
  bool is_null() const { return type_ == BSON_TYPE_EOD || type_ == BSON_TYPE_NULL; }
  bool is_string() const { return type_ == BSON_TYPE_UTF8; }
  bool is_document() const { return type_ == BSON_TYPE_DOCUMENT; }
  bool is_array() const { return type_ == BSON_TYPE_ARRAY; }
  bool is_bool() const { return type_ == BSON_TYPE_BOOL; }
  bool is_double() const { return type_ == BSON_TYPE_DOUBLE; }
  bool is_int32() const { return type_ == BSON_TYPE_INT32; }
  bool is_int64() const { return type_ == BSON_TYPE_INT64; }

  // Typed reads. Requires: the matching is_*() holds.
  std::string_view string() const;
  bool boolean() const;
  double float64() const;
  std::int32_t int32() const;
  std::int64_t int64() const;

  // The member `key` of a document; absent when this is not a document or has no such key.
  // With duplicate keys the first one wins.
  BsonView operator[](std::string_view key) const;
  // Whether this is a document holding `key` (whatever its value, null included).
  bool has(std::string_view key) const;
  // Number of elements of a document or array, 0 for anything else.
  std::size_t size() const;

  // The raw bytes of a document or array (empty for other types).
  std::span<const std::uint8_t> raw() const { return {data_, len_}; }

  // Walks the elements of a document or array in stored order; nothing for other types.
  BsonIterator begin() const;
  BsonIterator end() const;

  // Appends this value to `dst` under `key`. An absent view appends nothing.
  void append_to(bson_t* dst, std::string_view key) const;
  // Positions `iter` at this element. False for an absent value or a whole document.
  bool iter_at(bson_iter_t* iter) const;

 private:
  friend class BsonIterator;
  friend class BsonValue;
  // An element found by the scan below, whose value the scan has checked.
  BsonView(bson_type_t type, const std::uint8_t* parent, std::uint32_t parent_len, std::uint32_t offset,
           std::uint32_t keylen);
  // The value's bytes of an element view.
  const std::uint8_t* value_bytes() const { return parent_ + offset_ + keylen_ + 2; }

  // bson_iter_t is large and 128-byte aligned, so a view keeps where its element is and
  // makes an iterator when it reads one.
  bson_type_t type_ = BSON_TYPE_EOD;
  const std::uint8_t* parent_ = nullptr;  // the document holding the element, if any
  std::uint32_t parent_len_ = 0;
  std::uint32_t offset_ = 0;  // of the element within parent_
  std::uint32_t keylen_ = 0;
  const std::uint8_t* data_ = nullptr;  // document or array body
  std::uint32_t len_ = 0;
};

// One element of a document or array: its key ("0", "1"... in arrays) and its value.
struct BsonElement {
  std::string_view key;
  BsonView value;
};

class BsonIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = BsonElement;
  using difference_type = std::ptrdiff_t;
  using pointer = const BsonElement*;
  using reference = const BsonElement&;

  BsonIterator() = default;  // the end
  explicit BsonIterator(const BsonView& container);
  const BsonElement& operator*() const { return current_; }
  const BsonElement* operator->() const { return &current_; }
  BsonIterator& operator++();
  void operator++(int) { ++*this; }
  // Only comparison with the end is meaningful.
  bool operator==(const BsonIterator& other) const { return done_ == other.done_; }

 private:
  // Positions at the element at `offset` with the byte scan; false when the scan gives up.
  bool step_to(std::uint32_t offset);

  const std::uint8_t* data_ = nullptr;
  std::uint32_t len_ = 0;
  BsonElement current_;
  std::uint32_t next_ = 0;  // the next element's offset when the scan read the current one
  bool done_ = true;
};

inline BsonIterator BsonView::begin() const { return BsonIterator(*this); }
inline BsonIterator BsonView::end() const { return BsonIterator(); }

// An owned BSON value of any type (a document, an array, a string, a number...). Stored as a
// one-element document whose only key is empty, so every type is held the same way and copies
// are plain byte copies. Default-constructed, it is null.
class BsonValue {
 public:
  BsonValue();
  static BsonValue null() { return BsonValue(); }
  static BsonValue from_string(std::string_view text);
  static BsonValue from_double(double number);
  static BsonValue from_int64(std::int64_t number);
  static BsonValue from_bool(bool value);
  // A copy of any viewed value; an absent view gives null.
  static BsonValue from_view(const BsonView& view);
  // Takes `doc` as a document value (the bson_t is left untouched).
  static BsonValue from_document(const bson_t* doc);
  // Wraps the bytes of a one-element document built by the converters. Requires: valid.
  static BsonValue from_wrapper_bytes(std::vector<std::uint8_t> wrapper);

  BsonView view() const;
  operator BsonView() const { return view(); }  // NOLINT: like string to string_view
  bson_type_t type() const { return view().type(); }

  // Shortcut for view()[key].
  BsonView operator[](std::string_view key) const { return view()[key]; }

  // Byte-wise equality of type and encoding.
  bool operator==(const BsonValue& other) const { return wrapper_ == other.wrapper_; }

 private:
  explicit BsonValue(std::vector<std::uint8_t> wrapper) : wrapper_(std::move(wrapper)) {}
  std::vector<std::uint8_t> wrapper_;
};

// How a BSON document's structure reads to check_bson_nesting.
enum class BsonNesting { Ok, Damaged, TooDeep };

// Walks every element of the document `data` (`len` bytes) with its own stack, never
// recursing: Damaged when an element's framing is broken, TooDeep when documents and arrays
// nest deeper than `max_depth` (the document itself counting one). libbson's own checks
// recurse once per level, so outside bytes pass this first.
BsonNesting check_bson_nesting(const std::uint8_t* data, std::size_t len, int max_depth);

}  // namespace korvane

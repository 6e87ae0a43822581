// BSON values: an owning value (BsonValue) and a non-owning view (BsonView) over libbson.
#include "common/bson_value.h"

#include <cassert>
#include <cstring>

namespace korvane {

namespace {

std::vector<std::uint8_t> bytes_of(const bson_t* doc) {
  const std::uint8_t* data = bson_get_data(doc);
  return std::vector<std::uint8_t>(data, data + doc->len);
}

// Builds the one-element wrapper {"": value} with `append`.
template <class F>
std::vector<std::uint8_t> make_wrapper(F&& append) {
  bson_t doc = BSON_INITIALIZER;
  append(&doc);
  auto bytes = bytes_of(&doc);
  bson_destroy(&doc);
  return bytes;
}

std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // BSON is little-endian, as is every host this builds for
}

// Walks a document's elements straight from its bytes, for the kinds the program's own records
// hold. It checks each element it passes as libbson's iterator does; anything else (another
// kind, damage) makes it give up, and the caller asks libbson, whose judgement then stands.
class ElementScan {
 public:
  enum class Step { Element, End, GiveUp };

  // Requires: data holds len bytes.
  ElementScan(const std::uint8_t* data, std::uint32_t len) : data_(data), len_(len) {
    ok_ = len >= 5 && load_u32(data) == len && data[len - 1] == 0;
  }
  bool ok() const { return ok_; }

  // The element at `offset` (4 for the first): its kind, key and the offset of the next one.
  Step at(std::uint32_t offset) {
    if (!ok_ || offset >= len_) return Step::GiveUp;
    if (offset == len_ - 1) return Step::End;
    type = data_[offset];
    const auto* key_begin = data_ + offset + 1;
    const auto* key_end = find_nul(key_begin, data_ + len_ - 1);
    if (key_end == nullptr) return Step::GiveUp;
    keylen = static_cast<std::uint32_t>(key_end - key_begin);
    const std::uint32_t value_at = offset + 1 + keylen + 1;
    const std::uint32_t room = len_ - 1 - value_at;  // value_at <= len_ - 1: the key's NUL lies before the end
    std::uint32_t size = 0;
    if (!value_size(data_ + value_at, room, size)) return Step::GiveUp;
    next = value_at + size;
    return Step::Element;
  }

  std::uint8_t type = 0;
  std::uint32_t keylen = 0;
  std::uint32_t next = 0;

 private:
  bool value_size(const std::uint8_t* v, std::uint32_t room, std::uint32_t& size) const {
    switch (type) {
      case BSON_TYPE_DOUBLE:
      case BSON_TYPE_DATE_TIME:
      case BSON_TYPE_INT64:
        size = 8;
        break;
      case BSON_TYPE_INT32:
        size = 4;
        break;
      case BSON_TYPE_NULL:
        size = 0;
        break;
      case BSON_TYPE_BOOL:
        if (room < 1 || v[0] > 1) return false;
        size = 1;
        break;
      case BSON_TYPE_UTF8: {
        if (room < 4) return false;
        const std::uint32_t l = load_u32(v);
        if (l < 1 || l > room - 4 || v[4 + l - 1] != 0) return false;
        size = 4 + l;
        break;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        if (room < 5) return false;
        const std::uint32_t l = load_u32(v);
        if (l < 5 || l > room || v[l - 1] != 0) return false;
        size = l;
        break;
      }
      default:
        return false;
    }
    return size <= room;
  }

  // Keys are short: a byte loop finds their end sooner than a call to memchr.
  static const std::uint8_t* find_nul(const std::uint8_t* p, const std::uint8_t* end) {
    for (int i = 0; i < 16 && p < end; ++i, ++p) {
      if (*p == 0) return p;
    }
    return p < end ? static_cast<const std::uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p))) : nullptr;
  }

  const std::uint8_t* data_;
  std::uint32_t len_;
  bool ok_ = false;
};

}  // namespace

BsonView::BsonView(const bson_iter_t& iter) {
  bson_iter_t it = iter;
  type_ = bson_iter_type(&it);
  parent_ = it.raw;
  parent_len_ = it.len;
  offset_ = bson_iter_offset(&it);
  keylen_ = bson_iter_key_len(&it);
  if (type_ == BSON_TYPE_DOCUMENT) {
    bson_iter_document(&it, &len_, &data_);
  } else if (type_ == BSON_TYPE_ARRAY) {
    bson_iter_array(&it, &len_, &data_);
  }
}

BsonView::BsonView(bson_type_t type, const std::uint8_t* parent, std::uint32_t parent_len, std::uint32_t offset,
                   std::uint32_t keylen)
    : type_(type), parent_(parent), parent_len_(parent_len), offset_(offset), keylen_(keylen) {
  if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY) {
    data_ = value_bytes();
    len_ = load_u32(data_);
  }
}

BsonView BsonView::document(const std::uint8_t* data, std::uint32_t len, bool array) {
  BsonView v;
  v.type_ = array ? BSON_TYPE_ARRAY : BSON_TYPE_DOCUMENT;
  v.data_ = data;
  v.len_ = len;
  return v;
}

bool BsonView::iter_at(bson_iter_t* iter) const {
  if (parent_ == nullptr) return false;
  return bson_iter_init_from_data_at_offset(iter, parent_, parent_len_, offset_, keylen_);
}

// Element views come from a checked element (the scan above or libbson's iterator), so their
// values are read in place.
std::string_view BsonView::string() const {
  assert(is_string());
  if (parent_ == nullptr) return {};
  const std::uint8_t* v = value_bytes();
  const std::uint32_t l = load_u32(v);  // with its closing NUL, so at least 1 when checked
  return l == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(v + 4), l - 1);
}

bool BsonView::boolean() const {
  assert(is_bool());
  return parent_ != nullptr && *value_bytes() != 0;
}

double BsonView::float64() const {
  assert(is_double());
  double d = 0.0;
  if (parent_ != nullptr) std::memcpy(&d, value_bytes(), 8);
  return d;
}

std::int32_t BsonView::int32() const {
  assert(is_int32());
  std::int32_t v = 0;
  if (parent_ != nullptr) std::memcpy(&v, value_bytes(), 4);
  return v;
}

std::int64_t BsonView::int64() const {
  assert(is_int64());
  std::int64_t v = 0;
  if (parent_ != nullptr) std::memcpy(&v, value_bytes(), 8);
  return v;
}

BsonView BsonView::operator[](std::string_view key) const {
  if (!is_document()) return {};
  ElementScan scan(data_, len_);
  for (std::uint32_t at = 4;;) {
    const auto step = scan.at(at);
    if (step == ElementScan::Step::End) return {};
    if (step == ElementScan::Step::GiveUp) break;
    if (scan.keylen == key.size() && std::memcmp(data_ + at + 1, key.data(), key.size()) == 0) {
      return BsonView(static_cast<bson_type_t>(scan.type), data_, len_, at, scan.keylen);
    }
    at = scan.next;
  }
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data_, len_)) return {};
  // Compare keys by length and bytes: bson_iter_find_w_len would also match on a prefix
  // of a longer key in some libbson versions, and keys may hold any UTF-8.
  while (bson_iter_next(&it)) {
    std::uint32_t klen = bson_iter_key_len(&it);
    if (klen == key.size() && std::memcmp(bson_iter_key(&it), key.data(), klen) == 0) {
      return BsonView(it);
    }
  }
  return {};
}

bool BsonView::has(std::string_view key) const { return (*this)[key].present(); }

std::size_t BsonView::size() const {
  std::size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

void BsonView::append_to(bson_t* dst, std::string_view key) const {
  auto klen = static_cast<int>(key.size());
  if (!present()) return;
  bson_iter_t it;
  if (iter_at(&it)) {
    bson_append_iter(dst, key.data(), klen, &it);
    return;
  }
  // A whole document without an iterator.
  bson_t sub;
  if (!bson_init_static(&sub, data_, len_)) return;
  if (is_array()) {
    bson_append_array(dst, key.data(), klen, &sub);
  } else {
    bson_append_document(dst, key.data(), klen, &sub);
  }
}

BsonIterator::BsonIterator(const BsonView& container) {
  if (!container.is_document() && !container.is_array()) return;
  auto raw = container.raw();
  data_ = raw.data();
  len_ = static_cast<std::uint32_t>(raw.size());
  if (step_to(4)) return;
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data_, len_) || !bson_iter_next(&it)) return;
  done_ = false;
  current_.key = std::string_view(bson_iter_key(&it), bson_iter_key_len(&it));
  current_.value = BsonView(it);
}

bool BsonIterator::step_to(std::uint32_t offset) {
  ElementScan scan(data_, len_);
  switch (scan.at(offset)) {
    case ElementScan::Step::End:
      done_ = true;
      current_ = {};
      return true;
    case ElementScan::Step::Element:
      done_ = false;
      current_.key = std::string_view(reinterpret_cast<const char*>(data_ + offset + 1), scan.keylen);
      current_.value = BsonView(static_cast<bson_type_t>(scan.type), data_, len_, offset, scan.keylen);
      next_ = scan.next;
      return true;
    case ElementScan::Step::GiveUp:
      break;
  }
  return false;
}

BsonIterator& BsonIterator::operator++() {
  if (done_) return *this;
  // After an element the scan checked, the scan goes on; otherwise libbson's iterator does.
  if (next_ != 0 && step_to(next_)) return *this;
  next_ = 0;
  bson_iter_t it;
  if (!current_.value.iter_at(&it) || !bson_iter_next(&it)) {
    done_ = true;
    current_ = {};
    return *this;
  }
  current_.key = std::string_view(bson_iter_key(&it), bson_iter_key_len(&it));
  current_.value = BsonView(it);
  return *this;
}

BsonNesting check_bson_nesting(const std::uint8_t* data, std::size_t len, int max_depth) {
  // One entry per open document: where it lies and its element last read. Iterators are made
  // afresh from these, as bson_iter_t is over-aligned for a vector.
  struct Level {
    const std::uint8_t* data;
    std::size_t len;
    std::uint32_t offset = 0;
    std::uint32_t keylen = 0;
    bool started = false;
  };
  std::vector<Level> open{{data, len}};
  while (!open.empty()) {
    Level& level = open.back();
    bson_iter_t it;
    const bool positioned = level.started
                                ? bson_iter_init_from_data_at_offset(&it, level.data, level.len, level.offset, level.keylen)
                                : bson_iter_init_from_data(&it, level.data, level.len);
    if (!positioned) return BsonNesting::Damaged;
    level.started = true;
    if (!bson_iter_next(&it)) {
      if (it.err_off != 0) return BsonNesting::Damaged;
      open.pop_back();
      continue;
    }
    level.offset = bson_iter_offset(&it);
    level.keylen = bson_iter_key_len(&it);
    if (!BSON_ITER_HOLDS_DOCUMENT(&it) && !BSON_ITER_HOLDS_ARRAY(&it)) continue;
    if (open.size() >= static_cast<std::size_t>(max_depth)) return BsonNesting::TooDeep;
    const std::uint8_t* child = nullptr;
    std::uint32_t child_len = 0;
    if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      bson_iter_document(&it, &child_len, &child);
    } else {
      bson_iter_array(&it, &child_len, &child);
    }
    if (child == nullptr) return BsonNesting::Damaged;
    open.push_back({child, child_len});
  }
  return BsonNesting::Ok;
}

BsonValue::BsonValue() : wrapper_(make_wrapper([](bson_t* d) { bson_append_null(d, "", 0); })) {}

BsonValue BsonValue::from_string(std::string_view text) {
  return BsonValue(make_wrapper([&](bson_t* d) {
    bson_append_utf8(d, "", 0, text.data(), static_cast<int>(text.size()));
  }));
}

BsonValue BsonValue::from_double(double number) {
  return BsonValue(make_wrapper([&](bson_t* d) { bson_append_double(d, "", 0, number); }));
}

BsonValue BsonValue::from_int64(std::int64_t number) {
  return BsonValue(make_wrapper([&](bson_t* d) { bson_append_int64(d, "", 0, number); }));
}

BsonValue BsonValue::from_bool(bool value) {
  return BsonValue(make_wrapper([&](bson_t* d) { bson_append_bool(d, "", 0, value); }));
}

BsonValue BsonValue::from_view(const BsonView& view) {
  if (!view.present()) return BsonValue();
  if (view.is_document() || view.is_array()) {
    // Every search hit copies its source record here: lay the wrapper out directly, in one
    // allocation, rather than append to a growing bson_t and copy that.
    const auto body = view.raw();
    const std::uint32_t total = static_cast<std::uint32_t>(4 + 2 + body.size() + 1);
    std::vector<std::uint8_t> wrapper(total);
    std::uint8_t* p = wrapper.data();
    for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(total >> (8 * i));  // little-endian
    *p++ = static_cast<std::uint8_t>(view.type());
    *p++ = 0;  // the empty key
    std::memcpy(p, body.data(), body.size());
    p[body.size()] = 0;  // end of the wrapper
    return BsonValue(std::move(wrapper));
  }
  return BsonValue(make_wrapper([&](bson_t* d) { view.append_to(d, ""); }));
}

BsonValue BsonValue::from_document(const bson_t* doc) {
  return BsonValue(make_wrapper([&](bson_t* d) { bson_append_document(d, "", 0, doc); }));
}

BsonValue BsonValue::from_wrapper_bytes(std::vector<std::uint8_t> wrapper) {
  return BsonValue(std::move(wrapper));
}

BsonView BsonValue::view() const {
  const auto len = static_cast<std::uint32_t>(wrapper_.size());
  ElementScan scan(wrapper_.data(), len);
  if (scan.at(4) == ElementScan::Step::Element) {
    return BsonView(static_cast<bson_type_t>(scan.type), wrapper_.data(), len, 4, scan.keylen);
  }
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, wrapper_.data(), wrapper_.size()) || !bson_iter_next(&it)) {
    return {};
  }
  return BsonView(it);
}

}  // namespace korvane

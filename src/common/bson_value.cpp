// BSON values: an owning value (BsonValue) and a non-owning view (BsonView) over libbson.
#include "common/bson_value.h"

#include "common/json_bson.h"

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

std::string relaxed_json(const bson_t* doc) {
  std::size_t out_len = 0;
  char* text = bson_as_relaxed_extended_json(doc, &out_len);
  if (text == nullptr) return "<invalid bson>";
  std::string out(text, out_len);
  bson_free(text);
  return out;
}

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

std::string_view BsonView::string() const {
  assert(is_string());
  bson_iter_t it;
  if (!iter_at(&it)) return {};
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return {s, len};
}

bool BsonView::boolean() const {
  assert(is_bool());
  bson_iter_t it;
  return iter_at(&it) && bson_iter_bool(&it);
}

double BsonView::float64() const {
  assert(is_double());
  bson_iter_t it;
  return iter_at(&it) ? bson_iter_double(&it) : 0.0;
}

std::int32_t BsonView::int32() const {
  assert(is_int32());
  bson_iter_t it;
  return iter_at(&it) ? bson_iter_int32(&it) : 0;
}

std::int64_t BsonView::int64() const {
  assert(is_int64());
  bson_iter_t it;
  return iter_at(&it) ? bson_iter_int64(&it) : 0;
}

BsonView BsonView::operator[](std::string_view key) const {
  if (!is_document()) return {};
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

std::string BsonView::display() const {
  switch (type_) {
    case BSON_TYPE_EOD:
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_UTF8:
    case BSON_TYPE_BOOL:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      return bson_to_json_text(*this);
    default: {
      // Other kinds: let libbson write {"v": value} and cut out the value.
      bson_t doc = BSON_INITIALIZER;
      append_to(&doc, "v");
      std::string text = relaxed_json(&doc);
      bson_destroy(&doc);
      const std::string_view prefix = "{ \"v\" : ";
      if (text.size() > prefix.size() + 2 && text.compare(0, prefix.size(), prefix) == 0) {
        return text.substr(prefix.size(), text.size() - prefix.size() - 2);
      }
      return text;
    }
  }
}

BsonIterator::BsonIterator(const BsonView& container) {
  if (!container.is_document() && !container.is_array()) return;
  auto raw = container.raw();
  data_ = raw.data();
  len_ = static_cast<std::uint32_t>(raw.size());
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data_, len_) || !bson_iter_next(&it)) return;
  done_ = false;
  current_.key = std::string_view(bson_iter_key(&it), bson_iter_key_len(&it));
  current_.value = BsonView(it);
}

BsonIterator& BsonIterator::operator++() {
  bson_iter_t it;
  if (done_ || !current_.value.iter_at(&it) || !bson_iter_next(&it)) {
    done_ = true;
    current_ = {};
    return *this;
  }
  current_.key = std::string_view(bson_iter_key(&it), bson_iter_key_len(&it));
  current_.value = BsonView(it);
  return *this;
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
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, wrapper_.data(), wrapper_.size()) || !bson_iter_next(&it)) {
    return {};
  }
  return BsonView(it);
}

}  // namespace korvane

// Conversion between JSON values and BSON values.
#include "common/json_bson.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <list>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/bson_builder.h"

namespace korvane {

namespace {

// BSON keys are C strings: a NUL inside a JSON key would cut it short, and libbson refuses
// the element, which would lose the value. Such a NUL becomes U+FFFD instead.
std::string safe_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// Array keys "0", "1", ... as BSON wants them.
struct IndexKey {
  char buf[16];
  const char* str = nullptr;
  int len = 0;
  explicit IndexKey(std::uint32_t i) {
    len = static_cast<int>(bson_uint32_to_string(i, &str, buf, sizeof buf));
  }
};

// Appends with a key that may hold NUL bytes.
template <class F>
void with_key(std::string_view key, F&& f) {
  if (key.find('\0') == std::string_view::npos) {
    f(key.data(), static_cast<int>(key.size()));
  } else {
    std::string k = safe_key(key);
    f(k.data(), static_cast<int>(k.size()));
  }
}

// Returns false when `j` nests deeper than kMaxNestingDepth; what was appended stays well formed.
bool append_json(bson_t* dst, const char* key, int klen, const nlohmann::ordered_json& j, int depth) {
  using V = nlohmann::ordered_json::value_t;
  if ((j.is_array() || j.is_object()) && depth >= kMaxNestingDepth) return false;
  bool ok = true;
  switch (j.type()) {
    case V::null:
    case V::discarded:
      bson_append_null(dst, key, klen);
      break;
    case V::boolean:
      bson_append_bool(dst, key, klen, j.get<bool>());
      break;
    case V::number_integer:
    case V::number_unsigned:
    case V::number_float:
      bson_append_double(dst, key, klen, j.get<double>());
      break;
    case V::string: {
      const auto& s = j.get_ref<const std::string&>();
      bson_append_utf8(dst, key, klen, s.data(), static_cast<int>(s.size()));
      break;
    }
    case V::binary:
      // Not produced by any JSON text; keep the slot.
      bson_append_null(dst, key, klen);
      break;
    case V::array: {
      bson_t child;
      bson_append_array_begin(dst, key, klen, &child);
      std::uint32_t i = 0;
      for (const auto& e : j) {
        IndexKey k(i++);
        if (!(ok = append_json(&child, k.str, k.len, e, depth + 1))) break;
      }
      bson_append_array_end(dst, &child);
      break;
    }
    case V::object: {
      bson_t child;
      bson_append_document_begin(dst, key, klen, &child);
      for (const auto& item : j.items()) {
        const auto& v = item.value();
        with_key(item.key(), [&](const char* kp, int kl) { ok = append_json(&child, kp, kl, v, depth + 1); });
        if (!ok) break;
      }
      bson_append_document_end(dst, &child);
      break;
    }
  }
  return ok;
}

// Returns false when `e` nests deeper than kMaxNestingDepth; what was appended stays well formed.
bool append_dom(bson_t* dst, const char* key, int klen, simdjson::dom::element e, int depth) {
  using T = simdjson::dom::element_type;
  if ((e.is_array() || e.is_object()) && depth >= kMaxNestingDepth) return false;
  bool ok = true;
  switch (e.type()) {
    case T::NULL_VALUE:
      bson_append_null(dst, key, klen);
      break;
    case T::BOOL:
      bson_append_bool(dst, key, klen, e.get_bool().value_unsafe());
      break;
    case T::INT64:
      bson_append_double(dst, key, klen, static_cast<double>(e.get_int64().value_unsafe()));
      break;
    case T::UINT64:
      bson_append_double(dst, key, klen, static_cast<double>(e.get_uint64().value_unsafe()));
      break;
    case T::DOUBLE:
      bson_append_double(dst, key, klen, e.get_double().value_unsafe());
      break;
    case T::STRING: {
      std::string_view s = e.get_string().value_unsafe();
      bson_append_utf8(dst, key, klen, s.data(), static_cast<int>(s.size()));
      break;
    }
    case T::ARRAY: {
      bson_t child;
      bson_append_array_begin(dst, key, klen, &child);
      std::uint32_t i = 0;
      // Keep the array in a local: value_unsafe() refers into the temporary result.
      simdjson::dom::array arr = e.get_array().value_unsafe();
      for (simdjson::dom::element v : arr) {
        IndexKey k(i++);
        if (!(ok = append_dom(&child, k.str, k.len, v, depth + 1))) break;
      }
      bson_append_array_end(dst, &child);
      break;
    }
    case T::OBJECT: {
      bson_t child;
      bson_append_document_begin(dst, key, klen, &child);
      simdjson::dom::object obj = e.get_object().value_unsafe();
      for (auto field : obj) {
        with_key(field.key, [&](const char* kp, int kl) { ok = append_dom(&child, kp, kl, field.value, depth + 1); });
        if (!ok) break;
      }
      bson_append_document_end(dst, &child);
      break;
    }
  }
  return ok;
}

Error too_deep() {
  return Error(fmt::format("nested deeper than {} levels of arrays and objects", kMaxNestingDepth));
}

Error parse_error(simdjson::error_code code) {
  return Error(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
}

// Returns false with `err` set when the parser reports a problem, or DEPTH_ERROR past
// kMaxNestingDepth. Written with BsonBuilder rather than libbson: the outbox's items all come
// this way.
bool write_ondemand(BsonBuilder& out, std::string_view key, simdjson::ondemand::value v, simdjson::error_code& err,
                    int depth) {
  using J = simdjson::ondemand::json_type;
  J type;
  if ((err = v.type().get(type))) return false;
  switch (type) {
    case J::null: {
      bool is_null = false;
      if ((err = v.is_null().get(is_null))) return false;
      if (!is_null) {
        err = simdjson::N_ATOM_ERROR;
        return false;
      }
      out.null(key);
      return true;
    }
    case J::boolean: {
      bool b = false;
      if ((err = v.get_bool().get(b))) return false;
      out.boolean(key, b);
      return true;
    }
    case J::number: {
      // get_double reads integers of any length too, rounding to the nearest double.
      double d = 0;
      if ((err = v.get_double().get(d))) return false;
      out.float64(key, d);
      return true;
    }
    case J::string: {
      std::string_view s;
      if ((err = v.get_string().get(s))) return false;
      out.utf8(key, s);
      return true;
    }
    case J::array: {
      if (depth >= kMaxNestingDepth) {
        err = simdjson::DEPTH_ERROR;
        return false;
      }
      simdjson::ondemand::array arr;
      if ((err = v.get_array().get(arr))) return false;
      const std::size_t at = out.open_array(key);
      std::uint32_t i = 0;
      for (auto item : arr) {
        simdjson::ondemand::value iv;
        if ((err = item.get(iv))) break;
        IndexKey k(i++);
        if (!write_ondemand(out, std::string_view(k.str, static_cast<std::size_t>(k.len)), iv, err, depth + 1)) break;
      }
      out.close_element(at);
      return !err;
    }
    case J::object: {
      if (depth >= kMaxNestingDepth) {
        err = simdjson::DEPTH_ERROR;
        return false;
      }
      simdjson::ondemand::object obj;
      if ((err = v.get_object().get(obj))) return false;
      const std::size_t at = out.open_document(key);
      for (auto field : obj) {
        std::string_view k;
        if ((err = field.unescaped_key().get(k))) break;
        // The key lives in the parser's string buffer until the next key is read; copy it.
        std::string kcopy(k);
        simdjson::ondemand::value fv;
        if ((err = field.value().get(fv))) break;
        bool ok = true;
        with_key(kcopy, [&](const char* kp, int kl) {
          ok = write_ondemand(out, std::string_view(kp, static_cast<std::size_t>(kl)), fv, err, depth + 1);
        });
        if (!ok) break;
      }
      out.close_element(at);
      return !err;
    }
  }
  err = simdjson::INCORRECT_TYPE;
  return false;
}

std::vector<std::uint8_t> take_bytes(bson_t* doc) {
  const std::uint8_t* data = bson_get_data(doc);
  std::vector<std::uint8_t> bytes(data, data + doc->len);
  bson_destroy(doc);
  return bytes;
}

// JavaScript's Number.prototype.toString for finite doubles: shortest round-trip digits,
// plain notation for exponents from -7 to 20, otherwise "1.5e+21" style.
std::string js_number(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  auto exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // position of the decimal point after the first n digits
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += (n - 1 >= 0) ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

// The JSON number bson_to_json makes of a double. An integral value becomes an integer so the
// writer prints no ".0"; its digits are JavaScript's (shortest round-trip), which read back as
// the same double.
std::variant<std::int64_t, std::uint64_t, double> json_number_of(double d) {
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 1e21) return d;
  // Below 2^53 every integer is a double, so the shortest digits are the exact integer.
  if (std::fabs(d) < 9007199254740992.0) {
    if (d < 0) return static_cast<std::int64_t>(d);
    return static_cast<std::uint64_t>(d);
  }
  std::string text = js_number(d);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (d < 0) {
    std::int64_t i = 0;
    if (std::from_chars(first, last, i).ec == std::errc()) return i;
  } else {
    std::uint64_t u = 0;
    if (std::from_chars(first, last, u).ec == std::errc()) return u;
  }
  return d;
}

nlohmann::ordered_json double_to_json(double d) {
  return std::visit([](auto number) { return nlohmann::ordered_json(number); }, json_number_of(d));
}

std::string decimal128_text(const bson_iter_t* it) {
  bson_decimal128_t dec;
  bson_iter_decimal128(it, &dec);
  char text[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&dec, text);
  return text;
}

constexpr std::uint8_t kEmptyDocument[5] = {5, 0, 0, 0, 0};

// Writes BSON as bson_to_json maps it, walking libbson iterators directly: no tree, and no
// copies of texts that are valid UTF-8 already.
class BsonJsonWriter {
 public:
  explicit BsonJsonWriter(JsonWriter& out) : out_(out) {}

  // The element `it` is positioned at.
  void element(const bson_iter_t& it) {
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_DOUBLE:
        std::visit([&](auto number) { out_.number(number); }, json_number_of(bson_iter_double(&it)));
        break;
      case BSON_TYPE_UTF8: {
        std::uint32_t len = 0;
        const char* text = bson_iter_utf8(&it, &len);
        out_.string(valid_utf8(std::string_view(text, len), scratch_));
        break;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        if (depth_ >= kMaxNestingDepth) {
          out_.null();  // only records stored before the bound on import nest this deep
          break;
        }
        bson_iter_t children;
        if (!bson_iter_recurse(&it, &children)) {
          // Unreadable children read as none, as BsonView's walk gives.
          bson_iter_init_from_data(&children, kEmptyDocument, sizeof kEmptyDocument);
        }
        container(children, bson_iter_type(&it) == BSON_TYPE_ARRAY);
        break;
      }
      case BSON_TYPE_BOOL:
        out_.boolean(bson_iter_bool(&it));
        break;
      case BSON_TYPE_INT32:
        out_.number(static_cast<std::int64_t>(bson_iter_int32(&it)));
        break;
      case BSON_TYPE_INT64:
        out_.number(static_cast<std::int64_t>(bson_iter_int64(&it)));
        break;
      case BSON_TYPE_DECIMAL128:
        out_.string(decimal128_text(&it));
        break;
      default:
        out_.null();
    }
  }

  // The elements of a document or array; `it` is positioned before the first.
  void container(bson_iter_t it, bool array) {
    ++depth_;
    if (array) {
      out_.begin_array();
      while (bson_iter_next(&it)) element(it);
      out_.end_array();
      --depth_;
      return;
    }
    out_.begin_object();
    const std::size_t first_key = keys_.size();
    std::uint64_t seen_hashes = 0;  // a one-word filter over the keys written so far
    while (bson_iter_next(&it)) {
      std::string_view raw(bson_iter_key(&it), bson_iter_key_len(&it));
      std::string_view key = valid_utf8(raw, scratch_);
      if (key.data() != raw.data()) key = repaired_keys_.emplace_back(key);
      const std::uint64_t bit = std::uint64_t{1} << ((key.size() * 31 + (key.empty() ? 0 : key.back())) & 63);
      // Duplicate keys (not produced by our conversion) keep the first value, as in the tree.
      if ((seen_hashes & bit) && std::find(keys_.begin() + first_key, keys_.end(), key) != keys_.end()) continue;
      seen_hashes |= bit;
      keys_.push_back(key);
      out_.key(key);
      element(it);
    }
    keys_.resize(first_key);
    out_.end_object();
    --depth_;
  }

 private:
  JsonWriter& out_;
  int depth_ = 0;  // containers open
  std::string scratch_;
  // Keys of the open documents, innermost last. They point into the BSON bytes, or into
  // repaired_keys_ (a list, so earlier entries stay put) for keys that were not UTF-8.
  std::vector<std::string_view> keys_;
  std::list<std::string> repaired_keys_;
};

namespace {

// The first index from `i` on of a byte JSON must escape (a quote, a backslash, a control
// character), or s.size(). Sixteen bytes at a time: most texts have long runs without one.
std::size_t next_escape(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);  // unsigned v <= 0x1f
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return s.size();
}

// ASCII is valid UTF-8. Most keys and many values are ASCII, and for short texts this loop
// costs less than a call into the vectorised validator.
bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void write_json_string(std::string& out, std::string_view s) {
  out += '"';
  // Runs that need no escape are copied whole.
  std::size_t run = 0;
  for (std::size_t i = next_escape(s, 0); i < s.size(); i = next_escape(s, run)) {
    const auto c = static_cast<unsigned char>(s[i]);
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(s, run, s.size() - run);
  out += '"';
}

// Texts that are not UTF-8 are written repaired.
void write_json_text(std::string& out, std::string_view s) {
  std::string scratch;  // used only for a text that needs repair
  write_json_string(out, valid_utf8(s, scratch));
}

// `depth`: containers open around `v`.
void write_json(std::string& out, const BsonView& v, int depth) {
  if ((v.is_document() || v.is_array()) && depth >= kMaxNestingDepth) {
    out += "null";  // only records stored before the bound on import nest this deep
    return;
  }
  switch (v.type()) {
    case BSON_TYPE_DOUBLE:
      out += js_number(v.float64());
      break;
    case BSON_TYPE_UTF8:
      write_json_text(out, v.string());
      break;
    case BSON_TYPE_DOCUMENT: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v) {
        if (!first) out += ',';
        first = false;
        write_json_text(out, key);
        out += ':';
        write_json(out, value, depth + 1);
      }
      out += '}';
      break;
    }
    case BSON_TYPE_ARRAY: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_json(out, e.value, depth + 1);
      }
      out += ']';
      break;
    }
    case BSON_TYPE_BOOL:
      out += v.boolean() ? "true" : "false";
      break;
    case BSON_TYPE_INT32:
      out += std::to_string(v.int32());
      break;
    case BSON_TYPE_INT64:
      out += std::to_string(v.int64());
      break;
    case BSON_TYPE_DECIMAL128: {
      bson_t doc = BSON_INITIALIZER;
      v.append_to(&doc, "");
      bson_iter_t it;
      if (bson_iter_init(&it, &doc) && bson_iter_next(&it)) write_json_string(out, decimal128_text(&it));
      bson_destroy(&doc);
      break;
    }
    default:
      out += "null";
  }
}

}  // namespace

Result<BsonValue> json_to_bson(const nlohmann::ordered_json& json) {
  bson_t doc = BSON_INITIALIZER;
  if (!append_json(&doc, "", 0, json, 0)) {
    bson_destroy(&doc);
    return too_deep();
  }
  return BsonValue::from_wrapper_bytes(take_bytes(&doc));
}

Result<BsonValue> json_to_bson(simdjson::dom::element element) {
  bson_t doc = BSON_INITIALIZER;
  if (!append_dom(&doc, "", 0, element, 0)) {
    bson_destroy(&doc);
    return too_deep();
  }
  return BsonValue::from_wrapper_bytes(take_bytes(&doc));
}

Result<BsonValue> json_to_bson(simdjson::ondemand::value value) {
  BsonBuilder out;
  const std::size_t top = out.open();
  simdjson::error_code err = simdjson::SUCCESS;
  if (!write_ondemand(out, "", value, err, 0)) return err == simdjson::DEPTH_ERROR ? too_deep() : parse_error(err);
  if (out.overflowed()) return Error("JSON value too large for BSON (over 2 GiB)");
  out.close(top);
  return BsonValue::from_wrapper_bytes(out.take());
}

Result<BsonValue> json_text_to_bson(std::string_view text) {
  simdjson::padded_string padded(text);
  simdjson::dom::parser dom;
  simdjson::dom::element e;
  auto err = dom.parse(padded).get(e);
  if (!err) return json_to_bson(e);
  if (err != simdjson::NUMBER_ERROR) return parse_error(err);
  // The DOM parser refuses integers beyond 64 bits; the on-demand one reads them as doubles.
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (auto err2 = parser.iterate(padded).get(doc)) return parse_error(err2);
  simdjson::ondemand::value root;
  if (auto err2 = doc.get_value().get(root)) return parse_error(err2);
  return json_to_bson(root);
}

namespace {

// `depth`: containers open around `value`.
nlohmann::ordered_json bson_to_json(BsonView value, int depth) {
  if ((value.is_document() || value.is_array()) && depth >= kMaxNestingDepth) {
    return nullptr;  // only records stored before the bound on import nest this deep
  }
  switch (value.type()) {
    case BSON_TYPE_DOUBLE:
      return double_to_json(value.float64());
    case BSON_TYPE_UTF8:
      return valid_utf8(value.string());
    case BSON_TYPE_DOCUMENT: {
      auto obj = nlohmann::ordered_json::object();
      for (const auto& [key, v] : value) {
        // Duplicate keys (not produced by our conversion) keep the first value.
        std::string k = valid_utf8(key);
        if (obj.find(k) == obj.end()) obj[k] = bson_to_json(v, depth + 1);
      }
      return obj;
    }
    case BSON_TYPE_ARRAY: {
      auto arr = nlohmann::ordered_json::array();
      for (const auto& e : value) arr.push_back(bson_to_json(e.value, depth + 1));
      return arr;
    }
    case BSON_TYPE_BOOL:
      return value.boolean();
    case BSON_TYPE_INT32:
      return value.int32();
    case BSON_TYPE_INT64:
      return value.int64();
    case BSON_TYPE_DECIMAL128: {
      bson_t doc = BSON_INITIALIZER;
      value.append_to(&doc, "");
      bson_iter_t it;
      std::string text;
      if (bson_iter_init(&it, &doc) && bson_iter_next(&it)) text = decimal128_text(&it);
      bson_destroy(&doc);
      return text;
    }
    default:
      return nullptr;
  }
}

}  // namespace

nlohmann::ordered_json bson_to_json(BsonView value) { return bson_to_json(value, 0); }

void write_bson_json(JsonWriter& out, BsonView value) {
  BsonJsonWriter writer(out);
  bson_iter_t it;
  if (value.iter_at(&it)) {
    writer.element(it);
  } else if (value.is_document() || value.is_array()) {
    // A whole document has no element to stand at; walk its bytes.
    auto raw = value.raw();
    if (!bson_iter_init_from_data(&it, raw.data(), raw.size())) {
      bson_iter_init_from_data(&it, kEmptyDocument, sizeof kEmptyDocument);
    }
    writer.container(it, value.is_array());
  } else {
    out.null();
  }
}

std::string valid_utf8(std::string_view text) {
  std::string scratch;
  std::string_view valid = valid_utf8(text, scratch);
  return valid.data() == text.data() ? std::string(text) : std::move(scratch);
}

std::string_view valid_utf8(std::string_view text, std::string& scratch) {
  // The vectorised check settles the common case; libbson judges the rest.
  if (is_ascii(text) || simdjson::validate_utf8(text.data(), text.size()) ||
      bson_utf8_validate(text.data(), text.size(), /*allow_null=*/true)) {
    return text;
  }
  std::string& out = scratch;
  out.clear();
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // Let libbson judge the sequence (it rejects overlong forms and surrogates).
    if (n != 0 && i + n <= text.size() && bson_utf8_validate(text.data() + i, n, true)) {
      out.append(text, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string bson_to_json_text(BsonView value) {
  std::string out;
  write_json(out, value, 0);
  return out;
}

std::string bson_display(BsonView value) {
  switch (value.type()) {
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
      return bson_to_json_text(value);
    default:
      break;
  }
  // Other kinds: let libbson write {"v": value} and cut out the value.
  bson_t doc = BSON_INITIALIZER;
  value.append_to(&doc, "v");
  std::size_t length = 0;
  char* json = bson_as_relaxed_extended_json(&doc, &length);
  bson_destroy(&doc);
  if (json == nullptr) return "<invalid bson>";
  std::string text(json, length);
  bson_free(json);
  const std::string_view prefix = "{ \"v\" : ";
  if (text.size() > prefix.size() + 2 && text.compare(0, prefix.size(), prefix) == 0) {
    return text.substr(prefix.size(), text.size() - prefix.size() - 2);
  }
  return text;
}

}  // namespace korvane

// The DAG-CBOR decoder: recursive, bounded in depth, item count and declared lengths.
#include "input/atproto/dag_cbor.h"

#include <fmt/format.h>

#include <limits>

namespace korvane::input::atproto {

// Decodes DAG-CBOR bytes into a tree of CborValue and looks up members in the maps of that tree.
// Both entry points run one Decoder: decode_dag_cbor calls decode_dag_cbor_prefix at offset 0 and
// then insists that nothing is left. The Decoder recurses through value(), with one cursor and one
// item count shared by all levels, and the first fault unwinds the whole decode. Links are handed
// to read_cid. Lookups scan the entries in stored order, so their cost grows with the size of the
// map.
const CborValue* CborValue::find(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string_view CborValue::text_of(std::string_view key) const {
  const CborValue* v = find(key);
  return v != nullptr && v->kind == Kind::Text ? std::string_view(v->text) : std::string_view();
}

namespace {

// Rebuilds each code point so that its value can be checked as well as its byte pattern. E2 82 AC
// has n = 2 and gives 0x2, 0x82, then 0x20AC, which passes; C0 80 gives 0, below the 0x80 a
// two-byte form must reach, and is refused.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Holds the cursor and item count of one decode. It keeps a reference to the limits, so they must
// outlive it. Once past the truncation test in value(), pos_ stays at or below the size of the
// bytes, which keeps the "bytes left" subtractions from wrapping.
class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> bytes, std::size_t pos, const CborLimits& limits)
      : bytes_(bytes), pos_(pos), limits_(limits) {}

  // Reads one value of any type at the cursor. The outermost value is at depth 1; array items, map
  // keys and values, and the byte string inside a link are each one level deeper.
  Result<CborValue> value(int depth) {
    const std::size_t start = pos_;
    if (depth > limits_.max_depth) return fail(start, fmt::format("nested deeper than {} levels", limits_.max_depth));
    // The count runs over the whole tree, not per container. Map keys count too: a map of two
    // integers costs five items.
    if (++items_ > limits_.max_items) return fail(start, fmt::format("more than {} items", limits_.max_items));
    if (pos_ >= bytes_.size()) return fail(start, "truncated value");
    const std::uint8_t initial = bytes_[pos_++];
    const int major = initial >> 5;
    const int info = initial & 0x1f;
    // This must come before the major type is looked at, so that a stray break byte (0xff) is
    // refused here as well.
    if (info == 31) return fail(start, "indefinite length is not allowed");
    if (major == 7) {
      switch (info) {
        case 20: return scalar_bool(false);
        case 21: return scalar_bool(true);
        case 22: return CborValue{};
        case 25:
        case 26:
        case 27: return fail(start, "floats are not allowed");
        default: return fail(start, fmt::format("simple value {} is not allowed", info));
      }
    }
    // For the remaining types the argument is the number itself, a byte length, an item count or a
    // tag, depending on the major type.
    auto arg = argument(info, start);
    if (!arg.ok()) return std::move(arg).error();
    const std::uint64_t n = *arg;
    CborValue v;
    switch (major) {
      case 0:
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return fail(start, "integer out of 64-bit range");
        }
        v.kind = CborValue::Kind::Int;
        v.integer = static_cast<std::int64_t>(n);
        return v;
      case 1:
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return fail(start, "integer out of 64-bit range");
        }
        v.kind = CborValue::Kind::Int;
        // CBOR stores a negative number as -1 - n: n = 0 is -1, and the largest n let through,
        // 2^63 - 1, gives the lowest int64 without overflow.
        v.integer = -1 - static_cast<std::int64_t>(n);
        return v;
      case 2:
      case 3: {
        // Comparing with the bytes left, rather than adding n to pos_, avoids overflow when n is
        // close to 2^64.
        if (n > bytes_.size() - pos_) return fail(start, fmt::format("string of {} bytes longer than the block", n));
        v.kind = major == 2 ? CborValue::Kind::Bytes : CborValue::Kind::Text;
        v.text.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
        pos_ += n;
        if (major == 3 && !valid_utf8(v.text)) return fail(start, "text is not valid UTF-8");
        return v;
      }
      case 4: {
        // Every item takes at least one byte: a count beyond what is left is a lie.
        if (n > bytes_.size() - pos_) return fail(start, fmt::format("array of {} items longer than the block", n));
        v.kind = CborValue::Kind::Array;
        v.items.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) {
          auto item = value(depth + 1);
          if (!item.ok()) return item;
          v.items.push_back(std::move(*item));
        }
        return v;
      }
      case 5: {
        // An entry takes at least two bytes, one for the key and one for the value, hence the
        // halving.
        if (n > (bytes_.size() - pos_) / 2) return fail(start, fmt::format("map of {} entries longer than the block", n));
        v.kind = CborValue::Kind::Map;
        v.entries.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) {
          // Kept so that the error names the offending key's offset rather than the start of the
          // map.
          const std::size_t key_at = pos_;
          auto key = value(depth + 1);
          if (!key.ok()) return key;
          if (key->kind != CborValue::Kind::Text) return fail(key_at, "map key is not text");
          auto item = value(depth + 1);
          if (!item.ok()) return item;
          v.entries.push_back(CborEntry{std::move(key->text), std::move(*item)});
        }
        return v;
      }
      case 6: {
        if (n != 42) return fail(start, fmt::format("tag {} is not allowed", n));
        auto inner = value(depth + 1);
        if (!inner.ok()) return inner;
        if (inner->kind != CborValue::Kind::Bytes || inner->text.empty() || inner->text[0] != '\0') {
          return fail(start, "link is not a byte string starting with 0x00");
        }
        const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(inner->text.data()),
                                                 inner->text.size());
        // Reading starts after the 0x00 prefix, and read_cid moves `at` to the end of the CID, so
        // the test below catches trailing bytes.
        std::size_t at = 1;
        auto cid = read_cid(raw, at);
        if (!cid.ok()) return fail(start, "link: " + cid.error().message());
        if (at != raw.size()) return fail(start, "link has bytes after its CID");
        v.kind = CborValue::Kind::Link;
        v.link = *cid;
        return v;
      }
    }
    return fail(start, "unknown major type");  // unreachable: major is 0..7
  }

  std::size_t pos() const { return pos_; }

 private:
  static Result<CborValue> scalar_bool(bool b) {
    CborValue v;
    v.kind = CborValue::Kind::Bool;
    v.boolean = b;
    return v;
  }

  Error fail(std::size_t at, std::string_view what) const { return Error(fmt::format("CBOR at byte {}: {}", at, what)); }

  // Values below 24 sit in the initial byte; 24 to 27 mean that 1, 2, 4 or 8 big-endian bytes
  // follow. With info 25 the width is 2, and bytes 01 00 give 256.
  Result<std::uint64_t> argument(int info, std::size_t start) {
    if (info < 24) return static_cast<std::uint64_t>(info);
    if (info > 27) return fail(start, fmt::format("reserved additional information {}", info));
    const std::size_t width = std::size_t{1} << (info - 24);
    if (bytes_.size() - pos_ < width) return fail(start, "truncated value");
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < width; ++i) n = (n << 8) | bytes_[pos_ + i];
    pos_ += width;
    return n;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
  const CborLimits& limits_;
  std::size_t items_ = 0;
};

}  // namespace

Result<CborValue> decode_dag_cbor_prefix(std::span<const std::uint8_t> bytes, std::size_t& pos,
                                         const CborLimits& limits) {
  Decoder decoder(bytes, pos, limits);
  auto v = decoder.value(1);
  // On failure the caller's `pos` stays where it was; only a complete value moves it.
  if (v.ok()) pos = decoder.pos();
  return v;
}

Result<CborValue> decode_dag_cbor(std::span<const std::uint8_t> bytes, const CborLimits& limits) {
  std::size_t pos = 0;
  auto v = decode_dag_cbor_prefix(bytes, pos, limits);
  if (v.ok() && pos != bytes.size()) {
    return Error(fmt::format("CBOR at byte {}: {} bytes after the value", pos, bytes.size() - pos));
  }
  return v;
}

}  // namespace korvane::input::atproto

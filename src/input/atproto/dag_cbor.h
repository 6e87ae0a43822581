// DAG-CBOR values and their bounded decoder: the subset repositories use (maps with text keys,
// arrays, text, bytes, 64-bit integers, booleans, null and tag-42 links).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "input/atproto/cid.h"

namespace korvane::input::atproto {

struct CborEntry;

// One decoded value. A map keeps its entries in stored order; with duplicate keys, lookups find
// the first.
struct CborValue {
  enum class Kind { Null, Bool, Int, Text, Bytes, Array, Map, Link };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string text;  // Text, and the content of Bytes
  std::vector<CborValue> items;
  std::vector<CborEntry> entries;  // a map's
  Cid link;

  bool is_null() const { return kind == Kind::Null; }
  bool is_text() const { return kind == Kind::Text; }
  bool is_map() const { return kind == Kind::Map; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_int() const { return kind == Kind::Int; }
  bool is_link() const { return kind == Kind::Link; }
  // The member `key` of a map, or nullptr (also for anything that is not a map).
  const CborValue* find(std::string_view key) const;
  // The text of member `key`, "" when absent or not text.
  std::string_view text_of(std::string_view key) const;
};

// One member of a map. (A struct rather than a pair: a pair may not hold the incomplete value.)
struct CborEntry {
  std::string key;
  CborValue value;
};

// Bounds on one decoded value. Records nest a handful of levels and hold at most a few hundred
// items; the bounds keep a hostile block from costing more than a small multiple of its size.
struct CborLimits {
  int max_depth = 64;
  std::size_t max_items = std::size_t{1} << 16;
};

// Decodes one whole DAG-CBOR value from `bytes` (nothing may follow it). Refused with a
// message naming the byte offset: floats, tags other than 42, indefinite lengths, undefined and
// other simple values, map keys that are not text, text that is not UTF-8, integers outside
// 64-bit signed, links that are not a 0x00 byte and a CID, nesting deeper or more items than
// `limits`, a length or count larger than what is left of the bytes.
Result<CborValue> decode_dag_cbor(std::span<const std::uint8_t> bytes, const CborLimits& limits = {});

// Like decode_dag_cbor, but reads one value at `pos` and moves past it, leaving what follows.
Result<CborValue> decode_dag_cbor_prefix(std::span<const std::uint8_t> bytes, std::size_t& pos,
                                         const CborLimits& limits = {});

}  // namespace korvane::input::atproto

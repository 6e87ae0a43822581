// Deeply nested values for the tests of the nesting bound: JSON texts and raw BSON bytes.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::test {

// `levels` JSON arrays nested in one another: "[[[...]]]".
inline std::string nested_json_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

inline void put_bson_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

// The bytes of a BSON array holding arrays `levels` deep (itself included), the innermost
// empty. Each level is one element "0" and 8 bytes larger than the one inside it. Built without
// libbson, whose checks recurse.
inline std::string nested_bson_arrays(int levels) {
  std::string out;
  for (int k = levels; k >= 2; --k) {
    put_bson_u32(out, static_cast<std::uint32_t>(5 + 8 * (k - 1)));
    out += std::string("\x04" "0", 2) + '\0';
  }
  put_bson_u32(out, 5);
  out += '\0';
  out.append(static_cast<std::size_t>(levels - 1), '\0');
  return out;
}

// A one-element document {key: value} whose value of BSON `type` has the bytes `value`.
inline std::string bson_document_of(char type, const std::string& key, const std::string& value) {
  std::string out;
  put_bson_u32(out, static_cast<std::uint32_t>(4 + 1 + key.size() + 1 + value.size() + 1));
  out += type;
  out += key;
  out += '\0';
  out += value;
  out += '\0';
  return out;
}

}  // namespace korvane::test

// Little-endian fixed-width and varint encoding helpers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace varnel {

// Appends integers and slices to a byte string and reads them back. Fixed-width values are stored
// lowest byte first, and varints carry seven bits per byte, lowest group first. The fixed-width
// readers take a bare pointer and check no bounds, so the caller must make sure that enough bytes
// are there; the varint and slice readers check against an end.
inline void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_u16(std::string& out, std::uint16_t v) {
  char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  out.append(b, 2);
}
inline void put_u32(std::string& out, std::uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 4);
}
inline void put_u64(std::string& out, std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}
inline std::uint16_t get_u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(p[0]) |
                                    (static_cast<std::uint8_t>(p[1]) << 8));
}
inline std::uint32_t get_u32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host
}
inline std::uint64_t get_u64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    // The high bit says that more bytes follow. For 300 this writes AC, then 02 once the value has
    // been shifted down to 2.
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
inline int varint_length(std::uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
// The caller must provide room for varint_length(v) bytes, at most ten. Returns the position after
// the last byte written.
inline char* encode_varint(char* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}
// Returns nullptr on overrun or a malformed varint.
inline const char* get_varint(const char* p, const char* end, std::uint64_t* v) {
  std::uint64_t result = 0;
  // Stops after ten bytes, as a shift beyond 63 would be undefined for a 64-bit value. `*v` is
  // left untouched on failure.
  for (int shift = 0; shift <= 63 && p < end; shift += 7) {
    std::uint64_t byte = static_cast<std::uint8_t>(*p++);
    result |= (byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *v = result;
      return p;
    }
  }
  return nullptr;
}

// Reads a varint-prefixed slice; returns false on overrun.
inline bool get_length_prefixed(std::string_view* in, std::string_view* out) {
  std::uint64_t n;
  const char* p = get_varint(in->data(), in->data() + in->size(), &n);
  if (p == nullptr) return false;
  std::size_t used = static_cast<std::size_t>(p - in->data());
  // Compares with what is left instead of adding `used + n`, which could wrap for a huge length.
  // `in` moves forward only on success, and `out` points into the same memory, so it must not
  // outlive it.
  if (n > in->size() - used) return false;
  *out = std::string_view(p, n);
  in->remove_prefix(used + n);
  return true;
}
inline void put_length_prefixed(std::string& out, std::string_view s) {
  put_varint(out, s.size());
  out.append(s);
}

}  // namespace varnel

// Byte coding helpers: varints, little-endian fixed widths, bit-packed arrays, sortable keys.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "scrivel/document.h"

namespace scrivel {

inline void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Requires: a complete varint at p (the writer never leaves one cut short inside a block).
inline std::uint64_t get_varint(const std::uint8_t*& p) {
  std::uint64_t v = *p & 0x7f;
  if (*p++ < 0x80) return v;
  int shift = 7;
  while (true) {
    std::uint64_t b = *p++;
    v |= (b & 0x7f) << shift;
    if (b < 0x80) return v;
    shift += 7;
    if (shift > 63) return v;
  }
}

// Bounds-checked variant for data read from disk: fails instead of reading past `end`.
inline bool get_varint_checked(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p >= end) return false;
    std::uint64_t b = *p++;
    v |= (b & 0x7f) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

template <class T>
inline void put_fixed(std::string& out, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));
  out.append(buf, sizeof(T));
}

template <class T>
inline T get_fixed(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

inline std::uint32_t bits_needed(std::uint64_t max_value) {
  return max_value == 0 ? 0 : 64 - static_cast<std::uint32_t>(std::countl_zero(max_value));
}

// Appends values of `bits` bits each, low bits first, a byte as soon as it is full, so that no
// value need be held; finish() adds 8 bytes of padding so readers may load 8 bytes at any value's
// offset. n values take bitpacked_size(n, bits) bytes.
class BitPacker {
 public:
  BitPacker(std::string& out, std::uint32_t bits) : out_(out), bits_(bits) {}
  void add(std::uint64_t v) {
    if (bits_ == 0) return;
    // Bits beyond the word's 64 go to hi; fill_ < 8 keeps them under a byte.
    std::uint64_t hi = fill_ == 0 ? 0 : v >> (64 - fill_);
    acc_ |= v << fill_;
    std::uint32_t total = fill_ + bits_;
    while (total >= 8) {
      out_.push_back(static_cast<char>(acc_ & 0xff));
      acc_ = (acc_ >> 8) | (hi << 56);
      hi >>= 8;
      total -= 8;
    }
    fill_ = total;
  }
  void finish() {
    if (fill_ > 0) out_.push_back(static_cast<char>(acc_ & 0xff));
    out_.append(8, '\0');
  }

 private:
  std::string& out_;
  std::uint32_t bits_;
  std::uint64_t acc_ = 0;
  std::uint32_t fill_ = 0;
};

inline std::size_t bitpacked_size(std::size_t n, std::uint32_t bits) { return (n * bits + 7) / 8 + 8; }

inline std::uint64_t get_bitpacked(const std::uint8_t* base, std::uint32_t bits, std::size_t i) {
  if (bits == 0) return 0;
  std::size_t bit = i * bits;
  const std::uint8_t* p = base + bit / 8;
  std::uint32_t shift = bit % 8;
  std::uint64_t lo;
  std::memcpy(&lo, p, 8);
  lo >>= shift;
  if (bits + shift > 64) lo |= static_cast<std::uint64_t>(p[8]) << (64 - shift);
  return bits == 64 ? lo : lo & ((std::uint64_t{1} << bits) - 1);
}

// Keys of numeric terms: 8 bytes, big-endian, so byte order equals numeric order.
inline std::string u64_key(std::uint64_t v) {
  std::string k(8, '\0');
  for (int i = 7; i >= 0; --i) {
    k[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return k;
}

inline std::uint64_t f64_to_sortable(double d) {
  if (d == 0.0) d = 0.0;  // -0 and +0 are one term
  auto bits = std::bit_cast<std::uint64_t>(d);
  return (bits >> 63) ? ~bits : bits ^ (std::uint64_t{1} << 63);
}

inline std::uint64_t i64_to_sortable(std::int64_t v) {
  return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
}

inline std::uint64_t key_to_u64(std::string_view k) {
  std::uint64_t v = 0;
  for (unsigned char c : k.substr(0, 8)) v = (v << 8) | c;
  return v;
}

}  // namespace scrivel

// Bloom filter with double hashing from one 64-bit XXH3 hash.
#include "table/bloom.h"

#include <algorithm>

namespace varnel {

// Turns the collected key hashes into a bit array and tests keys against it. Both sides must
// derive the same bit count, probe count and probe positions, or stored keys would be reported
// absent.
std::string BloomBuilder::finish() const {
  std::uint64_t bits = std::max<std::uint64_t>(64, hashes_.size() * bits_per_key_);
  std::uint64_t bytes = (bits + 7) / 8;
  // The reader only knows the byte count, so the modulus must be the rounded one: 10 keys at 10
  // bits give 100 bits, 13 bytes, and so 104.
  bits = bytes * 8;
  // 10 bits per key give 690 / 100, so 6 probes.
  int k = static_cast<int>(bits_per_key_ * 69 / 100);  // ~ ln 2 * bits per key
  k = std::clamp(k, 1, 30);
  std::string out(bytes, '\0');
  for (std::uint64_t h : hashes_) {
    std::uint32_t h1 = static_cast<std::uint32_t>(h), h2 = static_cast<std::uint32_t>(h >> 32);
    for (int i = 0; i < k; ++i) {
      std::uint64_t bit = (h1 + static_cast<std::uint64_t>(i) * h2) % bits;
      out[bit / 8] = static_cast<char>(out[bit / 8] | (1 << (bit % 8)));
    }
  }
  out.push_back(static_cast<char>(k));
  return out;
}

bool bloom_may_contain(std::string_view filter, std::string_view key) {
  if (filter.size() < 2) return true;
  int k = static_cast<std::uint8_t>(filter.back());
  if (k < 1 || k > 30) return true;
  std::uint64_t bits = (filter.size() - 1) * 8;
  std::uint64_t h = XXH3_64bits(key.data(), key.size());
  std::uint32_t h1 = static_cast<std::uint32_t>(h), h2 = static_cast<std::uint32_t>(h >> 32);
  for (int i = 0; i < k; ++i) {
    std::uint64_t bit = (h1 + static_cast<std::uint64_t>(i) * h2) % bits;
    if ((filter[bit / 8] & (1 << (bit % 8))) == 0) return false;
  }
  return true;
}

}  // namespace varnel

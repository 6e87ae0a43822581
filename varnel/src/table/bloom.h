// Bloom filter over the user keys of one table, for point reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <xxhash.h>

namespace varnel {

class BloomBuilder {
 public:
  explicit BloomBuilder(std::uint32_t bits_per_key) : bits_per_key_(bits_per_key) {}
  void add(std::string_view key) { hashes_.push_back(XXH3_64bits(key.data(), key.size())); }
  // Layout: bit array, then one byte holding the probe count.
  std::string finish() const;

 private:
  std::uint32_t bits_per_key_;
  std::vector<std::uint64_t> hashes_;
};

// True when the key may be in the set; an empty or malformed filter says yes.
bool bloom_may_contain(std::string_view filter, std::string_view key);

}  // namespace varnel

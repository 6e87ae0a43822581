// Block cache: decoded blocks by (table, offset), sharded LRU bounded by bytes.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "table/block.h"

namespace varnel {

// Splits the byte budget evenly over 16 shards, each with its own mutex, recency list and map. The
// map holds list iterators, which stay valid when splice reorders the list, so a hit needs no map
// update.
class BlockCache {
 public:
  explicit BlockCache(std::uint64_t capacity);
  std::shared_ptr<const Block> lookup(std::uint64_t table, std::uint64_t offset);
  void insert(std::uint64_t table, std::uint64_t offset, std::shared_ptr<const Block> block);

 private:
  static constexpr int kShards = 16;
  struct Key {
    std::uint64_t table, offset;
    bool operator==(const Key& o) const { return table == o.table && offset == o.offset; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::uint64_t>()(k.table * 0x9E3779B97F4A7C15ull ^ k.offset);
    }
  };
  struct Shard {
    std::mutex mu;
    std::list<std::pair<Key, std::shared_ptr<const Block>>> lru;  // front: most recent
    std::unordered_map<Key, decltype(lru)::iterator, KeyHash> map;
    // Sum of size() over the blocks in lru, changed only with mu held.
    std::uint64_t usage = 0;
  };
  // The hash is unsigned, so the remainder is a valid index from 0 to 15.
  Shard& shard(const Key& k) { return shards_[KeyHash()(k) % kShards]; }
  std::uint64_t shard_capacity_;
  Shard shards_[kShards];
};

}  // namespace varnel

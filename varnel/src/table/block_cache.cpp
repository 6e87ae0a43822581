// Block cache implementation.
#include "table/block_cache.h"

namespace varnel {

// Entries are found, added and evicted under the mutex of their own shard, so work on different
// shards doesn't contend. A hit moves its entry to the front of the list, and an insert evicts
// from the back.
BlockCache::BlockCache(std::uint64_t capacity) : shard_capacity_(capacity / kShards) {}

std::shared_ptr<const Block> BlockCache::lookup(std::uint64_t table, std::uint64_t offset) {
  Key k{table, offset};
  Shard& s = shard(k);
  std::lock_guard lock(s.mu);
  auto it = s.map.find(k);
  if (it == s.map.end()) return nullptr;
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  return it->second->second;
}

void BlockCache::insert(std::uint64_t table, std::uint64_t offset,
                        std::shared_ptr<const Block> block) {
  // A total capacity below 16 divides down to 0 and turns caching off.
  if (shard_capacity_ == 0) return;
  Key k{table, offset};
  Shard& s = shard(k);
  std::lock_guard lock(s.mu);
  if (s.map.count(k) != 0) return;
  s.usage += block->size();
  s.lru.emplace_front(k, std::move(block));
  s.map.emplace(k, s.lru.begin());
  // The size check spares the entry just added, even when it alone exceeds the shard's budget.
  while (s.usage > shard_capacity_ && s.lru.size() > 1) {
    auto& last = s.lru.back();
    s.usage -= last.second->size();
    s.map.erase(last.first);
    s.lru.pop_back();
  }
}

}  // namespace varnel

// Memtable: an arena-backed skiplist of entries; one writer at a time, readers lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memtable/internal_key.h"

namespace varnel {

// Memory of a memtable's arena, mapped from the kernel and unmapped when the memtable goes. A
// flushed memtable's megabytes then leave the process at once; through the allocator they stayed
// in its retained pages, which grew over a long import.
class ArenaBlock {
 public:
  explicit ArenaBlock(std::size_t size);  // throws std::bad_alloc
  ~ArenaBlock();
  ArenaBlock(ArenaBlock&& other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr; }
  ArenaBlock(const ArenaBlock&) = delete;
  ArenaBlock& operator=(const ArenaBlock&) = delete;
  ArenaBlock& operator=(ArenaBlock&&) = delete;
  char* data() const { return data_; }

 private:
  char* data_;
  std::size_t size_;
};

class Memtable {
 public:
  Memtable();
  ~Memtable();
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;

  // Requires: external serialization of writers (the journal lock).
  void add(std::uint64_t seq, ValueType type, std::string_view key, std::string_view value);

  struct Found {
    ValueType type;
    std::string_view value;
  };
  // Newest entry for `key`, if any.
  bool get(std::string_view key, Found* out) const;

  std::uint64_t approximate_size() const { return size_.load(std::memory_order_relaxed); }
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }
  std::uint64_t count() const { return count_.load(std::memory_order_acquire); }
  std::uint64_t max_seqno() const { return max_seq_.load(std::memory_order_acquire); }

  // Iterates entries in internal-key order.
  class Iter {
   public:
    explicit Iter(const Memtable* m) : m_(m) {}
    bool valid() const { return node_ != nullptr; }
    void seek_to_first();
    void seek(std::string_view internal_key);
    void next();
    std::string_view internal_key() const;
    std::string_view value() const;

   private:
    const Memtable* m_;
    const void* node_ = nullptr;
  };

 private:
  struct Node;
  static constexpr int kMaxHeight = 12;
  char* allocate(std::size_t n);
  Node* new_node(std::string_view ikey_user, std::uint64_t trailer, std::string_view value,
                 int height);
  int random_height();
  // First node whose key is >= ikey; fills prev[] when given.
  Node* find_greater_or_equal(std::string_view ikey, Node** prev) const;

  std::vector<ArenaBlock> blocks_;
  char* alloc_ptr_ = nullptr;
  std::size_t alloc_left_ = 0;
  Node* head_;
  std::atomic<int> max_height_{1};
  std::uint64_t rnd_ = 0x9E3779B97F4A7C15ull;
  std::atomic<std::uint64_t> size_{0};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> max_seq_{0};
};

}  // namespace varnel

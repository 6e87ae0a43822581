// NameSet: a set of names kept as 64-bit hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane::input {

// The posts of a large archive name hundreds of thousands of media files, and the import only
// asks whether a name is among them: 8 bytes a name instead of the name in a tree node keeps
// that small. Two of a million names share a hash with a chance of about 3 in 10^8, and a shared
// hash would only store one unreferenced media file or leave one missing file uncounted.
class NameSet {
 public:
  // True when the name was not in the set yet.
  bool insert(std::string_view name);
  bool contains(std::string_view name) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // How many names of this set `other` does not hold.
  std::size_t count_not_in(const NameSet& other) const;

 private:
  using Key = std::uint64_t;  // 0: an empty slot
  static Key key_of(std::string_view name);
  bool insert_key(Key key);
  bool contains_key(Key key) const;
  void grow();

  std::vector<Key> slots_;  // open addressing, linear probing, at most three quarters full
  std::size_t size_ = 0;
};

}  // namespace korvane::input

// NameSet: open addressing over XXH3-64 hashes.
#include "input/name_set.h"

#include <xxhash.h>

namespace korvane::input {

// Turns each name into a hash and keeps only that, so growing the table and comparing two sets
// work without the text. Insertion and lookup probe the same way from a key's home slot, stopping
// at the key or an empty slot.
NameSet::Key NameSet::key_of(std::string_view name) {
  Key key = XXH3_64bits(name.data(), name.size());
  return key == 0 ? 1 : key;  // 0 is the empty slot's value
}

bool NameSet::insert(std::string_view name) { return insert_key(key_of(name)); }

bool NameSet::contains(std::string_view name) const { return contains_key(key_of(name)); }

bool NameSet::insert_key(Key key) {
  // Keeps an empty slot so that probing ends: with 48 keys in 64 slots, 49 * 4 > 192 doubles the
  // table.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = key & mask;; i = (i + 1) & mask) {
    if (slots_[i] == key) return false;
    if (slots_[i] == 0) {
      slots_[i] = key;
      ++size_;
      return true;
    }
  }
}

bool NameSet::contains_key(Key key) const {
  // Without slots the mask would wrap around.
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = key & mask;; i = (i + 1) & mask) {
    if (slots_[i] == key) return true;
    if (slots_[i] == 0) return false;
  }
}

void NameSet::grow() {
  std::vector<Key> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
  size_ = 0;
  for (Key k : old) {
    if (k != 0) insert_key(k);
  }
}

std::size_t NameSet::count_not_in(const NameSet& other) const {
  std::size_t n = 0;
  for (Key k : slots_) {
    if (k != 0 && !other.contains_key(k)) ++n;
  }
  return n;
}

}  // namespace korvane::input

// NameSet: open addressing over XXH3-128 hashes.
#include "input/name_set.h"

#include <xxhash.h>

namespace korvane::input {

NameSet::Key NameSet::key_of(std::string_view name) {
  XXH128_hash_t h = XXH3_128bits(name.data(), name.size());
  Key key{h.low64, h.high64};
  if (key == Key{}) key.lo = 1;  // the empty slot's value
  return key;
}

bool NameSet::insert(std::string_view name) { return insert_key(key_of(name)); }

bool NameSet::contains(std::string_view name) const { return contains_key(key_of(name)); }

bool NameSet::insert_key(Key key) {
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = key.lo & mask;; i = (i + 1) & mask) {
    if (slots_[i] == key) return false;
    if (slots_[i] == Key{}) {
      slots_[i] = key;
      ++size_;
      return true;
    }
  }
}

bool NameSet::contains_key(Key key) const {
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = key.lo & mask;; i = (i + 1) & mask) {
    if (slots_[i] == key) return true;
    if (slots_[i] == Key{}) return false;
  }
}

void NameSet::grow() {
  std::vector<Key> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Key{});
  size_ = 0;
  for (const Key& k : old) {
    if (k != Key{}) insert_key(k);
  }
}

std::size_t NameSet::count_not_in(const NameSet& other) const {
  std::size_t n = 0;
  for (const Key& k : slots_) {
    if (k != Key{} && !other.contains_key(k)) ++n;
  }
  return n;
}

}  // namespace korvane::input

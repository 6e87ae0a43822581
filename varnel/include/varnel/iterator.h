// Ordered iteration over a snapshot of a keyspace.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/error.h"

namespace varnel {

// What a salvaging iteration (Keyspace::iter_salvaging) skipped: blocks that could not be
// read, each noted with its table and the keys around it where known. Shared with the
// iterator's threads of reading; read it once the iteration is done.
struct DamageLog {
  static constexpr std::size_t kMaxNotes = 100;
  std::mutex mu;
  std::uint64_t blocks = 0;
  std::vector<std::string> notes;  // the first kMaxNotes
  void add(std::string note) {
    std::lock_guard lock(mu);
    ++blocks;
    if (notes.size() < kMaxNotes) notes.push_back(std::move(note));
  }
};

// Yields every key visible at the moment `Keyspace::iter` was called, in ascending unsigned
// bytewise order, each with its newest value at that moment. Writes made later are not seen.
// Not thread-safe: one thread per iterator. Keeps the files it reads alive while it exists.
//
//   for (auto it = ks.iter(); it.valid(); it.next()) use(it.key(), it.value());
//   if (!it.status().ok()) ...   // a damaged or unreadable block ends the iteration
class Iterator {
 public:
  class Impl;
  explicit Iterator(std::unique_ptr<Impl> impl);
  Iterator(Iterator&&) noexcept;
  Iterator& operator=(Iterator&&) noexcept;
  ~Iterator();

  bool valid() const;
  // Requires: valid().
  void next();
  // Requires: valid(). The views stay good until the next call to next().
  std::string_view key() const;
  std::string_view value() const;
  // The error that ended the iteration, if any.
  const Status& status() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel

// Ordered iteration over a snapshot of a keyspace.
#pragma once

#include <memory>
#include <string_view>

#include "varnel/error.h"

namespace varnel {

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

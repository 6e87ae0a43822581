// DocSet: a forward-only iterator over the matching document ids of one segment.
#pragma once

#include <cstdint>
#include <limits>

#include "scrivel/document.h"

namespace scrivel {

inline constexpr DocId kTerminated = std::numeric_limits<DocId>::max();

// A fresh DocSet is positioned on its first document (or kTerminated).
class DocSet {
 public:
  virtual ~DocSet() = default;
  virtual DocId doc() const = 0;
  virtual DocId advance() = 0;
  // Moves to the first document >= target. Requires: target > doc() or doc() is current.
  virtual DocId seek(DocId target) = 0;
  // An upper bound of the documents left; drives the order of intersections.
  virtual std::uint64_t cost() const = 0;

  // Goes back to the first document when the set can do that cheaply (materialised sets);
  // false otherwise, and then the set is unchanged.
  virtual bool rewind() { return false; }

  // Writes the documents below `end`, from the current one on, into buf (at most n); returns
  // how many. Leaves the set on the first document not written.
  virtual std::size_t fill(DocId* buf, std::size_t n, DocId end) {
    std::size_t k = 0;
    for (DocId d = doc(); k < n && d < end; d = advance()) buf[k++] = d;
    return k;
  }

  // The number of documents from the current one on; leaves the set exhausted.
  virtual std::uint64_t count_rest() {
    std::uint64_t n = 0;
    DocId buf[512];
    while (std::size_t k = fill(buf, 512, kTerminated)) n += k;
    return n;
  }
};

}  // namespace scrivel

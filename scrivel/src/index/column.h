// Fast u64 columns: per document zero or more values, bit-packed, with per-block minima and
// maxima of the first values so ordered scans can skip whole blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scrivel/error.h"
#include "scrivel/reader.h"

namespace scrivel {

inline constexpr std::uint32_t kColumnBlock = 128;

// A column's values, document by document: walk(on_doc) calls on_doc(values, n) once for each
// document in order. The writer walks up to three times, so that a merge of a million documents
// need not hold their values.
using ColumnDocFn = std::function<void(const std::uint64_t* values, std::size_t n)>;
using ColumnWalk = std::function<void(const ColumnDocFn& on_doc)>;

// Appends the column of `num_docs` documents to out. `drain` is called as out grows and may
// write out and empty it; its first error ends the column and is returned.
Status write_column(std::string& out, std::uint32_t num_docs, const ColumnWalk& walk,
                    const std::function<Status()>& drain);

namespace internal {

struct ColumnData {
  static Result<std::shared_ptr<const ColumnData>> open(std::shared_ptr<const void> keep_alive,
                                                        const std::uint8_t* p, std::size_t len);
  static U64Column make(std::shared_ptr<const ColumnData> data) {
    U64Column c;
    c.data_ = std::move(data);
    return c;
  }

  std::optional<std::uint64_t> first(DocId doc) const {
    if (dense) return min_value + get_bitpacked_value(doc);
    std::uint64_t s = get_start(doc), e = get_start(doc + 1);
    if (s == e) return std::nullopt;
    return min_value + get_bitpacked_value(s);
  }
  std::uint64_t first_or_zero(DocId doc) const {
    if (dense) return min_value + get_bitpacked_value(doc);
    auto v = first(doc);
    return v ? *v : 0;
  }
  std::uint64_t get_bitpacked_value(std::uint64_t i) const;
  std::uint64_t get_start(std::uint64_t doc) const;
  std::uint32_t num_blocks() const { return (num_docs + kColumnBlock - 1) / kColumnBlock; }
  std::uint64_t block_max(std::uint32_t b) const;
  std::uint64_t block_min(std::uint32_t b) const;

  std::shared_ptr<const void> keep_alive;
  std::uint32_t num_docs = 0;
  bool dense = true;  // exactly one value per document
  std::uint64_t num_values = 0;
  std::uint64_t min_value = 0;
  std::uint32_t bits = 0;
  const std::uint8_t* values = nullptr;
  std::uint32_t start_bits = 0;
  const std::uint8_t* starts = nullptr;
  const std::uint8_t* block_bounds = nullptr;  // per block: u64 min, u64 max of first-or-zero
};

}  // namespace internal
}  // namespace scrivel

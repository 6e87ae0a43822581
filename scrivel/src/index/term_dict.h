// Term dictionary of one field: sorted terms in zstd-compressed blocks with an index of the
// blocks' first terms.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "index/postings.h"
#include "scrivel/error.h"

namespace scrivel {

// Builds the blocks into `out` (appending) and, at finish(), the block index.
class TermDictWriter {
 public:
  // `out` holds the file from `*base` on: its writer may move the bytes before its end to the
  // file between calls, adding them to `*base`.
  TermDictWriter(std::string* out, const std::uint64_t* base) : out_(out), base_(base) {}
  // Requires: terms in strictly increasing byte order.
  void add(std::string_view term, const TermInfo& info);
  // Appends the block index; returns its offset in the file, or ~0 when the field has no terms.
  std::uint64_t finish();

 private:
  void flush_block();
  std::uint64_t file_size() const { return *base_ + out_->size(); }
  std::string* out_;
  const std::uint64_t* base_;
  std::string block_;
  std::string last_term_;
  TermInfo last_info_;
  std::uint32_t block_terms_ = 0;
  std::uint64_t num_terms_ = 0;
  struct BlockRef {
    std::string first_term;
    std::uint64_t offset;
    std::uint32_t length;
  };
  std::vector<BlockRef> blocks_;
};

// Reads a dictionary written by TermDictWriter inside a mapped file.
class TermDictReader {
 public:
  TermDictReader() = default;
  // `index_offset` as returned by TermDictWriter::finish (~0: no terms).
  static Result<TermDictReader> open(const std::uint8_t* file, std::size_t file_size, std::uint64_t index_offset);

  std::uint64_t num_terms() const { return num_terms_; }
  std::optional<TermInfo> get(std::string_view term) const;

  // Walks the terms in [from, ...) in order while visit(term, info) returns true.
  // With from == nullopt the walk starts at the first term.
  template <class Visit>
  Status scan(std::optional<std::string_view> from, Visit visit) const;

  // Walks the terms from `target` on, skipping ahead: visit(term, info) returns the next term
  // wanted (the walk goes on at the first term >= it, decoding only the blocks that can hold
  // it) or nullopt to stop.
  template <class Visit>
  Status seek_walk(std::string target, Visit visit) const;

 private:
  friend class TermStream;
  std::string_view first_term(std::uint32_t block) const;
  // The last block whose first term is <= term (0 when term precedes every block).
  std::uint32_t find_block(std::string_view term) const;
  Status decompress(std::uint32_t block, std::string& raw) const;

  // Blocks decompressed by point lookups, kept for the next query: a search looks up the same
  // few terms in every segment again and again. Bounded; scans and merges bypass it.
  // A block decoded for binary search: its terms back to back, and per term where it ends.
  struct DecodedBlock {
    std::string terms;
    std::vector<std::uint32_t> ends;
    std::vector<TermInfo> infos;
    std::string_view term(std::size_t i) const {
      std::uint32_t from = i == 0 ? 0 : ends[i - 1];
      return std::string_view(terms).substr(from, ends[i] - from);
    }
  };
  struct LookupCache {
    std::mutex mu;
    std::unordered_map<std::uint32_t, std::shared_ptr<const DecodedBlock>> blocks;  // guarded by mu
    std::size_t bytes = 0;                                                           // guarded by mu
  };
  Result<std::shared_ptr<const DecodedBlock>> cached_block(std::uint32_t block) const;

  std::shared_ptr<LookupCache> cache_ = std::make_shared<LookupCache>();
  const std::uint8_t* file_ = nullptr;
  const std::uint8_t* index_ = nullptr;  // block table
  const std::uint8_t* keys_ = nullptr;
  std::size_t file_size_ = 0;
  std::uint32_t num_blocks_ = 0;
  std::uint64_t num_terms_ = 0;
};

// Decodes the entries of one raw block.
class TermBlockCursor {
 public:
  explicit TermBlockCursor(std::string_view raw)
      : p_(reinterpret_cast<const std::uint8_t*>(raw.data())), end_(p_ + raw.size()) {}
  // False at the end of the block or on damaged data (then `damaged()` is true).
  bool next();
  bool damaged() const { return damaged_; }
  std::string_view term() const { return term_; }
  const TermInfo& info() const { return info_; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool first_ = true;
  bool damaged_ = false;
  std::string term_;
  TermInfo info_;
};

template <class Visit>
Status TermDictReader::scan(std::optional<std::string_view> from, Visit visit) const {
  if (num_blocks_ == 0) return {};
  std::uint32_t b = from ? find_block(*from) : 0;
  std::string raw;
  for (; b < num_blocks_; ++b) {
    Status st = decompress(b, raw);
    if (!st.ok()) return st;
    TermBlockCursor c(raw);
    while (c.next()) {
      if (from && c.term() < *from) continue;
      if (!visit(c.term(), c.info())) return {};
    }
    if (c.damaged()) return Error(ErrorKind::Corrupted, "damaged term dictionary block");
  }
  return {};
}

template <class Visit>
Status TermDictReader::seek_walk(std::string target, Visit visit) const {
  if (num_blocks_ == 0) return {};
  std::uint32_t b = find_block(target);
  std::string raw;
  while (b < num_blocks_) {
    Status st = decompress(b, raw);
    if (!st.ok()) return st;
    TermBlockCursor c(raw);
    std::uint32_t next_block = b + 1;
    while (c.next()) {
      if (c.term() < target) continue;
      std::optional<std::string> wanted = visit(c.term(), c.info());
      if (!wanted) return {};
      target = std::move(*wanted);
      if (target > c.term()) {
        const std::uint32_t holder = find_block(target);
        if (holder > b) {
          next_block = holder;
          break;
        }
      }
    }
    if (c.damaged()) return Error(ErrorKind::Corrupted, "damaged term dictionary block");
    b = next_block;
  }
  return {};
}

}  // namespace scrivel

namespace scrivel {

// Walks every term of a dictionary in order (merges read several side by side).
class TermStream {
 public:
  explicit TermStream(const TermDictReader* dict) : dict_(dict) {}
  // False at the end; check status() for damage.
  bool next();
  std::string_view term() const { return cursor_->term(); }
  const TermInfo& info() const { return cursor_->info(); }
  const Status& status() const { return status_; }

 private:
  const TermDictReader* dict_;
  std::uint32_t block_ = 0;
  std::string raw_;
  std::optional<TermBlockCursor> cursor_;
  Status status_;
};

}  // namespace scrivel

// The DocSet kinds queries are made of: all, bit sets, postings combinations, phrases, columns.
#pragma once

#include <memory>
#include <vector>

#include "index/column.h"
#include "index/postings.h"
#include "query/docset.h"

namespace scrivel {

class EmptyDocSet final : public DocSet {
 public:
  DocId doc() const override { return kTerminated; }
  DocId advance() override { return kTerminated; }
  DocId seek(DocId) override { return kTerminated; }
  std::uint64_t cost() const override { return 0; }
};

// Every document in [begin, end).
class AllDocSet final : public DocSet {
 public:
  AllDocSet(DocId begin, DocId end) : begin_(begin), doc_(begin < end ? begin : kTerminated), end_(end) {}
  bool rewind() override {
    doc_ = begin_ < end_ ? begin_ : kTerminated;
    return true;
  }
  DocId doc() const override { return doc_; }
  DocId advance() override { return doc_ = (doc_ + 1 < end_ ? doc_ + 1 : kTerminated); }
  DocId seek(DocId t) override { return doc_ = (t < end_ ? std::max(t, doc_) : kTerminated); }
  std::uint64_t cost() const override { return doc_ == kTerminated ? 0 : end_ - doc_; }
  std::size_t fill(DocId* buf, std::size_t n, DocId end) override;

 private:
  DocId begin_;
  DocId doc_;
  DocId end_;
};

// A materialised set of documents.
class BitSetDocSet final : public DocSet {
 public:
  explicit BitSetDocSet(DocId max_doc) : words_((max_doc + 63) / 64, 0), max_doc_(max_doc) {}
  void insert(DocId d) { words_[d / 64] |= std::uint64_t{1} << (d % 64); }
  // Adds every remaining document of `set`.
  void insert_all(DocSet& set);
  // Call once after the inserts, before iterating.
  void start();
  bool rewind() override {
    doc_ = next_from(0);
    return true;
  }
  DocId doc() const override { return doc_; }
  DocId advance() override { return doc_ = next_from(doc_ + 1); }
  DocId seek(DocId target) override { return doc_ >= target ? doc_ : doc_ = next_from(target); }
  std::uint64_t cost() const override { return count_; }

 private:
  DocId next_from(DocId d) const;
  std::vector<std::uint64_t> words_;
  DocId max_doc_;
  DocId doc_ = kTerminated;
  std::uint64_t count_ = 0;
};

class IntersectionDocSet final : public DocSet {
 public:
  explicit IntersectionDocSet(std::vector<std::unique_ptr<DocSet>> children);
  DocId doc() const override { return doc_; }
  DocId advance() override;
  DocId seek(DocId target) override;
  std::uint64_t cost() const override { return children_[0]->cost(); }

 private:
  DocId align(DocId candidate);
  std::vector<std::unique_ptr<DocSet>> children_;
  DocId doc_ = kTerminated;
};

class UnionDocSet final : public DocSet {
 public:
  explicit UnionDocSet(std::vector<std::unique_ptr<DocSet>> children);
  DocId doc() const override { return doc_; }
  DocId advance() override;
  DocId seek(DocId target) override;
  std::uint64_t cost() const override;

 private:
  DocId min_doc() const;
  std::vector<std::unique_ptr<DocSet>> children_;
  DocId doc_ = kTerminated;
};

class ExclusionDocSet final : public DocSet {
 public:
  ExclusionDocSet(std::unique_ptr<DocSet> include, std::unique_ptr<DocSet> exclude);
  DocId doc() const override { return include_->doc(); }
  DocId advance() override { return skip_excluded(include_->advance()); }
  DocId seek(DocId target) override { return skip_excluded(include_->seek(target)); }
  std::uint64_t cost() const override { return include_->cost(); }

 private:
  DocId skip_excluded(DocId d);
  std::unique_ptr<DocSet> include_;
  std::unique_ptr<DocSet> exclude_;
};

// Documents whose terms appear in order at their offsets, with at most `slop` extra moves.
// Each slot holds the postings of one phrase term (several when a prefix was expanded).
class PhraseDocSet final : public DocSet {
 public:
  struct Slot {
    std::uint32_t offset = 0;
    std::vector<std::unique_ptr<PostingsIterator>> terms;
  };
  PhraseDocSet(std::vector<Slot> slots, std::uint32_t slop);
  DocId doc() const override { return doc_; }
  DocId advance() override;
  DocId seek(DocId target) override;
  std::uint64_t cost() const override;

 private:
  DocId slot_doc(std::size_t i) const;
  DocId slot_seek(std::size_t i, DocId target);
  DocId next_candidate(DocId from);
  bool positions_match();
  std::vector<Slot> slots_;
  std::uint32_t slop_;
  DocId doc_ = kTerminated;
  std::vector<std::vector<std::uint32_t>> pos_;
  std::vector<std::uint32_t> scratch_;
  std::vector<std::size_t> cursor_;  // per slot, into pos_
  std::vector<PostingsIterator*> by_cost_;  // the term of each slot, rarest first, when every slot has one
};

// Documents whose first column value lies in [lo, hi]; blocks outside the range are skipped.
class ColumnRangeDocSet final : public DocSet {
 public:
  ColumnRangeDocSet(std::shared_ptr<const internal::ColumnData> column, std::uint64_t lo, std::uint64_t hi);
  DocId doc() const override { return doc_; }
  DocId advance() override { return doc_ = next_from(doc_ + 1); }
  DocId seek(DocId target) override { return doc_ >= target ? doc_ : doc_ = next_from(target); }
  std::uint64_t cost() const override { return column_->num_docs; }
  // Blocks whose bounds lie inside the range are written, or counted, without reading their
  // values.
  std::size_t fill(DocId* buf, std::size_t n, DocId end) override;
  std::uint64_t count_rest() override;

 private:
  // How the values of column block b lie against the range (by the block's bounds).
  enum class Cover { None, Some, All };
  Cover cover(std::uint32_t b) const;
  bool in_range(std::uint64_t v) const { return v >= lo_ && v <= hi_; }
  DocId next_from(DocId d) const;
  std::shared_ptr<const internal::ColumnData> column_;
  std::uint64_t lo_, hi_;
  DocId doc_ = kTerminated;
};

// Documents with a non-zero field norm: the field produced at least one term.
class NormsDocSet final : public DocSet {
 public:
  NormsDocSet(const std::uint8_t* norms, DocId max_doc) : norms_(norms), max_doc_(max_doc) { doc_ = next_from(0); }
  DocId doc() const override { return doc_; }
  DocId advance() override { return doc_ = next_from(doc_ + 1); }
  DocId seek(DocId target) override { return doc_ >= target ? doc_ : doc_ = next_from(target); }
  std::uint64_t cost() const override { return max_doc_; }

 private:
  DocId next_from(DocId d) const;
  const std::uint8_t* norms_;
  DocId max_doc_;
  DocId doc_ = kTerminated;
};

}  // namespace scrivel

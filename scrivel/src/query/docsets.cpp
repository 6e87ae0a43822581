// DocSet implementations.
#include "query/docsets.h"

#include <algorithm>
#include <bit>

namespace scrivel {

// Writes consecutive ids without a virtual call per document. Both `end` and end_ bound the run,
// so with end_ = 10, doc_ = 7 and `end` = 9 it writes 7 and 8 and stays on 9.
std::size_t AllDocSet::fill(DocId* buf, std::size_t n, DocId end) {
  std::size_t k = 0;
  DocId stop = std::min(end, end_);
  while (k < n && doc_ < stop) buf[k++] = doc_++;
  // Once the last id is out, doc_ has to become kTerminated, since callers compare with that value
  // and not with end_.
  if (doc_ >= end_) doc_ = kTerminated;
  return k;
}

// Drains `set` from its current document on, in batches, and leaves it exhausted.
void BitSetDocSet::insert_all(DocSet& set) {
  DocId buf[256];
  while (std::size_t n = set.fill(buf, 256, kTerminated)) {
    for (std::size_t i = 0; i < n; ++i) insert(buf[i]);
  }
}

// Takes the count and the first document from the words as they stand, so it belongs after the
// last insert.
void BitSetDocSet::start() {
  count_ = 0;
  for (auto w : words_) count_ += static_cast<std::uint64_t>(std::popcount(w));
  doc_ = next_from(0);
}

// Masks off the bits below target in its word, then looks for the next word that is not zero. For
// target 70 that is word 1 without its bits 0 to 5; if bit 9 is the lowest one left, the result is
// 64 + 9 = 73.
DocId BitSetDocSet::next_from(DocId target) const {
  if (target >= max_doc_) return kTerminated;
  std::size_t w = target / 64;
  std::uint64_t word = words_[w] & (~std::uint64_t{0} << (target % 64));
  while (word == 0) {
    if (++w >= words_.size()) return kTerminated;
    word = words_[w];
  }
  return static_cast<DocId>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
}

IntersectionDocSet::IntersectionDocSet(std::vector<std::unique_ptr<DocSet>> children) : children_(std::move(children)) {
  // The cheapest child goes first because it proposes the candidates: the fewer it has, the fewer
  // seeks the others do. There must be at least one child.
  std::sort(children_.begin(), children_.end(), [](const auto& a, const auto& b) { return a->cost() < b->cost(); });
  doc_ = align(children_[0]->doc());
}

// Raises the candidate until every child stands on it. A child that overshoots supplies the next
// candidate and the round restarts. With children {3, 9} and {5, 9}, candidate 3 becomes 5 through
// the second child, then 9 through the first, and both agree on 9.
DocId IntersectionDocSet::align(DocId candidate) {
  while (candidate != kTerminated) {
    bool all = true;
    for (std::size_t i = 0; i < children_.size(); ++i) {
      DocId d = children_[i]->seek(candidate);
      if (d != candidate) {
        candidate = d;
        all = false;
        break;
      }
    }
    if (all) return candidate;
  }
  return kTerminated;
}

DocId IntersectionDocSet::advance() {
  if (doc_ == kTerminated) return doc_;
  return doc_ = align(children_[0]->advance());
}

DocId IntersectionDocSet::seek(DocId target) {
  if (doc_ >= target) return doc_;
  return doc_ = align(children_[0]->seek(target));
}

UnionDocSet::UnionDocSet(std::vector<std::unique_ptr<DocSet>> children) : children_(std::move(children)) {
  doc_ = min_doc();
}

DocId UnionDocSet::min_doc() const {
  DocId m = kTerminated;
  for (const auto& c : children_) m = std::min(m, c->doc());
  return m;
}

DocId UnionDocSet::advance() {
  if (doc_ == kTerminated) return doc_;
  // Every child on the current document moves, so a document held by several children is returned
  // once.
  for (auto& c : children_) {
    if (c->doc() == doc_) c->advance();
  }
  return doc_ = min_doc();
}

DocId UnionDocSet::seek(DocId target) {
  if (doc_ >= target) return doc_;
  for (auto& c : children_) {
    if (c->doc() < target) c->seek(target);
  }
  return doc_ = min_doc();
}

// Documents shared by children are counted repeatedly, which still gives an upper bound.
std::uint64_t UnionDocSet::cost() const {
  std::uint64_t total = 0;
  for (const auto& c : children_) total += c->cost();
  return total;
}

ExclusionDocSet::ExclusionDocSet(std::unique_ptr<DocSet> include, std::unique_ptr<DocSet> exclude)
    : include_(std::move(include)), exclude_(std::move(exclude)) {
  // The result can be dropped: the call matters for leaving include_ on the first document that is
  // kept.
  skip_excluded(include_->doc());
}

DocId ExclusionDocSet::skip_excluded(DocId d) {
  while (d != kTerminated) {
    // exclude_ moves only when it is behind d. Once it is exhausted it reports kTerminated, which
    // differs from d, so the rest of include_ passes.
    DocId e = exclude_->doc() < d ? exclude_->seek(d) : exclude_->doc();
    if (e != d) return d;
    d = include_->advance();
  }
  return d;
}

PhraseDocSet::PhraseDocSet(std::vector<Slot> slots, std::uint32_t slop) : slots_(std::move(slots)), slop_(slop) {
  pos_.resize(slots_.size());
  // by_cost_ is filled only if each slot has exactly one term; a single slot with alternatives
  // empties it, and next_candidate then takes the general path. Its pointers borrow from slots_,
  // which keeps the ownership and the phrase order.
  for (auto& s : slots_) {
    if (s.terms.size() != 1) {
      by_cost_.clear();
      break;
    }
    by_cost_.push_back(s.terms[0].get());
  }
  std::stable_sort(by_cost_.begin(), by_cost_.end(), [](auto* a, auto* b) { return a->cost() < b->cost(); });
  doc_ = next_candidate(0);
}

// A match needs every slot, so the cheapest slot bounds the result; within a slot any alternative
// will do, so their costs add up.
std::uint64_t PhraseDocSet::cost() const {
  std::uint64_t best = ~std::uint64_t{0};
  for (const auto& s : slots_) {
    std::uint64_t c = 0;
    for (const auto& t : s.terms) c += t->cost();
    best = std::min(best, c);
  }
  return best;
}

DocId PhraseDocSet::slot_doc(std::size_t i) const {
  DocId m = kTerminated;
  for (const auto& t : slots_[i].terms) m = std::min(m, t->doc());
  return m;
}

// Moves only the alternatives that are behind target and returns the smallest document among them
// all, so the slot acts as a union of its terms.
DocId PhraseDocSet::slot_seek(std::size_t i, DocId target) {
  DocId m = kTerminated;
  for (auto& t : slots_[i].terms) m = std::min(m, t->doc() < target ? t->seek(target) : t->doc());
  return m;
}

// The first document >= from that holds every slot and whose positions match.
DocId PhraseDocSet::next_candidate(DocId from) {
  if (by_cost_.size() > 1) {
    // One term per slot: the two rarest meet block against block, the others are sought at
    // each meeting.
    PostingsIterator& a = *by_cost_[0];
    PostingsIterator& b = *by_cost_[1];
    a.seek(from);
    for (;;) {
      const DocId candidate = a.seek_common(b);
      if (candidate == kTerminated) return kTerminated;
      DocId next = candidate;
      for (std::size_t i = 2; i < by_cost_.size() && next == candidate; ++i) next = by_cost_[i]->seek(candidate);
      if (next == kTerminated) return kTerminated;
      // Another term skipped past the meeting point, so nothing before `next` can match; `a` jumps
      // there and the next seek_common brings `b` along.
      if (next != candidate) {
        a.seek(next);
        continue;
      }
      doc_ = candidate;
      if (positions_match()) return candidate;
      a.advance();
    }
  }
  DocId candidate = slot_seek(0, from);
  while (candidate != kTerminated) {
    bool all = true;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      DocId d = slot_seek(i, candidate);
      if (d != candidate) {
        candidate = d;
        all = false;
        break;
      }
    }
    if (!all) continue;
    // positions_match reads doc_ to tell which alternatives of a slot occur in this document, so
    // it must be set before the call.
    doc_ = candidate;
    if (positions_match()) return candidate;
    candidate = candidate + 1;
    if (candidate == kTerminated) break;
  }
  return kTerminated;
}

bool PhraseDocSet::positions_match() {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    auto& out = pos_[i];
    if (slots_[i].terms.size() == 1) {
      slots_[i].terms[0]->positions(out);
      continue;
    }
    out.clear();
    for (auto& t : slots_[i].terms) {
      if (t->doc() != doc_) continue;
      t->positions(scratch_);
      out.insert(out.end(), scratch_.begin(), scratch_.end());
    }
    // The forward-only cursors below need ascending positions, and alternatives may share a
    // position.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  // Earliest chain from each start: the smallest end position for that start. Later starts
  // need later positions, so each slot's cursor only moves forward.
  std::uint64_t span = std::uint64_t{slots_.back().offset} - slots_.front().offset;
  cursor_.assign(slots_.size(), 0);
  for (std::uint32_t p0 : pos_[0]) {
    std::uint64_t cur = p0;
    for (std::size_t i = 1; i < slots_.size(); ++i) {
      std::uint64_t need = cur + (slots_[i].offset - slots_[i - 1].offset);
      const auto& p = pos_[i];
      std::size_t& c = cursor_[i];
      while (c < p.size() && p[c] < need) ++c;
      // No position is left for this slot, and later starts would need one at least as late, so
      // they fail too.
      if (c == p.size()) return false;
      cur = p[c];
    }
    // Slop is the extra distance allowed over the whole phrase. With offsets 0 and 1, positions
    // {2, 10} and {5, 11} and slop 0, start 2 reaches 5, a distance of 3 against 1, and fails;
    // start 10 reaches 11 and matches. With slop 2 start 2 would already do.
    if (cur - p0 <= span + slop_) return true;
  }
  return false;
}

DocId PhraseDocSet::advance() {
  if (doc_ == kTerminated) return doc_;
  return doc_ = next_candidate(doc_ + 1);
}

DocId PhraseDocSet::seek(DocId target) {
  if (doc_ >= target) return doc_;
  return doc_ = next_candidate(target);
}

ColumnRangeDocSet::ColumnRangeDocSet(std::shared_ptr<const internal::ColumnData> column, std::uint64_t lo,
                                     std::uint64_t hi)
    : column_(std::move(column)), lo_(lo), hi_(hi) {
  doc_ = next_from(0);
}

// Compares the block's value range with [lo_, hi_]. For 10 to 20, a block of 12 to 18 is All, 18
// to 30 is Some and 21 to 30 is None. All says nothing about documents without a value, so callers
// rely on it only for dense columns.
ColumnRangeDocSet::Cover ColumnRangeDocSet::cover(std::uint32_t b) const {
  const auto& c = *column_;
  if (c.block_max(b) < lo_ || c.block_min(b) > hi_) return Cover::None;
  if (c.block_min(b) >= lo_ && c.block_max(b) <= hi_) return Cover::All;
  return Cover::Some;
}

DocId ColumnRangeDocSet::next_from(DocId target) const {
  const auto& c = *column_;
  DocId d = target;
  while (d < c.num_docs) {
    std::uint32_t b = d / kColumnBlock;
    // Tested only at a block's first document, which saves a check per document; a target inside a
    // block is scanned from there.
    if (d % kColumnBlock == 0 && cover(b) == Cover::None) {
      d = (b + 1) * kColumnBlock;
      continue;
    }
    // A missing value reads as zero, which may lie in the range, so a column that is not dense
    // needs the second test.
    if (in_range(c.first_or_zero(d)) && (c.dense || c.first(d).has_value())) return d;
    ++d;
  }
  return kTerminated;
}

std::size_t ColumnRangeDocSet::fill(DocId* buf, std::size_t n, DocId end) {
  const auto& c = *column_;
  if (!c.dense) return DocSet::fill(buf, n, end);  // documents without a value never match
  std::size_t k = 0;
  DocId d = doc_;
  while (k < n && d < end && d < c.num_docs) {
    std::uint32_t b = d / kColumnBlock;
    DocId stop = std::min({(b + 1) * kColumnBlock, c.num_docs, end});
    if (cover(b) == Cover::All) {
      for (; k < n && d < stop; ++d) buf[k++] = d;
    } else {
      for (; k < n && d < stop; ++d) {
        if (in_range(c.first_or_zero(d))) buf[k++] = d;
      }
    }
  }
  // The loop may stop on a document that does not match, but the set must rest on a match or on
  // kTerminated.
  doc_ = d >= c.num_docs ? kTerminated : next_from(d);
  return k;
}

std::uint64_t ColumnRangeDocSet::count_rest() {
  const auto& c = *column_;
  if (!c.dense) return DocSet::count_rest();
  std::uint64_t n = 0;
  for (DocId d = doc_; d < c.num_docs;) {
    std::uint32_t b = d / kColumnBlock;
    DocId stop = std::min((b + 1) * kColumnBlock, c.num_docs);
    switch (cover(b)) {
      case Cover::None: break;
      // Counts the block without reading its values; the first block counts only from doc_ on.
      case Cover::All: n += stop - d; break;
      case Cover::Some:
        for (DocId x = d; x < stop; ++x) n += in_range(c.first_or_zero(x));
        break;
    }
    d = stop;
  }
  doc_ = kTerminated;
  return n;
}

// Documents with a norm of 0 are passed over, one by one.
DocId NormsDocSet::next_from(DocId target) const {
  for (DocId d = target; d < max_doc_; ++d) {
    if (norms_[d] != 0) return d;
  }
  return kTerminated;
}

}  // namespace scrivel

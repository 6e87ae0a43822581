// Postings encoding and the skip-capable iterator.
#include "index/postings.h"

#include <algorithm>
#include <cstring>

#include "common/coding.h"

namespace scrivel {

// Layout of one term: [skip table when more than one block: per block u32 last doc, u32 end of
// the block relative to the first block, u32 start of its positions relative to the term's,
// u32 impact (see block_impact)]
// then the blocks: doc deltas (varint; the first relative to the previous block's last doc),
// then the block's frequencies (varint) when recorded.
// Positions: per document, its frequency's worth of varint deltas (the first absolute).

std::uint32_t block_impact(const std::uint32_t* docs, const std::uint32_t* freqs, const std::uint8_t* norms,
                           std::size_t n) {
  std::uint32_t max_freq = 1;
  std::uint32_t min_norm = norms == nullptr ? 0 : 255;
  for (std::size_t i = 0; i < n; ++i) {
    if (freqs != nullptr) max_freq = std::max(max_freq, freqs[i]);
    if (norms != nullptr) min_norm = std::min<std::uint32_t>(min_norm, norms[docs[i]]);
  }
  return std::min<std::uint32_t>(max_freq, 0xffffff) << 8 | min_norm;
}

void TermPostingsEncoder::begin(const std::uint8_t* norms, bool has_freqs) {
  norms_ = norms;
  has_freqs_ = has_freqs;
  count_ = in_block_ = prev_ = block_pos_ = 0;
  pos_bytes_ = 0;
  skip_.clear();
  blocks_.clear();
}

void TermPostingsEncoder::add(std::uint32_t doc, std::uint32_t freq, std::size_t position_bytes) {
  if (in_block_ == 0) block_pos_ = static_cast<std::uint32_t>(pos_bytes_);
  docs_[in_block_] = doc;
  freqs_[in_block_] = freq;
  ++in_block_;
  ++count_;
  pos_bytes_ += position_bytes;
  if (in_block_ == kPostingsBlock) encode_block();
}

void TermPostingsEncoder::encode_block() {
  for (std::uint32_t i = 0; i < in_block_; ++i) {
    put_varint(blocks_, docs_[i] - prev_);
    prev_ = docs_[i];
  }
  if (has_freqs_) {
    for (std::uint32_t i = 0; i < in_block_; ++i) put_varint(blocks_, freqs_[i]);
  }
  // The skip entry, kept whether or not the term ends up with more than one block.
  const std::uint32_t end = static_cast<std::uint32_t>(blocks_.size());
  const std::uint32_t impact = block_impact(docs_, has_freqs_ ? freqs_ : nullptr, norms_, in_block_);
  for (std::uint32_t v : {prev_, end, block_pos_, impact}) put_fixed<std::uint32_t>(skip_, v);
  in_block_ = 0;
}

std::uint32_t TermPostingsEncoder::finish(std::string& postings) {
  if (in_block_ > 0) encode_block();
  if (count_ > kPostingsBlock) postings.append(skip_);
  postings.append(blocks_);
  return count_;
}

PostingsIterator::PostingsIterator(const std::uint8_t* postings_base, const std::uint8_t* positions_base,
                                   TermInfo info, bool has_freqs, bool has_positions)
    : info_(info), has_freqs_(has_freqs), has_positions_(has_positions) {
  num_blocks_ = (info.doc_freq + kPostingsBlock - 1) / kPostingsBlock;
  const std::uint8_t* start = postings_base + info.postings_offset;
  skip_ = num_blocks_ > 1 ? start : nullptr;
  data_ = num_blocks_ > 1 ? start + num_blocks_ * kSkipEntry : start;
  positions_ = has_positions ? positions_base + info.positions_offset : nullptr;
  if (num_blocks_ == 0) {
    doc_ = kTerminated;
    return;
  }
  load_block(0);
}

std::uint32_t PostingsIterator::skip_last_doc(std::uint32_t block) const {
  return get_fixed<std::uint32_t>(skip_ + block * kSkipEntry);
}

void PostingsIterator::load_block(std::uint32_t block) {
  block_ = block;
  std::uint32_t start = block == 0 ? 0 : get_fixed<std::uint32_t>(skip_ + (block - 1) * kSkipEntry + 4);
  DocId prev = block == 0 ? 0 : skip_last_doc(block - 1);
  const std::uint8_t* p = data_ + start;
  std::uint32_t remaining = info_.doc_freq - block * kPostingsBlock;
  block_len_ = remaining < kPostingsBlock ? remaining : kPostingsBlock;
  for (std::uint32_t i = 0; i < block_len_; ++i) {
    prev += static_cast<DocId>(get_varint(p));
    docs_[i] = prev;
  }
  if (has_freqs_) {
    for (std::uint32_t i = 0; i < block_len_; ++i) freqs_[i] = static_cast<std::uint32_t>(get_varint(p));
  }
  if (has_positions_) {
    std::uint32_t rel = block == 0 ? 0 : get_fixed<std::uint32_t>(skip_ + block * kSkipEntry + 8);
    pos_ptr_ = positions_ + rel;
    pos_idx_ = 0;
  }
  idx_ = 0;
  doc_ = docs_[0];
}

DocId PostingsIterator::advance() {
  if (doc_ == kTerminated) return doc_;
  if (++idx_ < block_len_) return doc_ = docs_[idx_];
  if (block_ + 1 >= num_blocks_) return doc_ = kTerminated;
  load_block(block_ + 1);
  return doc_;
}

DocId PostingsIterator::seek(DocId target) {
  if (doc_ >= target) return doc_;
  if (docs_[block_len_ - 1] < target) {
    // Find the first later block whose last document reaches the target.
    std::uint32_t lo = block_ + 1, hi = num_blocks_;
    while (lo < hi) {
      std::uint32_t mid = (lo + hi) / 2;
      if (skip_last_doc(mid) < target) lo = mid + 1; else hi = mid;
    }
    if (lo >= num_blocks_) return doc_ = kTerminated;
    load_block(lo);
  }
  while (docs_[idx_] < target) ++idx_;
  return doc_ = docs_[idx_];
}

DocId PostingsIterator::seek_common(PostingsIterator& other) {
  PostingsIterator& a = *this;
  PostingsIterator& b = other;
  for (;;) {
    if (a.doc_ == kTerminated || b.doc_ == kTerminated) return kTerminated;
    // Bring both loaded blocks to overlap, through the skip tables.
    if (a.docs_[a.block_len_ - 1] < b.doc_) {
      a.seek(b.doc_);
      continue;
    }
    if (b.docs_[b.block_len_ - 1] < a.doc_) {
      b.seek(a.doc_);
      continue;
    }
    // A merge of the two blocks without a branch on which side moves.
    std::uint32_t i = a.idx_, j = b.idx_;
    const std::uint32_t n = a.block_len_, m = b.block_len_;
    while (i < n && j < m) {
      const DocId u = a.docs_[i], v = b.docs_[j];
      if (u == v) break;
      i += u < v;
      j += v < u;
    }
    // Unless they met, exactly one block is used up: it stays on its last document, which lies
    // below the other's current one, and seeks that.
    a.idx_ = std::min(i, n - 1);
    a.doc_ = a.docs_[a.idx_];
    b.idx_ = std::min(j, m - 1);
    b.doc_ = b.docs_[b.idx_];
    if (i == n) {
      a.seek(b.doc_);
    } else if (j == m) {
      b.seek(a.doc_);
    } else {
      return a.doc_;
    }
  }
}

std::size_t PostingsIterator::fill(DocId* buf, std::size_t n, DocId end) {
  std::size_t k = 0;
  while (k < n && doc_ < end) {
    buf[k++] = doc_;
    advance();
  }
  return k;
}

std::uint32_t PostingsIterator::impact_of_block(std::uint32_t block) const {
  return get_fixed<std::uint32_t>(skip_ + block * kSkipEntry + 12);
}

std::uint32_t PostingsIterator::loaded_block_impact(const std::uint8_t* norms) const {
  return block_impact(docs_, has_freqs_ ? freqs_ : nullptr, norms, block_len_);
}

std::uint32_t PostingsIterator::find_block(DocId target, std::uint32_t from) const {
  if (skip_ == nullptr) return target <= docs_[block_len_ - 1] ? 0 : 1;
  std::uint32_t lo = from, hi = num_blocks_;
  while (lo < hi) {
    std::uint32_t mid = (lo + hi) / 2;
    if (skip_last_doc(mid) < target) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// Skips the positions of the block's documents before the current one.
const std::uint8_t* PostingsIterator::current_positions() {
  // Skipping needs no values: a varint ends at each byte below 0x80.
  std::uint64_t skip = 0;
  for (; pos_idx_ < idx_; ++pos_idx_) skip += freqs_[pos_idx_];
  const std::uint8_t* q = pos_ptr_;
  while (skip > 0) skip -= *q++ < 0x80;
  pos_ptr_ = q;
  return q;
}

void PostingsIterator::positions(std::vector<std::uint32_t>& out) {
  const std::uint8_t* p = current_positions();
  const std::uint32_t n = freqs_[idx_];
  out.resize(n);
  std::uint32_t pos = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    pos += static_cast<std::uint32_t>(get_varint(p));
    out[k] = pos;
  }
}

std::string_view PostingsIterator::encoded_positions() {
  const std::uint8_t* start = current_positions();
  const std::uint8_t* q = start;
  for (std::uint32_t left = freqs_[idx_]; left > 0;) left -= *q++ < 0x80;
  return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(q - start)};
}

}  // namespace scrivel

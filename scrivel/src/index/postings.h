// Postings: per term, document ids in blocks of 128 with a skip table, frequencies and positions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query/docset.h"

namespace scrivel {

inline constexpr std::uint32_t kPostingsBlock = 128;
// Bytes per block in a term's skip table.
inline constexpr std::uint32_t kSkipEntry = 16;

// Where a term's postings live, as kept in the term dictionary.
struct TermInfo {
  std::uint32_t doc_freq = 0;
  std::uint64_t postings_offset = 0;
  std::uint64_t positions_offset = 0;
};

// What bounds the relevance of a block's documents: its highest frequency (capped at 2^24-1)
// in the high 24 bits, its lowest field norm in the low 8 (0 when the field keeps no norms).
// `freqs` null counts as 1 each; `norms` is indexed by document id.
std::uint32_t block_impact(const std::uint32_t* docs, const std::uint32_t* freqs, const std::uint8_t* norms,
                           std::size_t n);
inline std::uint32_t impact_max_freq(std::uint32_t impact) { return impact >> 8; }
inline std::uint32_t impact_min_norm(std::uint32_t impact) { return impact & 0xff; }

// Positions already in their stored form: every document's run of varint deltas back to back
// in `bytes`, the end of document i's run at ends[i]. Merges copy them without decoding.
struct EncodedPositions {
  std::string_view bytes;
  const std::uint32_t* ends;
};

// Encodes one term's postings a document at a time, so that a merge holds a term's encoded
// blocks rather than its documents as integers: its memory follows the largest term's stored
// size. The caller writes each document's positions to the term's positions stream itself.
class TermPostingsEncoder {
 public:
  // `norms` (the field's, per document of the segment) is null when the field keeps none.
  void begin(const std::uint8_t* norms, bool has_freqs);
  // Adds a document above the previous one; `position_bytes` is the size of its positions in
  // their stored form (0 when none are recorded), written to the positions stream in this order.
  void add(std::uint32_t doc, std::uint32_t freq, std::size_t position_bytes);
  // Appends the term's postings to `postings`; returns its document count.
  std::uint32_t finish(std::string& postings);

 private:
  void encode_block();

  const std::uint8_t* norms_ = nullptr;
  bool has_freqs_ = true;
  std::uint32_t count_ = 0;        // documents added
  std::uint32_t in_block_ = 0;     // documents of the open block
  std::uint32_t prev_ = 0;         // last document of the previous block
  std::uint64_t pos_bytes_ = 0;    // positions bytes of the term so far
  std::uint32_t block_pos_ = 0;    // positions bytes before the open block
  std::string skip_, blocks_;
  std::uint32_t docs_[kPostingsBlock];
  std::uint32_t freqs_[kPostingsBlock];
};

class PostingsIterator final : public DocSet {
 public:
  PostingsIterator(const std::uint8_t* postings_base, const std::uint8_t* positions_base, TermInfo info,
                   bool has_freqs, bool has_positions);

  DocId doc() const override { return doc_; }
  DocId advance() override;
  DocId seek(DocId target) override;
  std::uint64_t cost() const override { return info_.doc_freq; }
  std::size_t fill(DocId* buf, std::size_t n, DocId end) override;

  std::uint32_t doc_freq() const { return info_.doc_freq; }
  // Frequency of the current document (1 when not recorded).
  std::uint32_t freq() const { return has_freqs_ ? freqs_[idx_] : 1; }
  // Calls f(doc, freq) for every document below `end` from the current one on, and leaves the
  // iterator on the first document at or after `end`: a forward walk without a call per document.
  template <class F>
  void visit_below(DocId end, F&& f) {
    while (doc_ < end) {
      std::uint32_t i = idx_;
      for (; i < block_len_ && docs_[i] < end; ++i) f(docs_[i], has_freqs_ ? freqs_[i] : 1u);
      if (i < block_len_) {
        idx_ = i;
        doc_ = docs_[i];
        return;
      }
      if (block_ + 1 >= num_blocks_) {
        idx_ = block_len_;
        doc_ = kTerminated;
        return;
      }
      load_block(block_ + 1);
    }
  }
  // Moves this iterator and `other` forward to their first common document; kTerminated when
  // they have none left. The loaded blocks are compared as arrays, without a seek per document.
  DocId seek_common(PostingsIterator& other);
  // Positions of the current document, ascending. Requires: positions recorded.
  void positions(std::vector<std::uint32_t>& out);
  // The same in their stored form; valid while the mapping lives.
  std::string_view encoded_positions();

  // Block access for relevance bounds. Blocks hold kPostingsBlock documents each, the last
  // one fewer.
  std::uint32_t num_blocks() const { return num_blocks_; }
  std::uint32_t block() const { return block_; }
  // The last document of block b. Requires: b < num_blocks().
  DocId block_last_doc(std::uint32_t b) const { return skip_ == nullptr ? docs_[block_len_ - 1] : skip_last_doc(b); }
  // The first block at or after `from` whose last document is >= target; num_blocks() when none.
  std::uint32_t find_block(DocId target, std::uint32_t from) const;
  // The stored impact of block b. Requires: more than one block.
  std::uint32_t impact_of_block(std::uint32_t block) const;
  // The impact of the loaded block, from `norms` (null: none). Only for single-block terms,
  // which store no skip table.
  std::uint32_t loaded_block_impact(const std::uint8_t* norms) const;

 private:
  void load_block(std::uint32_t block);
  const std::uint8_t* current_positions();
  std::uint32_t skip_last_doc(std::uint32_t block) const;

  const std::uint8_t* data_;       // first block
  const std::uint8_t* skip_;       // skip table, or null with one block
  const std::uint8_t* positions_;  // the term's positions
  TermInfo info_;
  bool has_freqs_;
  bool has_positions_;
  std::uint32_t num_blocks_;
  std::uint32_t block_ = 0;
  std::uint32_t block_len_ = 0;
  std::uint32_t idx_ = 0;
  DocId doc_ = kTerminated;
  // Positions of the current block: where they start and how many documents were skipped.
  const std::uint8_t* pos_ptr_ = nullptr;
  std::uint32_t pos_idx_ = 0;
  DocId docs_[kPostingsBlock];
  std::uint32_t freqs_[kPostingsBlock];
};

}  // namespace scrivel

// Postings: per term, document ids in blocks of 128 with a skip table, frequencies and positions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query/docset.h"

namespace scrivel {

inline constexpr std::uint32_t kPostingsBlock = 128;

// Where a term's postings live, as kept in the term dictionary.
struct TermInfo {
  std::uint32_t doc_freq = 0;
  std::uint64_t postings_offset = 0;
  std::uint64_t positions_offset = 0;
};

// Encodes one term's postings. `freqs` is null when frequencies are not recorded; `positions`
// (flat, freqs[i] entries per document) is null when positions are not recorded.
void encode_postings(std::string& postings, std::string& positions, const std::uint32_t* docs,
                     const std::uint32_t* freqs, const std::uint32_t* positions_flat, std::size_t n);

// Positions already in their stored form: every document's run of varint deltas back to back
// in `bytes`, the end of document i's run at ends[i]. Merges copy them without decoding.
struct EncodedPositions {
  std::string_view bytes;
  const std::uint32_t* ends;
};
void encode_postings(std::string& postings, std::string& positions, const std::uint32_t* docs,
                     const std::uint32_t* freqs, const EncodedPositions& encoded, std::size_t n);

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
  // Positions of the current document, ascending. Requires: positions recorded.
  void positions(std::vector<std::uint32_t>& out);
  // The same, appended to `out` in their stored form.
  void append_encoded_positions(std::string& out);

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

// SegmentBuilder: the in-memory segment an indexing thread fills until its memory share is used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index/docstore.h"
#include "index/segment.h"
#include "scrivel/document.h"
#include "scrivel/index.h"

namespace scrivel {

// Interns the terms of one field; a term's id is its insertion rank.
class TermTable {
 public:
  static std::uint64_t hash(std::string_view key);
  std::uint32_t intern(std::string_view key) { return intern(key, hash(key)); }
  // `h` must be hash(key).
  std::uint32_t intern(std::string_view key, std::uint64_t h);
  void prefetch(std::uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }
  std::string_view key(std::uint32_t id) const { return {arena_.data() + keys_[id].first, keys_[id].second}; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(keys_.size()); }
  std::size_t memory_usage() const { return arena_.capacity() + keys_.capacity() * 8 + slots_.capacity() * 8; }

 private:
  void grow();
  std::string arena_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keys_;  // offset, length in arena_
  // Per slot: the hash's upper half above the term id + 1 (0 when empty), so a probe compares
  // keys only when the tags agree.
  std::vector<std::uint64_t> slots_;
};

class SegmentBuilder {
 public:
  SegmentBuilder(std::filesystem::path dir, Schema schema, const IndexSettings& settings, StoreCompressor compressor,
                 BlockCompressor* block_compressor);
  ~SegmentBuilder();

  Status add_document(const Document& doc);
  std::uint32_t num_docs() const { return num_docs_; }
  std::size_t memory_usage() const;
  const std::string& id() const { return id_; }
  // Writes the segment's files (nothing when it holds no document).
  Result<SegmentMeta> finish();
  // Deletes whatever was written.
  void abandon();

 private:
  // Postings are recorded token by token. Per document: varint doc delta, then with positions
  // each position as a varint delta + 1 and a 0 closing the document; with frequencies only,
  // the frequency once the document is closed. A term's last document is closed by the next
  // one or by finish().
  struct TermPostings {
    std::uint32_t last_doc_plus1 = 0;
    std::uint32_t doc_freq = 0;
    std::uint32_t last_position = 0;
    std::uint32_t freq = 0;  // in the term's open document
    std::string bytes;
  };
  struct FieldState {
    TermTable terms;
    std::vector<TermPostings> postings;
    std::vector<std::uint8_t> norms;
    std::vector<std::uint64_t> column_values;
    std::vector<std::uint32_t> column_starts;
    std::uint32_t next_position = 0;
    std::uint32_t doc_token_count = 0;
    std::uint32_t touched_doc = 0;  // num_docs_ + 1 once the current document has a value here
    const Analyzer* analyzer = nullptr;  // text fields that are indexed
  };
  // A text value's terms are hashed, interned and recorded in passes over a batch, so that
  // the table and postings lookups of successive terms overlap their cache misses.
  static constexpr std::size_t kTermChunk = 256;
  void index_value(Field field, FieldState& fs, const Value& value);
  void record_batch(FieldState& fs, std::uint32_t base, bool freqs, bool positions);
  void record(FieldState& fs, std::uint32_t term, std::uint32_t position, bool freqs, bool positions);
  static void close_doc(TermPostings& tp, bool freqs, bool positions);

  std::filesystem::path dir_;
  Schema schema_;
  IndexSettings settings_;
  StoreCompressor compressor_;
  BlockCompressor* block_compressor_;
  std::string id_;
  std::vector<FieldState> fields_;
  std::unique_ptr<StoreWriter> store_;
  std::uint32_t num_docs_ = 0;
  std::size_t postings_bytes_ = 0;
  std::string stored_buf_;
  std::vector<std::uint32_t> touched_;
  TermBatch batch_;
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint32_t> term_ids_;
};

}  // namespace scrivel

// Segments: their metadata, their files and the open, read-only form searchers use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "directory/file_io.h"
#include "index/column.h"
#include "index/docstore.h"
#include "index/postings.h"
#include "index/term_dict.h"
#include "scrivel/schema.h"

namespace scrivel {

struct SegmentMeta {
  std::string id;  // 32 lower-case hex digits
  std::uint32_t max_doc = 0;
};

// The four files of a segment: term dictionaries, norms, columns and footer (.idx); postings
// (.pst); positions (.pos); stored documents (.str).
inline constexpr const char* kSegmentExtensions[] = {".idx", ".pst", ".pos", ".str"};
std::filesystem::path segment_file(const std::filesystem::path& dir, const std::string& id, const char* ext);
std::string new_segment_id();

namespace internal {

struct FieldData {
  TermDictReader dict;
  const std::uint8_t* norms = nullptr;  // max_doc bytes, or null
  // Over the norms: their sum and the number of documents with a non-zero one.
  std::uint64_t norm_sum = 0;
  std::uint64_t norm_docs = 0;
  std::shared_ptr<const ColumnData> column;
};

struct SegmentData {
  static Result<std::shared_ptr<const SegmentData>> open(const std::filesystem::path& dir, const SegmentMeta& meta,
                                                         const Schema& schema);
  SegmentMeta meta;
  Schema schema;
  std::shared_ptr<const MappedFile> idx, pst, pos, str;
  std::vector<FieldData> fields;
  std::unique_ptr<StoreReader> store;

  // Drops the files' pages from the process (see MappedFile::release).
  void release() const;

  const std::uint8_t* postings_base() const { return pst->data(); }
  const std::uint8_t* positions_base() const { return pos->data(); }
};

}  // namespace internal

// Writes the files of one segment. Terms of a field must come in increasing byte order and
// fields one after the other; a field's norms come before its terms (the postings' block
// impacts are made from them), columns at any time before finish().
class SegmentSerializer {
 public:
  static Result<std::unique_ptr<SegmentSerializer>> create(const std::filesystem::path& dir, std::string id,
                                                           const Schema& schema);
  void begin_field(Field field);
  // A whole term of a field that records no positions; `freqs` are kept only if it records them.
  Status add_term(std::string_view term, const std::uint32_t* docs, const std::uint32_t* freqs, std::size_t n);
  // The same with positions in their stored form. Requires: the field records positions.
  Status add_term(std::string_view term, const std::uint32_t* docs, const std::uint32_t* freqs,
                  const EncodedPositions& positions, std::size_t n);
  // A term a document at a time, in increasing document order (a merge's way):
  // begin_term, add_posting for each document, end_term.
  void begin_term();
  // `encoded_positions`: the document's positions in their stored form, empty when the field
  // records none.
  Status add_posting(std::uint32_t doc, std::uint32_t freq, std::string_view encoded_positions);
  Status end_term(std::string_view term);
  void end_field();
  void set_norms(Field field, const std::uint8_t* norms, std::size_t n);
  // The field's column, walked as write_column does; its bytes go to disk as they come.
  Status set_column(Field field, std::uint32_t num_docs, const ColumnWalk& walk);
  // Writes and syncs .idx, .pst and .pos (the store is written by its own writer).
  // `store_checksum`: the XXH3-64 of the segment's finished .str file.
  Status finish(std::uint32_t max_doc, std::uint64_t store_checksum);

 private:
  SegmentSerializer() = default;
  Status spill(bool force);
  // The norms of the field being written, or null.
  const std::uint8_t* current_norms() const;
  std::filesystem::path dir_;
  std::string id_;
  Schema schema_;
  std::unique_ptr<FileWriter> idx_file_, pst_file_, pos_file_;
  // The files' tails not written yet; a merge's dictionaries, norms and columns are too large to
  // hold whole until finish().
  std::string idx_, pst_, pos_;
  std::uint64_t idx_written_ = 0, pst_written_ = 0, pos_written_ = 0;
  // Per field, its norms while its terms are written (the postings' block impacts need them).
  std::vector<std::vector<std::uint8_t>> norms_;
  std::unique_ptr<TermDictWriter> dict_;
  Field current_;
  TermPostingsEncoder term_;
  TermInfo term_info_;
  struct FieldOffsets {
    std::uint64_t dict = ~std::uint64_t{0};
    std::uint64_t norms = ~std::uint64_t{0};
    std::uint64_t column = ~std::uint64_t{0};
    std::uint64_t column_len = 0;
  };
  std::vector<FieldOffsets> offsets_;
};

// Removes every file of the segment; missing files are fine.
void remove_segment_files(const std::filesystem::path& dir, const std::string& id);

}  // namespace scrivel

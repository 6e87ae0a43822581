// Readers, searchers, segment readers and fast columns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivel/collector.h"
#include "scrivel/document.h"
#include "scrivel/error.h"
#include "scrivel/query.h"
#include "scrivel/schema.h"

namespace scrivel {

namespace internal {
struct SegmentData;
struct ColumnData;
struct SearcherData;
struct ReaderData;
}  // namespace internal

// The u64 values of one fast field in one segment. Cheap to copy; valid while any reader of
// its segment is alive (it keeps the segment mapped).
class U64Column {
 public:
  U64Column() = default;
  std::uint32_t num_docs() const;
  // The document's first value, or nothing.
  std::optional<std::uint64_t> first(DocId doc) const;
  // The first value, or 0 when the document has none (how collectors read columns).
  std::uint64_t first_or_zero(DocId doc) const;
  // Every value of the document, in the order added.
  std::vector<std::uint64_t> values(DocId doc) const;

 private:
  friend struct internal::ColumnData;
  std::shared_ptr<const internal::ColumnData> data_;
};

// A term of a field and the number of documents that hold it.
struct TermFrequency {
  std::string term;
  std::uint64_t doc_freq = 0;
  bool operator==(const TermFrequency&) const = default;
};

// The value of a u64 field's term (8 bytes big-endian); nothing for any other length.
std::optional<std::uint64_t> u64_of_term(std::string_view term);

// One segment of a searcher's snapshot. Cheap to copy.
class SegmentReader {
 public:
  // Documents have ids 0 .. max_doc()-1; every one is live (deletion is per index, not per
  // document).
  std::uint32_t max_doc() const;
  std::uint32_t num_docs() const { return max_doc(); }
  const std::string& segment_id() const;
  const Schema& schema() const;

  // Errors: "Field `NAME` is missing or is not configured as a fast field." for an unknown
  // name; "Field \"NAME\" is not configured as fast field" for a field that is not a fast u64.
  Result<U64Column> fast_u64(std::string_view field_name) const;

  // Walks the terms of `field` in byte order while visit(term, doc_freq) returns true. A u64
  // field's terms are its values as 8 bytes big-endian (see u64_of_term). Reads only the term
  // dictionary. Errors: a field the schema lacks or does not index; a damaged dictionary.
  using TermVisitor = std::function<bool(std::string_view term, std::uint32_t doc_freq)>;
  Status for_each_term(Field field, const TermVisitor& visit) const;

  const internal::SegmentData& data() const { return *data_; }

 private:
  friend struct internal::SearcherData;
  std::shared_ptr<const internal::SegmentData> data_;
};

// A fixed snapshot of the committed segments; later commits do not change it. Searches run on
// the calling thread; a searcher may be used from one thread at a time.
class Searcher {
 public:
  const Schema& schema() const;
  std::uint64_t num_docs() const;
  const std::vector<SegmentReader>& segment_readers() const;
  const SegmentReader& segment_reader(SegmentOrdinal ord) const { return segment_readers()[ord]; }

  // Runs `query` on every segment and feeds `collector`; returns its merged result or the
  // first error.
  template <class F, class S>
  Result<F> search(const Query& query, const Collector<F, S>& collector) const;
  // Fast paths for the built-in collectors: counting never visits documents where the index
  // already knows the answer; top documents by a column can stop early.
  Result<std::uint64_t> search(const Query& query, const Count& count) const;
  Result<std::vector<ScoredDoc>> search(const Query& query, const TopDocs& top) const;
  // Both at once: the counts come first and tell the ranking when one pass over few matches
  // costs less than visiting the best blocks first.
  Result<TopAndCount> search_with_count(const Query& query, const TopDocs& top) const;

  // The stored fields of the document; fields not stored are absent.
  Result<Document> doc(DocAddress address) const;

  // Every term of `field` with the number of live documents holding it, summed over the
  // snapshot's segments, in byte order of the terms. Reads only the term dictionaries, so it
  // costs the number of distinct terms, not of documents. Errors as SegmentReader::for_each_term.
  Result<std::vector<TermFrequency>> term_frequencies(Field field) const;

  // The terms of `field` within `max_distance` edits of `term` (characters inserted, deleted
  // or replaced; at most 2), `term` itself included, with the number of live documents holding
  // each: most frequent first, then in byte order, at most `limit`. With `same_start`, only
  // terms that begin with the same character. The walk follows a Levenshtein automaton
  // through the sorted dictionaries, skipping every run of terms whose start is already too
  // far from `term`; it never reads every term.
  Result<std::vector<TermFrequency>> similar_terms(Field field, std::string_view term, std::uint32_t max_distance,
                                                   bool same_start, std::size_t limit) const;

  // Feeds every live match of `query` in segment `ord` to `sink`, in increasing id order.
  Status for_each_match(const Query& query, SegmentOrdinal ord, DocSink& sink) const;

 private:
  friend struct internal::ReaderData;
  std::shared_ptr<const internal::SearcherData> data_;
};

enum class ReloadPolicy {
  Manual,    // searcher() keeps the state loaded when the reader was made, until reload()
  OnCommit,  // searcher() returns the latest committed state
};

// Hands out searchers. Holds a document-store block cache of 100 blocks shared by its searchers.
class IndexReader {
 public:
  // A snapshot of the committed state (the latest one with ReloadPolicy::OnCommit).
  Searcher searcher() const;
  // Loads the latest committed state now.
  Status reload() const;

 private:
  friend class Index;
  std::shared_ptr<internal::ReaderData> data_;
};

template <class F, class S>
Result<F> Searcher::search(const Query& query, const Collector<F, S>& collector) const {
  std::vector<S> fruits;
  fruits.reserve(segment_readers().size());
  for (SegmentOrdinal ord = 0; ord < segment_readers().size(); ++ord) {
    auto seg = collector.for_segment(ord, segment_readers()[ord]);
    if (!seg.ok()) return std::move(seg).error();
    Status st = for_each_match(query, ord, **seg);
    if (!st.ok()) return st.error();
    fruits.push_back((*seg)->harvest());
  }
  return collector.merge(std::move(fruits));
}

}  // namespace scrivel

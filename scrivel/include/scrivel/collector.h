// Collectors: turn the matching documents of every segment into one result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "scrivel/document.h"
#include "scrivel/error.h"

namespace scrivel {

class SegmentReader;

using Score = std::uint64_t;

// Receives the matching documents of one segment, in increasing id order.
class DocSink {
 public:
  virtual ~DocSink() = default;
  virtual void collect(DocId doc, Score score) = 0;
  // A run of matches, increasing; the score is 0 (collectors of this engine never need scores).
  virtual void collect_block(std::span<const DocId> docs) {
    for (DocId d : docs) collect(d, 0);
  }
};

template <class SegmentFruitT>
class SegmentCollector : public DocSink {
 public:
  using SegmentFruit = SegmentFruitT;
  // Called once, after the last document of the segment.
  virtual SegmentFruit harvest() = 0;
};

// The engine asks for one segment collector per segment, in segment-ordinal order, feeds it,
// harvests it, and hands every segment result, in segment order, to merge().
template <class FruitT, class SegmentFruitT>
class Collector {
 public:
  using Fruit = FruitT;
  using SegmentFruit = SegmentFruitT;
  virtual ~Collector() = default;
  // When false (always, for now) the engine computes no relevance scores and passes 0.
  virtual bool requires_scoring() const { return false; }
  virtual Result<std::unique_ptr<SegmentCollector<SegmentFruit>>> for_segment(
      SegmentOrdinal ord, const SegmentReader& reader) const = 0;
  virtual Result<Fruit> merge(std::vector<SegmentFruit> fruits) const = 0;
};

// The number of live matching documents.
class Count : public Collector<std::uint64_t, std::uint64_t> {
 public:
  Result<std::unique_ptr<SegmentCollector<std::uint64_t>>> for_segment(
      SegmentOrdinal ord, const SegmentReader& reader) const override;
  Result<std::uint64_t> merge(std::vector<std::uint64_t> fruits) const override;
};

struct ScoredDoc {
  Score score = 0;
  DocAddress address;
  double relevance = 0;  // the BM25 score, when ranked by relevance
  bool operator==(const ScoredDoc&) const = default;
};

enum class Order { Desc, Asc };

// A ranked page and the number of all matches.
struct TopAndCount {
  std::vector<ScoredDoc> docs;
  std::uint64_t count = 0;
};

// The documents ranked offset+1 .. offset+limit by a per-document u64 score, highest first,
// equal scores by ascending address. Each segment keeps at most limit+offset candidates.
class TopDocs : public Collector<std::vector<ScoredDoc>, std::vector<ScoredDoc>> {
 public:
  // Scorer of one segment: document id to score.
  using SegmentScorer = std::function<Score(DocId)>;
  // Built once per segment.
  using ScorerFactory = std::function<Result<SegmentScorer>(const SegmentReader&)>;

  // A limit of 0 makes the search fail with "Limit must be strictly greater than 0.".
  static TopDocs with_limit(std::size_t limit);
  TopDocs& and_offset(std::size_t offset) { offset_ = offset; return *this; }

  // Score = the document's first value in the u64 fast column `field` (0 when it has none).
  // Desc ranks the highest value first; Asc ranks the lowest first (the reported score is still
  // the value). The fastest path: per-block maxima let the scan stop early.
  TopDocs& order_by_u64_field(std::string field, Order order = Order::Desc);
  // Any per-document score, highest first.
  TopDocs& custom_score(ScorerFactory factory);
  // BM25 relevance of the query (k1 1.2, b 0.75, per-field norms, BoostQuery factors), highest
  // first, equal scores in index order; each result carries its score in `relevance`. Only
  // Searcher::search and search_with_count run it: the generic collector path fails.
  TopDocs& order_by_relevance();
  bool by_relevance() const { return relevance_; }

  std::size_t limit() const { return limit_; }
  std::size_t offset() const { return offset_; }
  const std::string& order_field() const { return order_field_; }
  Order order() const { return order_; }
  const ScorerFactory& scorer_factory() const { return factory_; }

  Result<std::unique_ptr<SegmentCollector<std::vector<ScoredDoc>>>> for_segment(
      SegmentOrdinal ord, const SegmentReader& reader) const override;
  Result<std::vector<ScoredDoc>> merge(std::vector<std::vector<ScoredDoc>> fruits) const override;

 private:
  explicit TopDocs(std::size_t limit) : limit_(limit) {}
  std::size_t limit_;
  std::size_t offset_ = 0;
  std::string order_field_;
  Order order_ = Order::Desc;
  ScorerFactory factory_;
  bool relevance_ = false;
};

}  // namespace scrivel

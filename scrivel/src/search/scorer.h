// Relevance: BM25 scorers over one segment and the top-k search that skips blocks whose bound
// cannot enter the result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "query/docset.h"
#include "scrivel/error.h"
#include "scrivel/query.h"
#include "scrivel/reader.h"

namespace scrivel {

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;

// Collection statistics shared by the scores of every segment of one search, so a document
// scores the same whatever segment holds it.
//   idf(df)   = ln(1 + (N - df + 0.5) / (df + 0.5)), N = documents of the searcher, df summed
//               over its segments
//   avgdl(f)  = sum of the field's norms / documents with a non-zero norm (1 when none)
//   term      = boost * idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * dl / avgdl)), dl the
//               document's norm in the field (avgdl for fields without norms)
//   phrase    = the same with tf = 1 and idf the sum of its terms' idfs (a prefix term counts
//               the documents of its expansions)
//   boolean   = sum of the must clauses' scores, then of the matching should clauses', in
//               clause order; every other query scores 0
class Bm25Stats {
 public:
  explicit Bm25Stats(const std::vector<SegmentReader>& segments);
  double idf(std::uint64_t doc_freq) const;
  // Cached per term, for the whole search.
  double term_idf(Field field, const std::string& term);
  double prefix_idf(Field field, const std::string& prefix);
  double avg_norm(Field field) const;

 private:
  const std::vector<SegmentReader>& segments_;
  std::uint64_t num_docs_ = 0;
  std::map<std::pair<std::uint32_t, std::string>, double> cache_;
  std::map<std::pair<std::uint32_t, std::string>, double> prefix_cache_;
};

// Documents per window when every match is visited (see Scorer::window).
inline constexpr DocId kWindow = 4096;

// A DocSet that scores its current document and bounds the scores ahead of it.
class Scorer : public DocSet {
 public:
  virtual double score() = 0;
  // Moves the bound cursor to `target` (never backwards) and returns the last document of the
  // region from there on over which the bounds do not change (kTerminated: to the end).
  virtual DocId shallow(DocId target) = 0;
  // An upper bound of score() for the documents from the last shallow() target to `upto`.
  virtual double max_score(DocId upto) = 0;

  // Window by window, for a search that visits every match: a scorer is used either this way or
  // as a DocSet, never both. window() marks the matches in [base, end) as bits of their offset
  // from base (end - base <= kWindow; windows in increasing order) and returns the bits;
  // window_score(i) is then the score of the match at offset i, the same value score() gives.
  // Combinations first combine their children's bits and ask for scores only where they survive.
  virtual const std::uint64_t* window(DocId base, DocId end);
  virtual double window_score(std::uint32_t i);

 protected:
  std::uint64_t bits_[kWindow / 64];

 private:
  std::unique_ptr<double[]> window_scores_;  // the generic window's scores
};

// The scorer of `query` on one segment.
Result<std::unique_ptr<Scorer>> build_scorer(const Query& query, const internal::SegmentData& segment,
                                             Bm25Stats& stats);

struct ScoredMatch {
  double score;
  DocId doc;
};

// Keeps the k best matches by score, ties to the lower document id; worst() is the k-th.
class RelevanceTop {
 public:
  explicit RelevanceTop(std::size_t k) : k_(k) {}
  bool full() const { return heap_.size() >= k_; }
  const ScoredMatch& worst() const { return heap_.front(); }
  void offer(double score, DocId doc);
  std::vector<ScoredMatch> take() { return std::move(heap_); }

 private:
  std::size_t k_;
  std::vector<ScoredMatch> heap_;
};

// Feeds `top` the best matches of `scorer`, skipping the regions whose bound cannot beat the
// k-th score kept so far.
void collect_top(Scorer& scorer, RelevanceTop& top);

// Feeds `top` every match of a fresh `scorer` over documents [0, max_doc), window by window;
// returns how many there are.
std::uint64_t collect_all(Scorer& scorer, DocId max_doc, RelevanceTop& top);

}  // namespace scrivel

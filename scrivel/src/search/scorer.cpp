// BM25 scorers and the block-skipping top-k search.
#include "search/scorer.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "index/postings.h"
#include "index/segment.h"
#include "query/docsets.h"
#include "query/weight.h"

namespace scrivel {

// Bm25Stats.

Bm25Stats::Bm25Stats(const std::vector<SegmentReader>& segments) : segments_(segments) {
  for (const auto& s : segments_) num_docs_ += s.max_doc();
}

// With the +1 inside the logarithm the result stays above zero for df up to N. For N = 10, df = 1
// gives ln(1 + 9.5 / 1.5), about 1.99, and df = 10 gives ln(1 + 0.5 / 10.5), about 0.05.
double Bm25Stats::idf(std::uint64_t doc_freq) const {
  const double n = static_cast<double>(num_docs_);
  // prefix_idf() adds up the counts of several terms, so a document holding two of them counts
  // twice and the sum can pass N. With N = 10 and a sum of 14 the unclamped formula would give
  // ln(1 - 3.5 / 14.5), a negative score.
  const double df = static_cast<double>(std::min(doc_freq, num_docs_));
  return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
}

// Looks the term up in the dictionary of each segment on first use and answers from the cache
// afterwards. The key holds the field id because the same text in two fields has two frequencies.
// The id must be a valid index into every segment's fields.
double Bm25Stats::term_idf(Field field, const std::string& term) {
  auto key = std::make_pair(field.id, term);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  std::uint64_t df = 0;
  for (const auto& s : segments_) {
    if (auto info = s.data().fields[field.id].dict.get(term)) df += info->doc_freq;
  }
  return cache_[key] = idf(df);
}

double Bm25Stats::prefix_idf(Field field, const std::string& prefix) {
  auto key = std::make_pair(field.id, prefix);
  if (auto it = prefix_cache_.find(key); it != prefix_cache_.end()) return it->second;
  std::uint64_t df = 0;
  for (const auto& s : segments_) {
    // The expansion limit applies to each segment separately, so the counter restarts here.
    std::size_t seen = 0;
    // A damaged dictionary fails the search when its doc set is built; here it only stops the sum.
    (void)s.data().fields[field.id].dict.scan(std::string_view(prefix), [&](std::string_view term, const TermInfo& info) {
      // The scan is stopped at the first term without the prefix or once kMaxPrefixExpansions
      // terms were counted. The prefix test comes first, so a foreign term does not use up the
      // limit.
      if (term.substr(0, prefix.size()) != prefix || seen++ >= kMaxPrefixExpansions) return false;
      df += info.doc_freq;
      return true;
    });
  }
  return prefix_cache_[key] = idf(df);
}

// Averages over the whole searcher, not one segment. The 1.0 for a field without counted norms
// keeps LengthFactors from dividing by zero.
double Bm25Stats::avg_norm(Field field) const {
  std::uint64_t sum = 0, docs = 0;
  for (const auto& s : segments_) {
    sum += s.data().fields[field.id].norm_sum;
    docs += s.data().fields[field.id].norm_docs;
  }
  return docs == 0 ? 1.0 : static_cast<double>(sum) / static_cast<double>(docs);
}

namespace {

// Window bits: bit i stands for the document base + i.
bool bit(const std::uint64_t* bits, std::uint32_t i) { return (bits[i / 64] >> (i % 64)) & 1; }
// Offset 70, for example, is bit 6 of word 1. The shifted one must be 64 bits wide, or offsets
// above 31 within a word would be lost.
void set_bit(std::uint64_t* bits, std::uint32_t i) { bits[i / 64] |= std::uint64_t{1} << (i % 64); }
void clear_bit(std::uint64_t* bits, std::uint32_t i) { bits[i / 64] &= ~(std::uint64_t{1} << (i % 64)); }

// ANDs `other` into `bits`; false when nothing is left.
bool and_into(std::uint64_t* bits, const std::uint64_t* other) {
  std::uint64_t any = 0;
  for (DocId w = 0; w < kWindow / 64; ++w) any |= bits[w] &= other[w];
  return any != 0;
}

// Calls f(offset from base) for every document of `set` in [base, end), in blocks.
template <class F>
void visit_window(DocSet& set, DocId base, DocId end, F&& f) {
  // The set may already stand past base, left there by an earlier window or by its construction,
  // so it is moved only when it lags. Afterwards no buffered document is below base and the
  // subtraction cannot wrap.
  if (set.doc() < base) set.seek(base);
  DocId buf[256];
  while (std::size_t n = set.fill(buf, 256, end)) {
    for (std::size_t k = 0; k < n; ++k) f(buf[k] - base);
  }
}

}  // namespace

// Generic version for scorers without a faster one: it walks the matches and keeps each score
// while the scorer still stands on that document. It ends on the first match at or after end,
// where the next window resumes.
const std::uint64_t* Scorer::window(DocId base, DocId end) {
  std::fill(std::begin(bits_), std::end(bits_), 0);
  // Allocated on first use, so scorers driven as a DocSet never pay for the 4096 doubles. Entries
  // are not cleared between windows; those whose bit is unset are stale and must not be read.
  if (!window_scores_) window_scores_ = std::make_unique<double[]>(kWindow);
  DocId d = doc();
  if (d < base) d = seek(base);
  for (; d < end; d = advance()) {
    const std::uint32_t i = d - base;
    set_bit(bits_, i);
    window_scores_[i] = score();
  }
  return bits_;
}

double Scorer::window_score(std::uint32_t i) { return window_scores_[i]; }

namespace {

using ScorerPtr = std::unique_ptr<Scorer>;

// The length part of BM25's denominator for each norm; k1 alone for fields without norms.
struct LengthFactors {
  // Tabulates one factor per possible norm byte, so scoring needs a lookup instead of a division
  // by avgdl. A norm equal to avgdl gives 1.2, norm 0 gives 0.3 and twice the average gives 2.1.
  // The norms pointer is borrowed and must outlive this object.
  LengthFactors(const std::uint8_t* norms, double avgdl) : norms(norms) {
    for (int n = 0; n < 256; ++n) {
      k[n] = norms == nullptr ? kBm25K1 : kBm25K1 * (1.0 - kBm25B + kBm25B * static_cast<double>(n) / avgdl);
    }
  }
  double of(DocId doc) const { return k[norms == nullptr ? 0 : norms[doc]]; }
  const std::uint8_t* norms;
  double k[256];
};

// Grows with tf but levels off below weight * 2.2, and falls as the length factor grows. The
// bounds below rest on both directions. With factor 1.2, tf = 1 gives exactly the weight and tf =
// 2 gives 1.375 times it.
double bm25(double weight, double tf, double length_factor) {
  return weight * (tf * (kBm25K1 + 1.0)) / (tf + length_factor);
}

// Scores one term from its postings. It keeps two positions: the iterator's current document, and
// block_, the bound cursor, which shallow() moves without moving the iterator. That lets
// collect_top() judge a region before any document in it is read.
class TermScorer final : public Scorer {
 public:
  TermScorer(std::unique_ptr<PostingsIterator> it, const std::uint8_t* norms, double weight, double avgdl)
      : it_(std::move(it)), lengths_(norms, avgdl), weight_(weight) {
    // A list with a single block takes its impact from the loaded block, once, here; max_score()
    // then uses this value and does not call impact_of_block().
    if (it_->num_blocks() == 1) single_impact_ = it_->loaded_block_impact(norms);
  }
  DocId doc() const override { return it_->doc(); }
  DocId advance() override { return it_->advance(); }
  DocId seek(DocId target) override { return it_->seek(target); }
  std::uint64_t cost() const override { return it_->cost(); }
  double score() override { return bm25(weight_, static_cast<double>(it_->freq()), lengths_.of(it_->doc())); }
  DocId shallow(DocId target) override {
    // The search starts from the previous block, which is why targets must not go backwards.
    block_ = it_->find_block(target, block_);
    return block_ < it_->num_blocks() ? it_->block_last_doc(block_) : kTerminated;
  }
  const std::uint64_t* window(DocId base, DocId end) override {
    std::fill(std::begin(bits_), std::end(bits_), 0);
    if (!freqs_) freqs_ = std::make_unique<std::uint32_t[]>(kWindow);
    base_ = base;
    if (it_->doc() < base) it_->seek(base);
    // Frequencies are stored while the postings are walked, but the BM25 formula is left to
    // window_score(), so matches that another clause rules out cost no scoring.
    it_->visit_below(end, [&](DocId d, std::uint32_t freq) {
      const std::uint32_t i = d - base;
      set_bit(bits_, i);
      freqs_[i] = freq;
    });
    return bits_;
  }
  double window_score(std::uint32_t i) override {
    return bm25(weight_, static_cast<double>(freqs_[i]), lengths_.of(base_ + i));
  }
  // Takes the largest bound among the blocks from block_ up to the one that reaches upto. Call
  // shallow() first, since block_ decides where the scan begins.
  double max_score(DocId upto) override {
    double best = 0;
    for (std::uint32_t b = block_; b < it_->num_blocks(); ++b) {
      std::uint32_t impact = it_->num_blocks() == 1 ? single_impact_ : it_->impact_of_block(b);
      // Pairs the block's highest frequency with its lowest norm. The two may come from different
      // documents, so the bound can be higher than any real score but not lower.
      best = std::max(best, bm25(weight_, impact_max_freq(impact), lengths_.k[impact_min_norm(impact)]));
      if (it_->block_last_doc(b) >= upto) break;
    }
    return best;
  }

 private:
  std::unique_ptr<PostingsIterator> it_;
  LengthFactors lengths_;
  double weight_;
  std::uint32_t block_ = 0;
  std::uint32_t single_impact_ = 0;
  DocId base_ = 0;                           // of the current window
  std::unique_ptr<std::uint32_t[]> freqs_;  // by offset in the window, where its bit is set
};

// Phrases count one occurrence per matching document; the bound is that of the shortest one.
class PhraseScorer final : public Scorer {
 public:
  PhraseScorer(std::unique_ptr<DocSet> set, const std::uint8_t* norms, double weight, double avgdl)
      : set_(std::move(set)), lengths_(norms, avgdl), weight_(weight) {
    // Every phrase match has tf = 1, so the smallest length factor gives the highest possible
    // score. With norms that is 0.3, making the bound weight * 2.2 / 1.3, about 1.69 times the
    // weight.
    bound_ = bm25(weight_, 1.0, *std::min_element(std::begin(lengths_.k), std::end(lengths_.k)));
  }
  DocId doc() const override { return set_->doc(); }
  DocId advance() override { return set_->advance(); }
  DocId seek(DocId target) override { return set_->seek(target); }
  std::uint64_t cost() const override { return set_->cost(); }
  double score() override { return bm25(weight_, 1.0, lengths_.of(set_->doc())); }
  // The bound is the same everywhere, so the whole rest of the segment is one region.
  DocId shallow(DocId) override { return kTerminated; }
  double max_score(DocId) override { return bound_; }

 private:
  std::unique_ptr<DocSet> set_;
  LengthFactors lengths_;
  double weight_;
  double bound_ = 0;
};

// Matches that add nothing to the score: filters, ranges, everything.
class ConstScorer final : public Scorer {
 public:
  explicit ConstScorer(std::unique_ptr<DocSet> set) : set_(std::move(set)) {}
  DocId doc() const override { return set_->doc(); }
  DocId advance() override { return set_->advance(); }
  DocId seek(DocId target) override { return set_->seek(target); }
  std::uint64_t cost() const override { return set_->cost(); }
  std::size_t fill(DocId* buf, std::size_t n, DocId end) override { return set_->fill(buf, n, end); }
  double score() override { return 0; }
  const std::uint64_t* window(DocId base, DocId end) override {
    std::fill(std::begin(bits_), std::end(bits_), 0);
    visit_window(*set_, base, end, [&](std::uint32_t i) { set_bit(bits_, i); });
    return bits_;
  }
  double window_score(std::uint32_t) override { return 0; }
  DocId shallow(DocId) override { return kTerminated; }
  // A zero bound over a region that runs to the end lets collect_top() stop at once when k matches
  // are kept and the worst scores above zero. If the worst is itself zero, the strict comparison
  // fails and the walk goes on.
  double max_score(DocId) override { return 0; }

 private:
  std::unique_ptr<DocSet> set_;
};

// Matches the documents that all children share. Children are held in two orders: lead_ decides
// who is moved first, children_ the order of addition. It needs at least one child, because cost()
// reads lead_[0].
class ConjunctionScorer final : public Scorer {
 public:
  explicit ConjunctionScorer(std::vector<ScorerPtr> children) : children_(std::move(children)) {
    for (auto& c : children_) lead_.push_back(c.get());
    std::sort(lead_.begin(), lead_.end(), [](Scorer* a, Scorer* b) { return a->cost() < b->cost(); });
    doc_ = align(0);
  }
  DocId doc() const override { return doc_; }
  DocId advance() override { return doc_ == kTerminated ? doc_ : doc_ = align(doc_ + 1); }
  DocId seek(DocId target) override { return doc_ >= target ? doc_ : doc_ = align(target); }
  std::uint64_t cost() const override { return lead_[0]->cost(); }
  // Adds in clause order, not cost order: floating-point sums depend on their order, and costs
  // differ between segments, so the same document could otherwise score differently depending on
  // its segment.
  double score() override {
    double s = 0;
    for (auto& c : children_) s += c->score();
    return s;
  }
  // The nearest of the children's region ends, because the summed bound can change as soon as one
  // child's does.
  DocId shallow(DocId target) override {
    DocId end = kTerminated;
    for (auto& c : children_) end = std::min(end, c->shallow(target));
    return end;
  }
  double max_score(DocId upto) override {
    double s = 0;
    for (auto& c : children_) s += c->max_score(upto);
    return s;
  }
  // The cheapest child first: a window it leaves empty asks the others nothing.
  const std::uint64_t* window(DocId base, DocId end) override {
    const std::uint64_t* first = lead_[0]->window(base, end);
    // The child's bits live in its own buffer and are read-only here, so the intersection is built
    // in a copy.
    std::copy(first, first + kWindow / 64, bits_);
    for (std::size_t c = 1; c < lead_.size(); ++c) {
      if (!and_into(bits_, lead_[c]->window(base, end))) break;
    }
    return bits_;
  }
  double window_score(std::uint32_t i) override {
    double s = 0;
    for (auto& c : children_) s += c->window_score(i);
    return s;
  }

 private:
  // Returns the first shared document at or after candidate. A child that lands further on raises
  // the candidate and the round restarts with the cheapest child. With children at 7 and 9 and
  // candidate 3, it becomes 7, then 9, and is returned if the first child also holds 9. The
  // candidate grows on every restart, so the loop ends.
  DocId align(DocId candidate) {
    while (candidate != kTerminated) {
      bool all = true;
      for (Scorer* c : lead_) {
        DocId d = c->doc() < candidate ? c->seek(candidate) : c->doc();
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
  std::vector<ScorerPtr> children_;  // clause order: the order scores are summed in
  std::vector<Scorer*> lead_;        // cheapest first: the order documents are proposed in
  DocId doc_ = kTerminated;
};

// Matches documents found in at least one child. doc_ is the smallest child position; children
// further ahead wait there until doc_ reaches them, and a child contributes to a score when it
// stands exactly on doc_.
class DisjunctionScorer final : public Scorer {
 public:
  explicit DisjunctionScorer(std::vector<ScorerPtr> children) : children_(std::move(children)) { doc_ = min_doc(); }
  DocId doc() const override { return doc_; }
  DocId advance() override {
    if (doc_ == kTerminated) return doc_;
    for (auto& c : children_) {
      if (c->doc() == doc_) c->advance();
    }
    return doc_ = min_doc();
  }
  DocId seek(DocId target) override {
    if (doc_ >= target) return doc_;
    for (auto& c : children_) {
      if (c->doc() < target) c->seek(target);
    }
    return doc_ = min_doc();
  }
  // A document matched by several children is counted once for each, so this can exceed the real
  // number of matches.
  std::uint64_t cost() const override {
    std::uint64_t n = 0;
    for (const auto& c : children_) n += c->cost();
    return n;
  }
  double score() override {
    double s = 0;
    for (auto& c : children_) {
      if (c->doc() == doc_) s += c->score();
    }
    return s;
  }
  DocId shallow(DocId target) override {
    DocId end = kTerminated;
    for (auto& c : children_) {
      if (c->doc() != kTerminated) end = std::min(end, c->shallow(target));
    }
    return end;
  }
  double max_score(DocId upto) override {
    double s = 0;
    for (auto& c : children_) {
      // A child already past upto has no match left in the region. Leaving it out tightens the
      // bound: with children at 10 and 500 and upto = 200, the first alone counts.
      if (c->doc() <= upto) s += c->max_score(upto);
    }
    return s;
  }
  const std::uint64_t* window(DocId base, DocId end) override {
    std::fill(std::begin(bits_), std::end(bits_), 0);
    child_bits_.resize(children_.size());
    for (std::size_t c = 0; c < children_.size(); ++c) {
      child_bits_[c] = children_[c]->window(base, end);
      for (DocId w = 0; w < kWindow / 64; ++w) bits_[w] |= child_bits_[c][w];
    }
    return bits_;
  }
  double window_score(std::uint32_t i) override {
    double s = 0;
    for (std::size_t c = 0; c < children_.size(); ++c) {
      // The test is required, not a shortcut: a child's stored score or frequency at an offset it
      // did not match is left over from an earlier window.
      if (bit(child_bits_[c], i)) s += children_[c]->window_score(i);
    }
    return s;
  }

 private:
  // Relies on kTerminated comparing greater than real document ids, so finished children drop out
  // and the result is kTerminated once all are finished.
  DocId min_doc() const {
    DocId m = kTerminated;
    for (const auto& c : children_) m = std::min(m, c->doc());
    return m;
  }
  std::vector<ScorerPtr> children_;
  DocId doc_ = kTerminated;
  std::vector<const std::uint64_t*> child_bits_;  // each child's bits in the current window
};

// Required matches, with optional ones adding to their scores.
class RequiredOptionalScorer final : public Scorer {
 public:
  RequiredOptionalScorer(ScorerPtr required, ScorerPtr optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}
  DocId doc() const override { return required_->doc(); }
  DocId advance() override { return required_->advance(); }
  DocId seek(DocId target) override { return required_->seek(target); }
  std::uint64_t cost() const override { return required_->cost(); }
  double score() override {
    DocId d = required_->doc();
    double s = required_->score();
    // The optional side catches up here, when a score is asked for, and not in advance() or
    // seek(). Documents that are skipped therefore cost it nothing.
    if (optional_->doc() < d) optional_->seek(d);
    if (optional_->doc() == d) s += optional_->score();
    return s;
  }
  DocId shallow(DocId target) override {
    DocId end = required_->shallow(target);
    if (optional_->doc() != kTerminated) end = std::min(end, optional_->shallow(target));
    return end;
  }
  double max_score(DocId upto) override {
    double s = required_->max_score(upto);
    // The optional side may still lag behind the region, and it counts then too, since it could
    // reach a match inside. It is left out once it stands past upto.
    if (optional_->doc() <= upto) s += optional_->max_score(upto);
    return s;
  }
  const std::uint64_t* window(DocId base, DocId end) override {
    const std::uint64_t* required = required_->window(base, end);
    std::copy(required, required + kWindow / 64, bits_);
    // Points into the optional scorer's own buffer, valid until its next window() call;
    // window_score() reads it to learn whether the optional side matched.
    optional_bits_ = optional_->window(base, end);
    return bits_;
  }
  double window_score(std::uint32_t i) override {
    double s = required_->window_score(i);
    if (bit(optional_bits_, i)) s += optional_->window_score(i);
    return s;
  }

 private:
  ScorerPtr required_;
  ScorerPtr optional_;
  const std::uint64_t* optional_bits_ = nullptr;
};

// Passes on the included matches that the excluded set does not hold. Removing documents cannot
// raise a score, so the included scorer's bounds and regions remain valid unchanged.
class ExclusionScorer final : public Scorer {
 public:
  ExclusionScorer(ScorerPtr include, std::unique_ptr<DocSet> exclude)
      : include_(std::move(include)), exclude_(std::move(exclude)) {
    // The included scorer may start on an excluded document, so doc() would be wrong before the
    // first advance() without this step.
    skip_excluded(include_->doc());
  }
  DocId doc() const override { return include_->doc(); }
  DocId advance() override { return skip_excluded(include_->advance()); }
  DocId seek(DocId target) override { return skip_excluded(include_->seek(target)); }
  std::uint64_t cost() const override { return include_->cost(); }
  double score() override { return include_->score(); }
  DocId shallow(DocId target) override { return include_->shallow(target); }
  double max_score(DocId upto) override { return include_->max_score(upto); }
  const std::uint64_t* window(DocId base, DocId end) override {
    const std::uint64_t* include = include_->window(base, end);
    std::copy(include, include + kWindow / 64, bits_);
    visit_window(*exclude_, base, end, [&](std::uint32_t i) { clear_bit(bits_, i); });
    return bits_;
  }
  double window_score(std::uint32_t i) override { return include_->window_score(i); }

 private:
  // Moves both sides forward until they differ. With 4, 5, 9 included and 4, 5 excluded, starting
  // at 4 it returns 9. The excluded set is moved only when it is behind.
  DocId skip_excluded(DocId d) {
    while (d != kTerminated) {
      DocId x = exclude_->doc() < d ? exclude_->seek(d) : exclude_->doc();
      if (x != d) return d;
      d = include_->advance();
    }
    return d;
  }
  ScorerPtr include_;
  std::unique_ptr<DocSet> exclude_;
};

ScorerPtr constant(std::unique_ptr<DocSet> set) { return std::make_unique<ConstScorer>(std::move(set)); }

Result<ScorerPtr> build(const Query& query, const internal::SegmentData& seg, Bm25Stats& stats, double boost);

Result<ScorerPtr> constant_of(const Query& query, const internal::SegmentData& seg) {
  auto set = build_docset(query, seg);
  if (!set.ok()) return std::move(set).error();
  return constant(std::move(*set));
}

// Builds the clauses into required, optional and excluded groups and joins them. The loop does not
// stop at an empty must clause, so an error in a later clause is still returned.
Result<ScorerPtr> boolean_scorer(const BooleanQuery& q, const internal::SegmentData& seg, Bm25Stats& stats,
                                 double boost) {
  std::vector<ScorerPtr> musts, shoulds;
  std::vector<std::unique_ptr<DocSet>> excludes;
  // has_must is set even for a must clause that is then dropped for matching everything. It turns
  // the should clauses into optional ones: with such a clause and one should, every document
  // matches and the should adds score.
  bool has_must = false, must_empty = false;
  for (const auto& clause : q.clauses) {
    if (clause.occur == Occur::Must) has_must = true;
    // A must clause that matches everything constrains nothing and scores nothing.
    if (clause.occur == Occur::Must && std::holds_alternative<AllQuery>(clause.query.node().v)) continue;
    if (clause.occur == Occur::MustNot) {
      auto set = build_docset(clause.query, seg);
      if (!set.ok()) return std::move(set).error();
      // An empty excluded set removes nothing, so it is dropped and may spare the exclusion
      // wrapper.
      if ((*set)->doc() != kTerminated) excludes.push_back(std::move(*set));
      continue;
    }
    auto s = build(clause.query, seg, stats, boost);
    if (!s.ok()) return s;
    bool empty = (*s)->doc() == kTerminated;
    if (clause.occur == Occur::Must) {
      must_empty = must_empty || empty;
      musts.push_back(std::move(*s));
    } else if (!empty) {
      shoulds.push_back(std::move(*s));
    }
  }
  // A boolean of must-not clauses alone ends here too: with nothing to include, it matches
  // nothing.
  if (must_empty || (!has_must && shoulds.empty())) return constant(std::make_unique<EmptyDocSet>());
  auto combine = [](std::vector<ScorerPtr> parts, bool all) -> ScorerPtr {
    // A single clause is used as it is, so the combining scorers built here have at least two
    // children.
    if (parts.size() == 1) return std::move(parts[0]);
    if (all) return std::make_unique<ConjunctionScorer>(std::move(parts));
    return std::make_unique<DisjunctionScorer>(std::move(parts));
  };
  ScorerPtr include;
  if (has_must) {
    // Required clauses that all match everything leave musts empty; the full document range then
    // takes their place with score 0.
    include = musts.empty() ? constant(std::make_unique<AllDocSet>(0, seg.meta.max_doc)) : combine(std::move(musts), true);
    if (!shoulds.empty()) {
      include = std::make_unique<RequiredOptionalScorer>(std::move(include), combine(std::move(shoulds), false));
    }
  } else {
    include = combine(std::move(shoulds), false);
  }
  if (excludes.empty() || include->doc() == kTerminated) return include;
  std::unique_ptr<DocSet> exclude =
      excludes.size() == 1 ? std::move(excludes[0]) : std::make_unique<UnionDocSet>(std::move(excludes));
  return ScorerPtr(std::make_unique<ExclusionScorer>(std::move(include), std::move(exclude)));
}

// Turns a query node into a scorer, calling itself through boosts and boolean clauses. boost is
// the product of the boosts around the node, so 2 around 3 multiplies a term's score by 6.
Result<ScorerPtr> build(const Query& query, const internal::SegmentData& seg, Bm25Stats& stats, double boost) {
  const auto& node = query.node().v;
  if (const auto* q = std::get_if<BoostQuery>(&node)) {
    // A negative or NaN boost becomes 0. Scores must stay non-negative, because the searcher ranks
    // them by their raw bits.
    return build(q->query, seg, stats, boost * std::max(0.0, static_cast<double>(q->boost)));
  }
  if (const auto* q = std::get_if<BooleanQuery>(&node)) return boolean_scorer(*q, seg, stats, boost);
  if (const auto* q = std::get_if<TermQuery>(&node)) {
    const auto* text = std::get_if<std::string>(&q->value);
    // The field id is checked first, as the schema lookups after it need a valid one. Terms that
    // are not indexed text go through the plain doc set, which also reports errors, and score 0.
    if (q->field.id >= seg.schema.num_fields() || seg.schema.entry(q->field).type != FieldType::Text ||
        !seg.schema.entry(q->field).is_indexed() || text == nullptr) {
      return constant_of(query, seg);
    }
    const FieldEntry& e = seg.schema.entry(q->field);
    const internal::FieldData& fd = seg.fields[q->field.id];
    auto info = fd.dict.get(*text);
    if (!info) return constant(std::make_unique<EmptyDocSet>());
    auto it = std::make_unique<PostingsIterator>(seg.postings_base(), seg.positions_base(), *info, e.has_freqs(), false);
    const double weight = boost * stats.term_idf(q->field, *text);
    return ScorerPtr(std::make_unique<TermScorer>(std::move(it), fd.norms, weight, stats.avg_norm(q->field)));
  }
  if (const auto* q = std::get_if<PhraseQuery>(&node)) {
    auto set = build_docset(query, seg);
    if (!set.ok()) return std::move(set).error();
    // Returns before any idf is computed, sparing the dictionary lookups for a segment without a
    // match.
    if ((*set)->doc() == kTerminated) return constant(std::move(*set));
    double idf = 0;
    for (std::size_t i = 0; i < q->terms.size(); ++i) {
      // Only the last term of a prefix phrase is open-ended; the ones before it are looked up
      // whole.
      bool prefix = q->prefix && i + 1 == q->terms.size();
      idf += prefix ? stats.prefix_idf(q->field, q->terms[i].text) : stats.term_idf(q->field, q->terms[i].text);
    }
    const internal::FieldData& fd = seg.fields[q->field.id];
    return ScorerPtr(std::make_unique<PhraseScorer>(std::move(*set), fd.norms, boost * idf, stats.avg_norm(q->field)));
  }
  return constant_of(query, seg);
}

// Orders by score, then by lower id, so two different documents of a segment never tie and the
// kept set does not depend on the order of offers.
bool better(const ScoredMatch& a, const ScoredMatch& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.doc < b.doc;
}

}  // namespace

Result<std::unique_ptr<Scorer>> build_scorer(const Query& query, const internal::SegmentData& segment,
                                             Bm25Stats& stats) {
  return build(query, segment, stats, 1.0);
}

// A heap ordered by better() has the worst kept match at its front, ready to be compared and
// replaced. With k = 2, scores 3 and 1 are kept, then 2 replaces 1. k must be at least 1, since a
// full heap's front is read.
void RelevanceTop::offer(double score, DocId doc) {
  ScoredMatch m{score, doc};
  if (heap_.size() < k_) {
    heap_.push_back(m);
    std::push_heap(heap_.begin(), heap_.end(), better);
  } else if (better(m, heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), better);
    heap_.back() = m;
    std::push_heap(heap_.begin(), heap_.end(), better);
  }
}

// Works region by region: shallow() gives the region's end, max_score() its bound, and the region
// is either jumped over with seek() or scored in full. Nothing is skipped until k matches are
// kept. The scorer must be on its first unvisited match.
void collect_top(Scorer& scorer, RelevanceTop& top) {
  // Bounds are sums taken in another order than the scores: a small margin keeps rounding from
  // skipping a document that belongs in the result.
  constexpr double kMargin = 1e-9;
  DocId d = scorer.doc();
  while (d != kTerminated) {
    DocId end = scorer.shallow(d);
    if (top.full() && scorer.max_score(end) * (1 + kMargin) < top.worst().score) {
      // A region that runs to the end has nothing after it, and end + 1 would not be a valid
      // target.
      if (end == kTerminated) return;
      d = scorer.seek(end + 1);
      continue;
    }
    for (; d != kTerminated && d <= end; d = scorer.advance()) top.offer(scorer.score(), d);
  }
}

// Needs a scorer not yet moved by its caller. With max_doc = 5000 it asks for [0, 4096) and then
// [4096, 5000).
std::uint64_t collect_all(Scorer& scorer, DocId max_doc, RelevanceTop& top) {
  std::uint64_t matches = 0;
  // The base is 64 bits wide so that adding a window near the top of the id range cannot wrap.
  for (std::uint64_t base = 0; base < max_doc; base += kWindow) {
    const auto end = static_cast<DocId>(std::min<std::uint64_t>(base + kWindow, max_doc));
    const std::uint64_t* bits = scorer.window(static_cast<DocId>(base), end);
    for (DocId w = 0; w < kWindow / 64; ++w) {
      // Clearing the lowest set bit each time visits matches in increasing order and skips empty
      // words. Bit 6 of word 1 gives offset 70.
      for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
        const auto i = static_cast<std::uint32_t>(w * 64 + std::countr_zero(word));
        ++matches;
        top.offer(scorer.window_score(i), static_cast<DocId>(base + i));
      }
    }
  }
  return matches;
}

}  // namespace scrivel

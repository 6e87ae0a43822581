// Searchers, segment readers and the built-in collectors (Count, TopDocs).
#include <algorithm>
#include <bit>
#include <optional>
#include <queue>

#include <fmt/format.h>

#include "index/index_internal.h"
#include "query/weight.h"
#include "scrivel/reader.h"
#include "search/scorer.h"

namespace scrivel {

std::uint32_t SegmentReader::max_doc() const { return data_->meta.max_doc; }
const std::string& SegmentReader::segment_id() const { return data_->meta.id; }
const Schema& SegmentReader::schema() const { return data_->schema; }

Result<U64Column> SegmentReader::fast_u64(std::string_view field_name) const {
  auto field = data_->schema.get_field(field_name);
  if (!field) {
    return Error(ErrorKind::Schema, fmt::format("Field `{}` is missing or is not configured as a fast field.", field_name));
  }
  const FieldEntry& e = data_->schema.entry(*field);
  const auto& column = data_->fields[field->id].column;
  if (e.type != FieldType::U64 || !e.is_fast() || !column) {
    return Error(ErrorKind::Schema, fmt::format("Field \"{}\" is not configured as fast field", field_name));
  }
  return internal::ColumnData::make(column);
}

const Schema& Searcher::schema() const { return data_->schema; }
std::uint64_t Searcher::num_docs() const { return data_->num_docs; }
const std::vector<SegmentReader>& Searcher::segment_readers() const { return data_->segments; }

Result<Document> Searcher::doc(DocAddress address) const {
  if (address.segment_ord >= data_->segments.size()) {
    return Error(ErrorKind::InvalidArgument, fmt::format("no segment {} in this searcher", address.segment_ord));
  }
  const auto& seg = data_->segments[address.segment_ord].data();
  return seg.store->get(address.doc_id, data_->cache.get());
}

Status Searcher::for_each_match(const Query& query, SegmentOrdinal ord, DocSink& sink) const {
  auto set = build_docset(query, data_->segments[ord].data());
  if (!set.ok()) return set.error();
  DocId buf[256];
  while (std::size_t n = (*set)->fill(buf, 256, kTerminated)) sink.collect_block({buf, n});
  return {};
}

// Count.

namespace {

class CountSegment final : public SegmentCollector<std::uint64_t> {
 public:
  void collect(DocId, Score) override { ++n_; }
  void collect_block(std::span<const DocId> docs) override { n_ += docs.size(); }
  std::uint64_t harvest() override { return n_; }

 private:
  std::uint64_t n_ = 0;
};

// The count of one segment where the index knows it without visiting documents.
std::optional<std::uint64_t> known_count(const Query& query, const internal::SegmentData& seg) {
  const auto& node = query.node().v;
  if (std::holds_alternative<AllQuery>(node)) return std::uint64_t{seg.meta.max_doc};
  if (std::holds_alternative<EmptyQuery>(node)) return std::uint64_t{0};
  if (const auto* q = std::get_if<TermQuery>(&node)) {
    if (q->field.id < seg.schema.num_fields() && seg.schema.entry(q->field).is_indexed()) {
      auto key = term_key(seg.schema.entry(q->field), q->value);
      if (key.ok()) {
        auto info = seg.fields[q->field.id].dict.get(*key);
        return std::uint64_t{info ? info->doc_freq : 0};
      }
    }
  }
  return std::nullopt;
}

Result<std::uint64_t> count_segment(const Query& query, const internal::SegmentData& seg) {
  if (auto known = known_count(query, seg)) return *known;
  auto set = build_docset(query, seg);
  if (!set.ok()) return std::move(set).error();
  return (*set)->count_rest();
}

// One segment's matches as a page counts them: the count, and the documents themselves when
// there are at most `cap`, so that ranking them needs no second run of the query (a phrase
// reads positions on every run).
struct SegmentMatches {
  std::uint64_t count = 0;
  std::optional<std::vector<DocId>> docs;
};

Result<SegmentMatches> count_and_list(const Query& query, const internal::SegmentData& seg, std::size_t cap) {
  SegmentMatches out;
  if (auto known = known_count(query, seg)) {
    out.count = *known;
    if (*known == 0) out.docs.emplace();
    return out;
  }
  auto set = build_docset(query, seg);
  if (!set.ok()) return std::move(set).error();
  std::vector<DocId> docs;
  DocId buf[256];
  while (docs.size() <= cap) {
    std::size_t n = (*set)->fill(buf, 256, kTerminated);
    if (n == 0) {
      out.count = docs.size();
      out.docs = std::move(docs);
      return out;
    }
    docs.insert(docs.end(), buf, buf + n);
  }
  out.count = docs.size() + (*set)->count_rest();
  return out;
}

}  // namespace

Result<std::unique_ptr<SegmentCollector<std::uint64_t>>> Count::for_segment(SegmentOrdinal,
                                                                           const SegmentReader&) const {
  return std::unique_ptr<SegmentCollector<std::uint64_t>>(std::make_unique<CountSegment>());
}

Result<std::uint64_t> Count::merge(std::vector<std::uint64_t> fruits) const {
  std::uint64_t total = 0;
  for (auto n : fruits) total += n;
  return total;
}

Result<std::uint64_t> Searcher::search(const Query& query, const Count&) const {
  std::uint64_t total = 0;
  for (const auto& seg : data_->segments) {
    auto n = count_segment(query, seg.data());
    if (!n.ok()) return n;
    total += *n;
  }
  return total;
}

// TopDocs.

namespace {

const char* kLimitError = "Limit must be strictly greater than 0.";
// Rounds of the best-blocks-first phase of a search ordered by a column (8, 32, 128 blocks):
// each may rebuild the query's doc set, so they are few.
constexpr int kTopRounds = 3;

struct Candidate {
  std::uint64_t rank;  // what ranks: higher first
  Score score;         // what is reported
  DocAddress address;
};

bool better(const Candidate& a, const Candidate& b) {
  if (a.rank != b.rank) return a.rank > b.rank;
  return a.address < b.address;
}

// Keeps the best k candidates; top() is the worst kept.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) {}
  bool full() const { return heap_.size() >= k_; }
  const Candidate& worst() const { return heap_.top(); }
  void offer(const Candidate& c) {
    if (heap_.size() < k_) {
      heap_.push(c);
    } else if (better(c, heap_.top())) {
      heap_.pop();
      heap_.push(c);
    }
  }
  std::vector<Candidate> take() {
    std::vector<Candidate> out;
    out.reserve(heap_.size());
    while (!heap_.empty()) {
      out.push_back(heap_.top());
      heap_.pop();
    }
    return out;
  }

 private:
  std::size_t k_;
  std::priority_queue<Candidate, std::vector<Candidate>, decltype(&better)> heap_{&better};
};

std::vector<ScoredDoc> finish_top(std::vector<Candidate> all, std::size_t offset, std::size_t limit) {
  std::sort(all.begin(), all.end(), better);
  std::vector<ScoredDoc> out;
  for (std::size_t i = offset; i < all.size() && out.size() < limit; ++i) out.push_back({all[i].score, all[i].address});
  return out;
}

class TopSegment final : public SegmentCollector<std::vector<ScoredDoc>> {
 public:
  TopSegment(SegmentOrdinal ord, std::size_t k, TopDocs::SegmentScorer scorer) : ord_(ord), top_(k), scorer_(std::move(scorer)) {}
  void collect(DocId doc, Score) override {
    Score s = scorer_(doc);
    top_.offer({s, s, {ord_, doc}});
  }
  std::vector<ScoredDoc> harvest() override {
    std::vector<ScoredDoc> out;
    for (const auto& c : top_.take()) out.push_back({c.score, c.address});
    return out;
  }

 private:
  SegmentOrdinal ord_;
  TopK top_;
  TopDocs::SegmentScorer scorer_;
};

Result<TopDocs::SegmentScorer> make_scorer(const TopDocs& top, const SegmentReader& reader) {
  if (top.scorer_factory()) return top.scorer_factory()(reader);
  if (top.order_field().empty()) return TopDocs::SegmentScorer([](DocId) { return Score{0}; });
  auto col = reader.fast_u64(top.order_field());
  if (!col.ok()) return std::move(col).error();
  bool desc = top.order() == Order::Desc;
  // The generic path ranks by score only, so ascending order is expressed as a reversed value.
  return TopDocs::SegmentScorer([c = *col, desc](DocId d) {
    std::uint64_t v = c.first_or_zero(d);
    return desc ? v : ~v;
  });
}

// The key range that the query's must-ranges on `field` leave to its matches; the whole line when
// there are none. An empty range comes back with lo > hi.
std::pair<std::uint64_t, std::uint64_t> must_range(const Query& query, Field field, const internal::SegmentData& seg) {
  std::uint64_t lo = 0, hi = ~std::uint64_t{0};
  auto narrow = [&](const Query& q) {
    const auto* r = std::get_if<RangeQuery>(&q.node().v);
    if (r == nullptr || r->field != field) return;
    auto keys = numeric_range_keys(seg.schema.entry(field), *r);
    if (!keys.ok()) return;  // building the doc set reports the error
    if (!*keys) {
      lo = 1;
      hi = 0;
      return;
    }
    lo = std::max(lo, (*keys)->first);
    hi = std::min(hi, (*keys)->second);
  };
  if (const auto* b = std::get_if<BooleanQuery>(&query.node().v)) {
    for (const auto& clause : b->clauses) {
      if (clause.occur == Occur::Must) narrow(clause.query);
    }
  } else {
    narrow(query);
  }
  return {lo, hi};
}

// Ranks the matches of one segment by a column, visiting the blocks with the best bounds first
// and skipping blocks whose bound cannot beat the current k-th candidate.
// `matches`, when the segment's matches were counted already, can tell that one pass is cheaper
// or hold them.
Status top_by_column(const Query& query, SegmentOrdinal ord, const internal::SegmentData& seg, Field field,
                     const internal::ColumnData& col, bool desc, const SegmentMatches* matches, TopK& top) {
  std::uint32_t nb = col.num_blocks();
  if (nb == 0) return {};
  if (matches != nullptr && matches->docs) {
    for (DocId d : *matches->docs) {
      std::uint64_t v = col.first_or_zero(d);
      top.offer({desc ? v : ~v, v, {ord, d}});
    }
    return {};
  }
  // With one value per document, a range on the ranking column bounds every match by it too:
  // blocks outside it hold no match, and the others' bounds shrink to it.
  auto [lo, hi] = col.dense ? must_range(query, field, seg) : std::pair<std::uint64_t, std::uint64_t>{0, ~std::uint64_t{0}};
  auto built = build_docset(query, seg);
  if (!built.ok()) return built.error();
  if (lo > hi) return {};
  std::unique_ptr<DocSet> set = std::move(*built);
  bool fresh = true;
  // Few matches: one pass over them costs less than ranking the blocks.
  if (std::min(set->cost(), matches == nullptr ? ~std::uint64_t{0} : matches->count) <= std::uint64_t{nb} * 2) {
    for (DocId d = set->doc(); d != kTerminated; d = set->advance()) {
      std::uint64_t v = col.first_or_zero(d);
      top.offer({desc ? v : ~v, v, {ord, d}});
    }
    return {};
  }
  std::vector<std::uint64_t> bound(nb);
  std::vector<bool> visited(nb, false);
  for (std::uint32_t b = 0; b < nb; ++b) {
    if (col.block_max(b) < lo || col.block_min(b) > hi) {
      visited[b] = true;  // nothing of it can match
      bound[b] = 0;
      continue;
    }
    bound[b] = desc ? std::min(col.block_max(b), hi) : ~std::max(col.block_min(b), lo);
  }
  auto process = [&](DocSet& set, std::uint32_t b) {
    DocId start = b * kColumnBlock, end = std::min<DocId>(start + kColumnBlock, col.num_docs);
    if (set.doc() < start) set.seek(start);
    DocId buf[kColumnBlock];
    std::size_t n = set.fill(buf, kColumnBlock, end);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t v = col.first_or_zero(buf[i]);
      top.offer({desc ? v : ~v, v, {ord, buf[i]}});
    }
  };
  // Phase 1: the most promising blocks, in rounds of growing size, each visited in document
  // order, until the best k are known well enough to skip blocks.
  std::vector<std::uint32_t> order(nb);
  for (std::uint32_t b = 0; b < nb; ++b) order[b] = b;
  auto by_bound = [&](std::uint32_t a, std::uint32_t b) { return bound[a] > bound[b] || (bound[a] == bound[b] && a < b); };
  std::size_t done = 0, chunk = 8;
  for (int round = 0; round < kTopRounds && done < nb && (round == 0 || !top.full()); ++round, chunk *= 4) {
    std::size_t take = std::min<std::size_t>(nb - done, chunk);
    auto first = order.begin() + static_cast<std::ptrdiff_t>(done);
    std::nth_element(first, first + static_cast<std::ptrdiff_t>(take - 1), order.end(), by_bound);
    std::vector<std::uint32_t> head(first, first + static_cast<std::ptrdiff_t>(take));
    std::sort(head.begin(), head.end());
    if (!fresh && !set->rewind()) {
      auto rebuilt = build_docset(query, seg);
      if (!rebuilt.ok()) return rebuilt.error();
      set = std::move(*rebuilt);
    }
    fresh = false;
    for (std::uint32_t b : head) {
      process(*set, b);
      visited[b] = true;
    }
    done += take;
  }
  // Phase 2: one forward pass over the rest.
  if (done == nb) return {};
  if (!set->rewind()) {
    auto rebuilt = build_docset(query, seg);
    if (!rebuilt.ok()) return rebuilt.error();
    set = std::move(*rebuilt);
  }
  for (std::uint32_t b = 0; b < nb && set->doc() != kTerminated; ++b) {
    if (visited[b]) continue;
    if (top.full() && bound[b] < top.worst().rank) continue;
    process(*set, b);
  }
  return {};
}

}  // namespace

TopDocs TopDocs::with_limit(std::size_t limit) { return TopDocs(limit); }

TopDocs& TopDocs::order_by_u64_field(std::string field, Order order) {
  order_field_ = std::move(field);
  order_ = order;
  factory_ = nullptr;
  relevance_ = false;
  return *this;
}

TopDocs& TopDocs::custom_score(ScorerFactory factory) {
  factory_ = std::move(factory);
  order_field_.clear();
  relevance_ = false;
  return *this;
}

TopDocs& TopDocs::order_by_relevance() {
  factory_ = nullptr;
  order_field_.clear();
  relevance_ = true;
  return *this;
}

Result<std::unique_ptr<SegmentCollector<std::vector<ScoredDoc>>>> TopDocs::for_segment(
    SegmentOrdinal ord, const SegmentReader& reader) const {
  if (limit_ == 0) return Error(ErrorKind::InvalidArgument, kLimitError);
  if (relevance_) return Error(ErrorKind::InvalidArgument, "relevance ranking runs through Searcher::search only");
  auto scorer = make_scorer(*this, reader);
  if (!scorer.ok()) return std::move(scorer).error();
  return std::unique_ptr<SegmentCollector<std::vector<ScoredDoc>>>(
      std::make_unique<TopSegment>(ord, limit_ + offset_, std::move(*scorer)));
}

Result<std::vector<ScoredDoc>> TopDocs::merge(std::vector<std::vector<ScoredDoc>> fruits) const {
  std::vector<Candidate> all;
  for (const auto& f : fruits) {
    for (const auto& d : f) all.push_back({d.score, d.score, d.address});
  }
  auto out = finish_top(std::move(all), offset_, limit_);
  if (!order_field_.empty() && order_ == Order::Asc) {
    for (auto& d : out) d.score = ~d.score;  // the generic path ranked by the reversed value
  }
  return out;
}

namespace {

void add_relevance_top(RelevanceTop& heap, SegmentOrdinal ord, std::vector<Candidate>& all) {
  for (const auto& m : heap.take()) {
    // Scores are never negative, and the bits of non-negative doubles sort as they do.
    const auto bits = std::bit_cast<std::uint64_t>(m.score);
    all.push_back({bits, bits, {ord, m.doc}});
  }
}

std::vector<ScoredDoc> finish_relevance(std::vector<Candidate> all, const TopDocs& top) {
  auto out = finish_top(std::move(all), top.offset(), top.limit());
  for (auto& d : out) d.relevance = std::bit_cast<double>(d.score);
  return out;
}

// The ranked documents of every segment; `matches`, when given, holds each segment's counted
// matches.
Result<std::vector<ScoredDoc>> rank(const Searcher& searcher, const Query& query, const TopDocs& top,
                                    const std::vector<SegmentMatches>* matches) {
  const auto& segments = searcher.segment_readers();
  if (top.limit() == 0) return Error(ErrorKind::InvalidArgument, kLimitError);
  std::size_t k = top.limit() + top.offset();
  std::vector<Candidate> all;
  if (top.by_relevance()) {
    Bm25Stats stats(segments);
    for (SegmentOrdinal ord = 0; ord < segments.size(); ++ord) {
      auto scorer = build_scorer(query, segments[ord].data(), stats);
      if (!scorer.ok()) return std::move(scorer).error();
      RelevanceTop heap(k);
      collect_top(**scorer, heap);
      add_relevance_top(heap, ord, all);
    }
    return finish_relevance(std::move(all), top);
  }
  for (SegmentOrdinal ord = 0; ord < segments.size(); ++ord) {
    const auto& reader = segments[ord];
    const SegmentMatches* counted = matches == nullptr ? nullptr : &(*matches)[ord];
    if (counted != nullptr && counted->count == 0) continue;
    TopK heap(k);
    if (!top.order_field().empty()) {
      auto col = reader.fast_u64(top.order_field());
      if (!col.ok()) return std::move(col).error();
      const Field field = *reader.schema().get_field(top.order_field());
      const auto& column = reader.data().fields[field.id].column;
      Status st = top_by_column(query, ord, reader.data(), field, *column, top.order() == Order::Desc, counted, heap);
      if (!st.ok()) return st.error();
    } else {
      auto scorer = make_scorer(top, reader);
      if (!scorer.ok()) return std::move(scorer).error();
      struct Sink : DocSink {
        TopK* heap;
        TopDocs::SegmentScorer* scorer;
        SegmentOrdinal ord;
        void collect(DocId d, Score) override {
          Score s = (*scorer)(d);
          heap->offer({s, s, {ord, d}});
        }
      } sink;
      sink.heap = &heap;
      sink.scorer = &*scorer;
      sink.ord = ord;
      if (counted != nullptr && counted->docs) {
        for (DocId d : *counted->docs) sink.collect(d, 0);
      } else {
        Status st = searcher.for_each_match(query, ord, sink);
        if (!st.ok()) return st.error();
      }
    }
    auto part = heap.take();
    all.insert(all.end(), part.begin(), part.end());
  }
  return finish_top(std::move(all), top.offset(), top.limit());
}

// A scorer whose candidates are at least this share of a segment's documents visits them window
// by window.
constexpr DocId kDenseShare = 128;

// The best matches by relevance and their total. Where the index knows a segment's count, its
// best blocks are scored and the rest skipped; elsewhere counting visits every match, so the
// same pass scores it instead of the query running twice.
Result<TopAndCount> relevance_with_count(const Searcher& searcher, const Query& query, const TopDocs& top) {
  const auto& segments = searcher.segment_readers();
  const std::size_t k = top.limit() + top.offset();
  Bm25Stats stats(segments);
  TopAndCount out;
  std::vector<Candidate> all;
  for (SegmentOrdinal ord = 0; ord < segments.size(); ++ord) {
    const auto& seg = segments[ord].data();
    const auto known = known_count(query, seg);
    if (known == std::uint64_t{0}) continue;
    auto built = build_scorer(query, seg, stats);
    if (!built.ok()) return std::move(built).error();
    Scorer& scorer = **built;
    RelevanceTop heap(k);
    if (known) {
      out.count += *known;
      collect_top(scorer, heap);
    } else if (scorer.cost() >= seg.meta.max_doc / kDenseShare) {
      // Many candidates: whole windows of them combined as bits cost less than a step each.
      out.count += collect_all(scorer, seg.meta.max_doc, heap);
    } else {
      for (DocId d = scorer.doc(); d != kTerminated; d = scorer.advance()) {
        ++out.count;
        heap.offer(scorer.score(), d);
      }
    }
    add_relevance_top(heap, ord, all);
  }
  out.docs = finish_relevance(std::move(all), top);
  return out;
}

}  // namespace

Result<std::vector<ScoredDoc>> Searcher::search(const Query& query, const TopDocs& top) const {
  return rank(*this, query, top, nullptr);
}

Result<TopAndCount> Searcher::search_with_count(const Query& query, const TopDocs& top) const {
  if (top.limit() == 0) return Error(ErrorKind::InvalidArgument, kLimitError);
  if (top.by_relevance()) return relevance_with_count(*this, query, top);
  TopAndCount out;
  std::vector<SegmentMatches> matches;
  for (const auto& seg : data_->segments) {
    // Up to two matches per column block, one pass over the matches ranks them for less than
    // visiting the best blocks first (see top_by_column), so that many are kept.
    const std::size_t cap = 2 * ((std::size_t{seg.max_doc()} + kColumnBlock - 1) / kColumnBlock);
    auto m = count_and_list(query, seg.data(), cap);
    if (!m.ok()) return std::move(m).error();
    out.count += m->count;
    matches.push_back(std::move(*m));
  }
  auto docs = rank(*this, query, top, &matches);
  if (!docs.ok()) return std::move(docs).error();
  out.docs = std::move(*docs);
  return out;
}

}  // namespace scrivel

// Relevance ranking against a brute-force BM25 over random small indexes: the same scores, the
// same order (equal scores in index order) and the same totals, over several segments and after
// they merge. Long postings (several blocks with different bounds) exercise the block skipping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>

#include "scrivel/scrivel.h"
#include "support/temp_dir.h"

namespace scrivel {
namespace {

// Draws random documents and queries from these few words and compares the engine's results with
// scores computed from plain token lists. random_doc fills a Document and its Model in step,
// random_query builds a tree of clauses, and Brute evaluates that tree on one model at a time.
// check() brings them together: it finds each model's address, ranks the models and compares
// count, page, scores and order. It needs exactly one model for each document in the index. The
// last test uses four fixed documents instead.
const char* kWords[] = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta", "iota", "kappa"};

// The tokens of one document as the analyzer split them. A field that produced no token has no
// entry in the map.
struct Model {
  std::uint64_t id = 0;
  std::map<std::uint32_t, std::vector<std::pair<std::string, std::uint32_t>>> tokens;  // field -> (term, position)
};

// The same definitions as the engine's, written out plainly.
constexpr double kK1 = 1.2, kB = 0.75;

class Relevance : public ::testing::Test {
 protected:
  void SetUp() override {
    SchemaBuilder b;
    id_ = b.add_u64_field("id", NumericOptions{}.set_stored());
    body_ = b.add_text_field("body", text_options());
    TextOptions title = text_options();
    // Title keeps no positions and no lengths, so random_leaf asks phrases of body_ only, and k()
    // is constant for this field.
    title.indexing->record = IndexRecordOption::WithFreqs;
    title.indexing->fieldnorms = false;
    title_ = b.add_text_field("title", title);
    tag_ = b.add_text_field("tag", string_options());
    schema_ = std::move(b).build();
    // Each run draws a new seed, so the printed value is needed to repeat a failing one.
    seed_ = std::random_device()();
    rng_.seed(seed_);
    std::cout << "seed " << seed_ << "\n";
  }

  // Skewed: the first words are common, some documents repeat a word many times.
  std::string word() { return kWords[std::min<std::size_t>(rng_() % 6, rng_() % std::size(kWords))]; }
  // Gives 0 to max_words words, and about one time in 15 another 40 to 339. One word chosen
  // beforehand takes an extra share of the places, which raises its term frequency.
  std::string random_text(int max_words) {
    std::string s;
    int n = static_cast<int>(rng_() % (max_words + 1));
    if (rng_() % 15 == 0) n += 40 + static_cast<int>(rng_() % 300);  // long: norms up to the 255 cap
    std::string repeated = word();
    for (int i = 0; i < n; ++i) s += (rng_() % 8 == 0 ? repeated : word()) + " ";
    return s;
  }

  // Runs the analyzer named in the schema entry, so that the model is split by the same rules as
  // the field it mirrors.
  void add_text(Document& doc, Model& m, Field f, const std::string& text) {
    doc.add_text(f, text);
    for (const auto& t : find_analyzer(schema_.entry(f).text.indexing->analyzer)->tokens(text)) {
      m.tokens[f.id].emplace_back(t.text, t.position);
    }
  }

  // Body is missing from about one document in ten, title from half and tag from a third, so
  // clauses also meet documents without their field.
  std::pair<Document, Model> random_doc(std::uint64_t id) {
    Document d;
    Model m;
    m.id = id;
    d.add_u64(id_, id);
    if (rng_() % 10) add_text(d, m, body_, random_text(12));
    if (rng_() % 2) add_text(d, m, title_, random_text(4));
    if (rng_() % 3) add_text(d, m, tag_, kWords[rng_() % 4]);
    return {d, m};
  }

  Query random_leaf() {
    switch (rng_() % 6) {
      case 0:
      case 1: return TermQuery{body_, word()};
      case 2: return TermQuery{title_, word()};
      // Documents carry only the first four words as tags, so a query for the fifth, "eps",
      // matches nothing.
      case 3: return TermQuery{tag_, std::string(kWords[rng_() % 5])};
      case 4: {
        PhraseQuery q;
        q.field = body_;
        std::size_t n = 1 + rng_() % 2;
        for (std::uint32_t i = 0; i < n; ++i) q.terms.push_back({i, word()});
        q.slop = rng_() % 4 == 0 ? 1 : 0;
        return q;
      }
      default: {
        PhraseQuery q;
        q.field = body_;
        q.prefix = true;
        q.terms.push_back({0, word().substr(0, 1 + rng_() % 2)});
        return q;
      }
    }
  }

  // depth bounds the nesting: check() passes 2, so a leaf lies at most two boolean levels down. On
  // average half the clauses are Should, a third Must and a sixth MustNot. A query of MustNot
  // clauses alone can occur, and eval() lets it match nothing.
  Query random_query(int depth) {
    Query q;
    if (depth == 0 || rng_() % 3 == 0) {
      q = random_leaf();
    } else {
      BooleanQuery b;
      std::size_t n = 1 + rng_() % 3;
      for (std::size_t i = 0; i < n; ++i) {
        auto r = rng_() % 6;
        Occur occur = r < 3 ? Occur::Should : (r < 5 ? Occur::Must : Occur::MustNot);
        b.clauses.push_back({occur, random_query(depth - 1)});
      }
      q = b;
    }
    if (rng_() % 4 == 0) {
      // A boost of 0 keeps the match but makes its score 0, so such documents still count and tie
      // with one another.
      const float boosts[] = {0.5f, 2.0f, 3.0f, 0.0f};
      q = BoostQuery{q, boosts[rng_() % 4]};
    }
    return q;
  }

  // Brute force over the models.
  struct Brute {
    const Relevance* t;
    const std::vector<Model>* models;
    // n and avgdl describe the whole collection, and check() sets them before the first eval().
    double n = 0;
    std::map<std::uint32_t, double> avgdl;

    std::vector<std::uint32_t> positions(const Model& m, Field f, const std::string& term, bool prefix) const {
      std::vector<std::uint32_t> out;
      auto it = m.tokens.find(f.id);
      if (it == m.tokens.end()) return out;
      for (const auto& [text, p] : it->second) {
        if (prefix ? text.rfind(term, 0) == 0 : text == term) out.push_back(p);
      }
      return out;
    }
    // Counts tokens up to the cap: 300 tokens give 255, a missing field 0.
    double dl(const Model& m, Field f) const {
      auto it = m.tokens.find(f.id);
      return static_cast<double>(std::min<std::size_t>(it == m.tokens.end() ? 0 : it->second.size(), 255));
    }
    // Valid because the models and n stay fixed while this object lives; mutable because eval() is
    // const.
    mutable std::map<std::tuple<std::uint32_t, std::string, bool>, double> idf_cache;
    double idf(Field f, const std::string& term, bool prefix) const {
      auto key = std::make_tuple(f.id, term, prefix);
      if (auto it = idf_cache.find(key); it != idf_cache.end()) return it->second;
      return idf_cache[key] = compute_idf(f, term, prefix);
    }
    // Rarer terms weigh more: with n = 4, a df of 1 gives ln(1 + 3.5 / 1.5) = 1.204 and a df of 2
    // gives ln 2 = 0.693.
    double compute_idf(Field f, const std::string& term, bool prefix) const {
      double df = 0;
      for (const auto& m : *models) df += positions(m, f, term, prefix).empty() ? 0 : 1;
      if (prefix) {
        // A prefix counts the documents of each expansion.
        std::map<std::string, int> dfs;
        for (const auto& m : *models) {
          auto it = m.tokens.find(f.id);
          if (it == m.tokens.end()) continue;
          std::set<std::string> seen;
          for (const auto& [text, p] : it->second) {
            // seen makes a document count once for each distinct word, however often the word is
            // repeated in it.
            if (text.rfind(term, 0) == 0 && seen.insert(text).second) ++dfs[text];
          }
        }
        df = 0;
        for (const auto& [_, c] : dfs) df += c;
        // A document holding two expansions is counted twice, so the sum could pass n; the cap
        // keeps n - df + 0.5 positive.
        df = std::min(df, n);
      }
      return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
    }
    // A longer document gets a larger k and so a lower score. At average length k is 1.2, at twice
    // the average 1.2 * (0.25 + 1.5) = 2.1.
    double k(const Model& m, Field f) const {
      if (!t->schema_.entry(f).has_fieldnorms()) return kK1;
      return kK1 * (1.0 - kB + kB * dl(m, f) / avgdl.at(f.id));
    }
    static double bm25(double weight, double tf, double k) { return weight * (tf * (kK1 + 1.0)) / (tf + k); }

    // Looks for one position per term, in order, with a total spread of at most span plus slop.
    // For offsets 0 and 1 and a slop of 1, positions 3 and 5 pass (2 <= 2), while 3 and 6 do not.
    bool phrase(const Model& m, const PhraseQuery& q) const {
      std::vector<std::vector<std::uint32_t>> pos;
      for (std::size_t i = 0; i < q.terms.size(); ++i) {
        pos.push_back(positions(m, q.field, q.terms[i].text, q.prefix && i + 1 == q.terms.size()));
        if (pos.back().empty()) return false;
      }
      std::uint32_t span = q.terms.back().offset - q.terms.front().offset;
      // Backtracks: when a position leads nowhere further on, the next one is tried. The type is
      // spelled out so that the lambda can call itself.
      std::function<bool(std::size_t, std::uint32_t, std::uint32_t)> go = [&](std::size_t i, std::uint32_t first,
                                                                              std::uint32_t prev) {
        if (i == q.terms.size()) return prev - first <= span + q.slop;
        for (std::uint32_t p : pos[i]) {
          // Gaps may be wider than in the query but not narrower, which also keeps the terms in
          // order.
          if (i > 0 && p < prev + (q.terms[i].offset - q.terms[i - 1].offset)) continue;
          if (go(i + 1, i == 0 ? p : first, p)) return true;
        }
        return false;
      };
      return go(0, 0, 0);
    }

    // nullopt means no match, which is different from a match that scores 0. Boosts multiply on
    // the way down, so a nested one applies on top of its parents, and a negative one counts as 0.
    std::optional<double> eval(const Query& query, const Model& m, double boost) const {
      const auto& node = query.node().v;
      if (const auto* q = std::get_if<BoostQuery>(&node)) return eval(q->query, m, boost * std::max(0.0, double{q->boost}));
      if (const auto* q = std::get_if<TermQuery>(&node)) {
        const auto& term = std::get<std::string>(q->value);
        double tf = static_cast<double>(positions(m, q->field, term, false).size());
        if (tf == 0) return std::nullopt;
        return bm25(boost * idf(q->field, term, false), tf, k(m, q->field));
      }
      if (const auto* q = std::get_if<PhraseQuery>(&node)) {
        if (!phrase(m, *q)) return std::nullopt;
        double sum = 0;
        for (std::size_t i = 0; i < q->terms.size(); ++i) {
          sum += idf(q->field, q->terms[i].text, q->prefix && i + 1 == q->terms.size());
        }
        // A phrase counts as a single occurrence however often it appears, weighted by the sum of
        // its terms' idf values.
        return bm25(boost * sum, 1.0, k(m, q->field));
      }
      const auto& b = std::get<BooleanQuery>(node);
      double musts = 0, shoulds = 0;
      bool has_must = false, any_should = false;
      for (const auto& c : b.clauses) {
        auto s = eval(c.query, m, boost);
        // One matching MustNot or one failing Must rejects the document, so the order of the
        // clauses does not affect what matches.
        if (c.occur == Occur::MustNot && s) return std::nullopt;
        if (c.occur == Occur::Must) {
          if (!s) return std::nullopt;
          has_must = true;
          musts += *s;
        }
        if (c.occur == Occur::Should && s) {
          any_should = true;
          shoulds += *s;
        }
      }
      // Without a Must, at least one Should has to match; with one, Should clauses only add to the
      // score.
      if (!has_must && !any_should) return std::nullopt;
      if (!has_must) return shoulds;
      return any_should ? musts + shoulds : musts;
    }
  };

  // The address map is rebuilt on each call because a merge gives documents new addresses. Models
  // are tied to documents by the stored id, so ids have to be unique.
  void check(Index& index, const std::vector<Model>& models, int queries) {
    auto reader = index.reader();
    ASSERT_TRUE(reader.ok());
    Searcher s = reader->searcher();
    std::map<std::uint64_t, DocAddress> address;
    for (SegmentOrdinal ord = 0; ord < s.segment_readers().size(); ++ord) {
      for (DocId d = 0; d < s.segment_readers()[ord].max_doc(); ++d) {
        auto doc = s.doc({ord, d});
        ASSERT_TRUE(doc.ok());
        address[*doc->first_u64(id_)] = {ord, d};
      }
    }
    Brute brute{this, &models, 0, {}, {}};
    brute.n = static_cast<double>(models.size());
    for (Field f : {body_, title_, tag_}) {
      double sum = 0, docs = 0;
      for (const auto& m : models) {
        sum += brute.dl(m, f);
        docs += brute.dl(m, f) > 0;
      }
      // The average covers only documents with tokens in the field: lengths 0, 4 and 8 give 6, not
      // 4. The 1.0 avoids dividing by zero when no document has the field.
      brute.avgdl[f.id] = docs == 0 ? 1.0 : sum / docs;
    }
    int ranked_many = 0;
    for (int qi = 0; qi < queries; ++qi) {
      Query q = random_query(2);
      std::vector<std::pair<double, DocAddress>> want;
      for (const auto& m : models) {
        if (auto score = brute.eval(q, m, 1.0)) want.emplace_back(*score, address[m.id]);
      }
      // Higher score first, then lower address. Addresses are unique, so the expected order is
      // fully determined.
      std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      // A third of the queries skip up to 39 hits, which may go past the last match and leave an
      // empty page.
      std::size_t limit = 1 + rng_() % 25, offset = rng_() % 3 == 0 ? rng_() % 40 : 0;
      auto got = s.search_with_count(q, TopDocs::with_limit(limit).and_offset(offset).order_by_relevance());
      ASSERT_TRUE(got.ok()) << got.error().message();
      SCOPED_TRACE(q.debug_string());
      ASSERT_EQ(got->count, want.size());
      // With 30 matches, an offset of 20 and a limit of 25, ten documents remain. The ASSERT on
      // this length also keeps want[offset + i] in range below.
      std::size_t expected_len = want.size() > offset ? std::min(limit, want.size() - offset) : 0;
      ASSERT_EQ(got->docs.size(), expected_len);
      if (want.size() > 100) ++ranked_many;
      for (std::size_t i = 0; i < got->docs.size(); ++i) {
        const auto& [score, addr] = want[offset + i];
        // Relative above a score of 1 and absolute below it, since the engine may add the same
        // terms in another order and round differently.
        const double tolerance = 1e-9 * std::max(1.0, score);
        EXPECT_NEAR(got->docs[i].relevance, score, tolerance) << "rank " << offset + i;
        // Another document only where the two scores tie within rounding.
        if (got->docs[i].address != addr) {
          auto other = std::find_if(want.begin(), want.end(), [&](const auto& w) { return w.second == got->docs[i].address; });
          ASSERT_NE(other, want.end());
          EXPECT_NEAR(other->first, score, tolerance) << "rank " << offset + i << " holds the wrong document";
        }
      }
    }
    // Guards the test itself: of 200 queries, more than 20 must match over 100 documents.
    EXPECT_GT(ranked_many, queries / 10) << "too few queries match enough documents to prune";
  }

  Field id_, body_, title_, tag_;
  Schema schema_;
  std::uint32_t seed_ = 0;
  std::mt19937 rng_;
  // A member of the fixture, so each test gets its own directory, which outlives the index
  // declared in the test body.
  testing::TempDir dir_;
};

TEST_F(Relevance, MatchesBruteForceBm25AcrossSegmentsAndAfterMerging) {
  // Only the presence of the variable counts, not its value.
  const bool long_run = std::getenv("KOR_LONG_TESTS") != nullptr;
  const int per_segment = long_run ? 400 : 150;
  auto index = Index::create(*Directory::open(dir_.path()), schema_);
  ASSERT_TRUE(index.ok());
  std::vector<Model> models;
  auto w = index->writer(1, 16'000'000);
  ASSERT_TRUE(w.ok());
  for (int c = 0; c < 7; ++c) {  // seven segments: below the merge threshold
    for (int i = 0; i < per_segment; ++i) {
      // The number of models so far serves as the next id, which keeps ids unique across commits.
      auto [doc, model] = random_doc(models.size());
      ASSERT_TRUE(w->add_document(std::move(doc)).ok());
      models.push_back(std::move(model));
    }
    ASSERT_TRUE(w->commit().ok());
  }
  check(*index, models, long_run ? 2000 : 200);
  auto [doc, model] = random_doc(models.size());
  ASSERT_TRUE(w->add_document(std::move(doc)).ok());
  models.push_back(std::move(model));
  ASSERT_TRUE(w->commit().ok());  // the eighth segment triggers a merge of all eight
  // Waits for the merge before the segments are counted; the writer is given up here and not used
  // again.
  ASSERT_TRUE(std::move(*w).wait_merging_threads().ok());
  ASSERT_EQ(index->reader()->searcher().segment_readers().size(), 1u);
  check(*index, models, long_run ? 2000 : 200);
}

// A page with its total visits every match of a dense query window by window: a segment of
// several windows, with windows that some clauses leave empty.
TEST_F(Relevance, MatchesBruteForceOverASegmentOfSeveralWindows) {
  auto index = Index::create(*Directory::open(dir_.path()), schema_);
  ASSERT_TRUE(index.ok());
  std::vector<Model> models;
  auto w = index->writer(1, 64'000'000);
  ASSERT_TRUE(w.ok());
  // One commit takes all the documents, and the ASSERT on the segment count confirms that they
  // ended up together.
  for (int i = 0; i < 10'000; ++i) {
    auto [doc, model] = random_doc(models.size());
    ASSERT_TRUE(w->add_document(std::move(doc)).ok());
    models.push_back(std::move(model));
  }
  ASSERT_TRUE(w->commit().ok());
  ASSERT_TRUE(std::move(*w).wait_merging_threads().ok());
  ASSERT_EQ(index->reader()->searcher().segment_readers().size(), 1u);
  // Brute force visits every model for each query, so 120 queries already mean 1.2 million
  // evaluations.
  check(*index, models, std::getenv("KOR_LONG_TESTS") != nullptr ? 600 : 120);
}

// Every body is one word long, so k is 1.2 and a score is just boost times idf: 0.693 for alpha,
// in two of four documents, and 1.204 for beta, in one.
TEST_F(Relevance, BoostsReorderAndTiesKeepIndexOrder) {
  auto index = Index::create(*Directory::open(dir_.path()), schema_);
  ASSERT_TRUE(index.ok());
  auto w = index->writer(1, 16'000'000);
  ASSERT_TRUE(w.ok());
  const char* bodies[] = {"alpha", "beta", "alpha", "gamma"};
  for (std::uint64_t i = 0; i < 4; ++i) {
    Document d;
    d.add_u64(id_, i);
    d.add_text(body_, bodies[i]);
    ASSERT_TRUE(w->add_document(std::move(d)).ok());
  }
  ASSERT_TRUE(w->commit().ok());
  Searcher s = index->reader()->searcher();
  // Returns doc ids in ranked order. Document 3 holds only gamma, matches neither clause and so is
  // absent from both lists.
  auto order = [&](float alpha_boost) {
    BooleanQuery q;
    q.clauses.push_back({Occur::Should, BoostQuery{TermQuery{body_, std::string("alpha")}, alpha_boost}});
    q.clauses.push_back({Occur::Should, TermQuery{body_, std::string("beta")}});
    auto got = s.search(q, TopDocs::with_limit(10).order_by_relevance());
    EXPECT_TRUE(got.ok());
    std::vector<DocId> ids;
    for (const auto& d : *got) ids.push_back(d.address.doc_id);
    return ids;
  };
  // "beta" is rarer, so it leads unboosted; equal "alpha" documents keep index order.
  EXPECT_EQ(order(1.0f), (std::vector<DocId>{1, 0, 2}));
  // Tripled, alpha scores 2.079 and passes beta's 1.204, while documents 0 and 2 still tie and
  // stay in index order.
  EXPECT_EQ(order(3.0f), (std::vector<DocId>{0, 2, 1}));
}

}  // namespace
}  // namespace scrivel

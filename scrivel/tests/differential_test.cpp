// Randomised differential test: every query kind against a brute-force scan of the same
// documents, over several segments, before and after merges.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "scrivel/scrivel.h"
#include "support/temp_dir.h"

namespace scrivel {
namespace {

// Checks the search engine against a plain scan of the same data. The fixture draws random
// documents and keeps beside each one a Model of what should have been indexed; it then draws
// random queries, each paired with a predicate over Model, and compares the two answers as
// matching sets, counts and ranked pages. One generator, rng_, feeds documents, queries and page
// sizes, so the order of draws decides what a seed produces. Merges can move documents, so
// check_queries first maps each stored id to its current address.
const char* kWords[] = {"alpha", "beta", "gamma", "delta", "Alpha", "eps", "zeta", "eta", "theta", "iota", "café", "b"};
const char* kTags[] = {"red", "green", "Blue", "", " red"};
const double kXs[] = {-2.5, -0.0, 0.0, 1.0, 1.5, 3.25, 1e10};

// Holds one document as it should look after analysis and date truncation, so that predicates
// compare with indexed values and not with the raw input. A text field that yielded no token has
// no entry in the map.
struct Model {
  std::uint64_t id = 0;
  // Field -> tokens (text, position) as indexed, positions already continued across values.
  std::map<std::uint32_t, std::vector<std::pair<std::string, std::uint32_t>>> tokens;
  std::vector<std::uint64_t> n;  // u64 "n", indexed, fast, 0-2 values
  std::uint64_t m = 0;           // u64 "m", exactly one value, fast
  std::vector<double> x;
  std::vector<std::int64_t> t;  // date, seconds precision (truncated nanos)
};

struct Fields {
  Field id, body, title, tag, n, m, x, t;
};

class Differential : public ::testing::Test {
 protected:
  void SetUp() override {
    SchemaBuilder b;
    f_.id = b.add_u64_field("id", NumericOptions{}.set_stored());
    f_.body = b.add_text_field("body", text_options());
    TextOptions title = text_options();
    // Title keeps frequencies but no positions, which makes a phrase query on it an error;
    // needs_positions_error depends on this choice.
    title.indexing->record = IndexRecordOption::WithFreqs;
    title.indexing->fieldnorms = false;
    f_.title = b.add_text_field("title", title);
    f_.tag = b.add_text_field("tag", string_options());
    f_.n = b.add_u64_field("n", indexed_options().set_fast());
    f_.m = b.add_u64_field("m", indexed_options().set_fast());
    f_.x = b.add_f64_field("x", indexed_options());
    f_.t = b.add_date_field("t", indexed_options());
    schema_ = std::move(b).build();
    // A fresh seed is drawn for each test and printed, so a failing run can be repeated by putting
    // the printed value in its place.
    seed_ = std::random_device()();
    rng_.seed(seed_);
    std::cout << "seed " << seed_ << "\n";
  }

  // Returns zero to eight words, so an empty text is possible. The run of 40 to 42 letters comes
  // in addition to the word that follows it.
  std::string random_text() {
    std::string s;
    int words = static_cast<int>(rng_() % 9);
    for (int i = 0; i < words; ++i) {
      if (rng_() % 25 == 0) s += std::string(40 + rng_() % 3, 'q') + " ";  // dropped, leaves a gap
      s += kWords[rng_() % std::size(kWords)];
      s += (rng_() % 4 == 0) ? ", " : " ";
    }
    return s;
  }

  // Adds one value to the document and its tokens to the model. The tokens come from the field's
  // own analyzer, so the model tests indexing and search but takes the analysis as given.
  void add_text(Document& doc, Model& model, Field field, std::uint32_t& base, const std::string& text) {
    doc.add_text(field, text);
    const auto& e = schema_.entry(field);
    std::uint32_t max_end = 0;
    for (const auto& tok : find_analyzer(e.text.indexing->analyzer)->tokens(text)) {
      model.tokens[field.id].emplace_back(tok.text, base + tok.position);
      max_end = std::max(max_end, base + tok.position + 1);
    }
    // Leaves one unused position between two values of a field. With tokens at 0 and 1, max_end is
    // 2 and the next value starts at 3, so a phrase without slop whose terms are one apart cannot
    // run from one value into the next. A value without tokens leaves base as it was.
    if (max_end > 0) base = max_end + 1;
  }

  std::pair<Document, Model> random_doc(std::uint64_t id) {
    Document d;
    Model m;
    m.id = id;
    d.add_u64(f_.id, id);
    std::uint32_t body_base = 0, title_base = 0, tag_base = 0;
    // About one document in ten gets two bodies and about one in eleven gets none; the second draw
    // happens only when the first did not choose two.
    int bodies = rng_() % 10 == 0 ? 2 : (rng_() % 10 == 0 ? 0 : 1);
    for (int i = 0; i < bodies; ++i) add_text(d, m, f_.body, body_base, random_text());
    if (rng_() % 2) add_text(d, m, f_.title, title_base, random_text());
    if (rng_() % 4) add_text(d, m, f_.tag, tag_base, kTags[rng_() % std::size(kTags)]);
    int ns = rng_() % 20 == 0 ? 2 : (rng_() % 10 == 0 ? 0 : 1);
    for (int i = 0; i < ns; ++i) {
      std::uint64_t v = rng_() % 30;
      d.add_u64(f_.n, v);
      m.n.push_back(v);
    }
    // The field m gets a value in every document because the ranked pages sort by it; with just 50
    // possible values, ties are frequent and the order among equals is tested too.
    m.m = rng_() % 50;
    d.add_u64(f_.m, m.m);
    if (rng_() % 3) {
      double x = kXs[rng_() % std::size(kXs)];
      d.add_f64(f_.x, x);
      m.x.push_back(x);
    }
    if (rng_() % 3) {
      // Times are 0 to 19 seconds plus 0, 0.4 or 0.8 of a second. The document receives the full
      // value and the model the truncated one: 5.8 s is kept as 5 s.
      std::int64_t ns_value = static_cast<std::int64_t>(rng_() % 20) * 1'000'000'000 + static_cast<std::int64_t>(rng_() % 3) * 400'000'000;
      d.add_date(f_.t, DateTime{ns_value});
      m.t.push_back(DateTime{ns_value}.truncated(DatePrecision::Seconds).nanos);
    }
    return {d, m};
  }

  // A random query and its brute-force predicate.
  struct Gen {
    // The two members must describe the same condition; a change to one without the other shows up
    // as a false mismatch in check_queries.
    Query query;
    std::function<bool(const Model&)> match;
  };

  // Passes the word through the default analyzer, since a term query has to name a token as it is
  // indexed. Taking element 0 requires that each entry of kWords gives at least one token.
  std::string word() {
    std::string w = kWords[rng_() % std::size(kWords)];
    return find_analyzer("default")->tokens(w)[0].text;
  }

  // Leaves the end open or makes it included or excluded, with equal chance. Callers draw the two
  // ends independently, so a lower end above the upper one does occur and must match nothing.
  Bound bound(Value v) {
    switch (rng_() % 3) {
      case 0: return Bound::unbounded();
      case 1: return Bound::included(std::move(v));
      default: return Bound::excluded(std::move(v));
    }
  }

  template <class T>
  static bool in_range(const T& v, const Bound& lo, const Bound& hi, std::function<T(const Value&)> get) {
    // An unbounded end passes all four tests without a call to get, so its value is never read as
    // a T. With 5 included and 8 excluded, the integers 5, 6 and 7 pass.
    if (lo.kind == BoundKind::Included && !(v >= get(lo.value))) return false;
    if (lo.kind == BoundKind::Excluded && !(v > get(lo.value))) return false;
    if (hi.kind == BoundKind::Included && !(v <= get(hi.value))) return false;
    if (hi.kind == BoundKind::Excluded && !(v < get(hi.value))) return false;
    return true;
  }

  static bool has_token(const Model& m, Field f, const std::string& text) {
    auto it = m.tokens.find(f.id);
    if (it == m.tokens.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const auto& p) { return p.first == text; });
  }

  // Exhaustive search over every choice of positions.
  static bool phrase_match(const Model& m, Field f, const PhraseQuery& q) {
    auto it = m.tokens.find(f.id);
    if (it == m.tokens.end()) return false;
    // Collects for each term the positions where it occurs in the document. A term that occurs
    // nowhere ends the search at once.
    std::vector<std::vector<std::uint32_t>> pos(q.terms.size());
    for (std::size_t i = 0; i < q.terms.size(); ++i) {
      bool prefix = q.prefix && i + 1 == q.terms.size();
      for (const auto& [text, p] : it->second) {
        // Searching backwards from index 0 can succeed only at the start of the text, so this is a
        // starts-with test. It applies to the last term alone, and only in a prefix phrase.
        if (prefix ? text.rfind(q.terms[i].text, 0) == 0 : text == q.terms[i].text) pos[i].push_back(p);
      }
      if (pos[i].empty()) return false;
    }
    // The distance from first to last term in an exact match. Slop is added to this total and not
    // granted per gap: for offsets 0 and 1, words at 0 and 2 match with slop 1, since 2 - 0 <= 1 +
    // 1, but not with slop 0.
    std::uint32_t span = q.terms.back().offset - q.terms.front().offset;
    std::function<bool(std::size_t, std::uint32_t, std::uint32_t)> go = [&](std::size_t i, std::uint32_t first,
                                                                            std::uint32_t prev) {
      if (i == q.terms.size()) return prev - first <= span + q.slop;
      for (std::uint32_t p : pos[i]) {
        // Neighbouring terms may lie further apart than their offsets say but never closer, so
        // slop cannot reorder words. The first term has no predecessor and may start anywhere.
        if (i > 0 && p < prev + (q.terms[i].offset - q.terms[i - 1].offset)) continue;
        if (go(i + 1, i == 0 ? p : first, p)) return true;
      }
      return false;
    };
    return go(0, 0, 0);
  }

  // Draws one query without clauses and its predicate. Lambdas that read f_ also capture this, so
  // they must not outlive the fixture; drawn values are captured by copy because they are locals
  // of the case.
  Gen leaf() {
    switch (rng_() % 13) {
      case 0: {
        std::string w = word();
        return {TermQuery{f_.body, w}, [=, this](const Model& m) { return has_token(m, f_.body, w); }};
      }
      case 1: {
        std::string tag = kTags[rng_() % std::size(kTags)];
        return {TermQuery{f_.tag, tag}, [=, this](const Model& m) { return has_token(m, f_.tag, tag); }};
      }
      case 2: {
        std::uint64_t v = rng_() % 30;
        return {TermQuery{f_.n, v}, [=](const Model& m) { return std::count(m.n.begin(), m.n.end(), v) > 0; }};
      }
      case 3: {
        // The comparison of doubles treats -0.0 and 0.0 as equal, so a query for either zero is
        // expected to find documents holding the other.
        double x = kXs[rng_() % std::size(kXs)];
        return {TermQuery{f_.x, x}, [=](const Model& m) { return std::count(m.x.begin(), m.x.end(), x) > 0; }};
      }
      case 4: {
        std::int64_t t = static_cast<std::int64_t>(rng_() % 20) * 1'000'000'000 + static_cast<std::int64_t>(rng_() % 2) * 300'000'000;
        // A term query on a date is expected to be cut to seconds like the documents. A query for
        // 7.3 s looks for 7 s and so finds documents given as 7.0, 7.4 or 7.8 s.
        std::int64_t tt = DateTime{t}.truncated(DatePrecision::Seconds).nanos;
        return {TermQuery{f_.t, DateTime{t}}, [=](const Model& m) { return std::count(m.t.begin(), m.t.end(), tt) > 0; }};
      }
      case 5:
      case 6: {
        PhraseQuery q;
        q.field = rng_() % 4 == 0 ? f_.title : f_.body;
        std::size_t len = 1 + rng_() % 3;
        std::uint32_t offset = 0;
        for (std::size_t i = 0; i < len; ++i) {
          q.terms.push_back({offset, word()});
          // One step in six skips a position, which gives phrases with a hole such as offsets 0, 1
          // and 3.
          offset += 1 + (rng_() % 6 == 0 ? 1 : 0);
        }
        q.slop = rng_() % 3 == 0 ? static_cast<std::uint32_t>(rng_() % 3) : 0;
        if (len >= 2 && rng_() % 3 == 0) {
          q.prefix = true;
          // Shortens the last word to one or two bytes. The first two bytes of the words in kWords
          // are plain ASCII, so the cut does not split a character.
          q.terms.back().text = q.terms.back().text.substr(0, 1 + rng_() % 2);
        }
        if (q.field == f_.title) {
          return {q, [](const Model&) { return false; }};  // no positions: an error is expected
        }
        return {q, [=, this](const Model& m) { return phrase_match(m, f_.body, q); }};
      }
      case 7: {
        Bound lo = bound(std::uint64_t{rng_() % 30}), hi = bound(std::uint64_t{rng_() % 30});
        Field f = rng_() % 2 ? f_.n : f_.m;
        auto get = [](const Value& v) { return std::get<std::uint64_t>(v); };
        return {RangeQuery{f, lo, hi}, [=, this](const Model& m) {
                  if (f == f_.m) return in_range<std::uint64_t>(m.m, lo, hi, get);
                  // One single value has to satisfy both ends. A document with the values 3 and 20
                  // does not match a range from 5 to 10, although it has a value on either side.
                  return std::any_of(m.n.begin(), m.n.end(), [&](auto v) { return in_range<std::uint64_t>(v, lo, hi, get); });
                }};
      }
      case 8: {
        Bound lo = bound(kXs[rng_() % std::size(kXs)]), hi = bound(kXs[rng_() % std::size(kXs)]);
        // Maps both zeros to 0.0 here and for the document's value below, so an excluded bound of
        // -0.0 also shuts out 0.0.
        auto get = [](const Value& v) { double d = std::get<double>(v); return d == 0.0 ? 0.0 : d; };
        return {RangeQuery{f_.x, lo, hi}, [=](const Model& m) {
                  return std::any_of(m.x.begin(), m.x.end(), [&](double v) { return in_range<double>(v == 0.0 ? 0.0 : v, lo, hi, get); });
                }};
      }
      case 9: {
        // Unlike the term query above, range bounds are compared without truncation. A document
        // given as 5.8 s is indexed as 5 s and therefore lies below an included lower bound of 5.5
        // s.
        Bound lo = bound(DateTime{static_cast<std::int64_t>(rng_() % 20) * 1'000'000'000 + 500'000'000});
        Bound hi = bound(DateTime{static_cast<std::int64_t>(rng_() % 20) * 1'000'000'000});
        auto get = [](const Value& v) { return std::get<DateTime>(v).nanos; };
        return {RangeQuery{f_.t, lo, hi}, [=](const Model& m) {
                  return std::any_of(m.t.begin(), m.t.end(), [&](auto v) { return in_range<std::int64_t>(v, lo, hi, get); });
                }};
      }
      case 10: {
        // Strings compare byte by byte as unsigned values, so a word that starts with a byte above
        // 0x7f would sort after the ASCII words.
        Bound lo = bound(word()), hi = bound(word());
        auto get = [](const Value& v) { return std::get<std::string>(v); };
        return {RangeQuery{f_.body, lo, hi}, [=, this](const Model& m) {
                  auto it = m.tokens.find(f_.body.id);
                  if (it == m.tokens.end()) return false;
                  return std::any_of(it->second.begin(), it->second.end(),
                                     [&](const auto& p) { return in_range<std::string>(p.first, lo, hi, get); });
                }};
      }
      case 11: {
        SetQuery q{f_.body, {}};
        std::set<std::string> words;
        // The set drops repeated words and sorts the rest, so the query receives distinct values
        // in ascending order. With k = 0 the list is empty and the query must match nothing.
        for (std::size_t i = 0, k = rng_() % 12; i < k; ++i) words.insert(word());
        for (const auto& w : words) q.values.push_back(w);
        return {q, [=, this](const Model& m) {
                  return std::any_of(words.begin(), words.end(), [&](const auto& w) { return has_token(m, f_.body, w); });
                }};
      }
      default: {
        Field f = std::vector<Field>{f_.body, f_.tag, f_.n, f_.x}[rng_() % 4];
        return {ExistsQuery{f}, [=, this](const Model& m) {
                  if (f == f_.n) return !m.n.empty();
                  if (f == f_.x) return !m.x.empty();
                  // The entry appears with a field's first token, so a document that was given a
                  // text without tokens counts as not having the field.
                  return m.tokens.count(f.id) > 0 && !m.tokens.at(f.id).empty();
                }};
      }
    }
  }

  Gen random_query(int depth) {
    int kind = static_cast<int>(rng_() % 10);
    // At depth 0 nothing nests further, which ends the recursion; above that, half of the draws
    // give a boolean query. Starting at depth 2, a query holds at most two levels of clauses.
    if (depth == 0 || kind < 5) {
      if (kind == 0 && rng_() % 3 == 0) return {all_query(), [](const Model&) { return true; }};
      if (kind == 1 && rng_() % 5 == 0) return {Query(), [](const Model&) { return false; }};
      return leaf();
    }
    std::size_t n = 1 + rng_() % 4;
    BooleanQuery b;
    std::vector<std::pair<Occur, std::function<bool(const Model&)>>> preds;
    for (std::size_t i = 0; i < n; ++i) {
      Gen g = random_query(depth - 1);
      // Relies on the values 0, 1 and 2 being those of the Occur enumerators.
      Occur o = static_cast<Occur>(rng_() % 3);
      b.clauses.push_back({o, g.query});
      preds.emplace_back(o, g.match);
    }
    return {b, [preds](const Model& m) {
              // With a Must clause present, Should clauses do not decide the match; without one,
              // at least one Should has to hit. A query made of MustNot clauses alone therefore
              // matches nothing. The loop has to finish before it accepts, since a later clause
              // can still refuse the document.
              bool any_must = false, any_should = false, should_hit = false;
              for (const auto& [o, p] : preds) {
                if (o == Occur::Must) {
                  any_must = true;
                  if (!p(m)) return false;
                } else if (o == Occur::MustNot) {
                  if (p(m)) return false;
                } else {
                  any_should = true;
                  should_hit = should_hit || p(m);
                }
              }
              if (any_must) return true;
              return any_should && should_hit;
            }};
  }

  // Title phrase queries must fail: the field records no positions.
  static bool needs_positions_error(const Query& q, Field title) {
    const auto& v = q.node().v;
    if (const auto* p = std::get_if<PhraseQuery>(&v)) return p->field == title;
    // Descends through nested boolean queries, because a title phrase at any depth can make the
    // whole search fail.
    if (const auto* b = std::get_if<BooleanQuery>(&v)) {
      return std::any_of(b->clauses.begin(), b->clauses.end(), [&](const auto& c) { return needs_positions_error(c.query, title); });
    }
    return false;
  }

  void check_queries(const Index& index, const std::vector<Model>& models, std::uint32_t query_seed, int queries) {
    // Makes the sequence of queries and pages depend on query_seed alone, not on how many draws
    // the documents took, so two calls with one seed ask the same questions.
    rng_.seed(query_seed);
    auto reader = index.reader();
    ASSERT_TRUE(reader.ok());
    Searcher s = reader->searcher();
    // Address of every document, through its stored id.
    std::map<std::uint64_t, DocAddress> address;
    for (SegmentOrdinal o = 0; o < s.segment_readers().size(); ++o) {
      for (DocId d = 0; d < s.segment_reader(o).max_doc(); ++d) {
        auto doc = s.doc({o, d});
        ASSERT_TRUE(doc.ok());
        address[*doc->first_u64(f_.id)] = {o, d};
      }
    }
    // Fewer addresses than models would mean that a document was lost or that two carried the same
    // id.
    ASSERT_EQ(address.size(), models.size());
    int selective = 0;  // queries that match some but not all documents
    for (int i = 0; i < queries; ++i) {
      Gen g = random_query(2);
      SCOPED_TRACE(g.query.debug_string());
      struct Ids : Collector<std::set<DocAddress>, std::vector<DocAddress>> {
        Result<std::unique_ptr<SegmentCollector<std::vector<DocAddress>>>> for_segment(SegmentOrdinal ord,
                                                                                      const SegmentReader&) const override {
          struct Seg : SegmentCollector<std::vector<DocAddress>> {
            SegmentOrdinal ord;
            std::vector<DocAddress> out;
            void collect(DocId d, Score) override { out.push_back({ord, d}); }
            std::vector<DocAddress> harvest() override { return out; }
          };
          auto seg = std::make_unique<Seg>();
          seg->ord = ord;
          return std::unique_ptr<SegmentCollector<std::vector<DocAddress>>>(std::move(seg));
        }
        Result<std::set<DocAddress>> merge(std::vector<std::vector<DocAddress>> fruits) const override {
          std::set<DocAddress> all;
          for (const auto& f : fruits) {
            for (std::size_t k = 0; k < f.size(); ++k) {
              // Within a segment, documents have to arrive in strictly ascending order. The set
              // would hide a document delivered twice, so repeats are caught here.
              EXPECT_TRUE(k == 0 || f[k - 1] < f[k]) << "documents out of order";
              all.insert(f[k]);
            }
          }
          return all;
        }
      };
      auto got = s.search(g.query, Ids());
      if (needs_positions_error(g.query, f_.title)) {
        // The error may be hidden when another clause empties the query first; when it comes, it names the field.
        if (!got.ok()) {
          EXPECT_EQ(got.error().message(), "The field 'title' does not have positions indexed");
        }
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().message();
      std::set<DocAddress> expected;
      std::vector<std::pair<std::uint64_t, DocAddress>> ranked;
      for (const auto& m : models) {
        if (!g.match(m)) continue;
        expected.insert(address[m.id]);
        ranked.emplace_back(m.m, address[m.id]);
      }
      ASSERT_EQ(*got, expected);
      if (!expected.empty() && expected.size() < models.size()) ++selective;
      auto count = s.search(g.query, Count());
      ASSERT_TRUE(count.ok());
      EXPECT_EQ(*count, expected.size());
      // Sorts by m from high to low and breaks ties by the lower address, the order the engine has
      // to produce.
      std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      // One time in three an offset of up to 29 is drawn, which can lie beyond the last match. For
      // 25 matches, offset 20 and limit 10, the expected page has five entries; for offset 25 or
      // more it is empty.
      std::size_t limit = 1 + rng_() % 20, offset = rng_() % 3 == 0 ? rng_() % 30 : 0;
      auto top = s.search(g.query, TopDocs::with_limit(limit).and_offset(offset).order_by_u64_field("m"));
      ASSERT_TRUE(top.ok());
      std::vector<std::pair<std::uint64_t, DocAddress>> want;
      for (std::size_t k = offset; k < ranked.size() && want.size() < limit; ++k) want.push_back(ranked[k]);
      std::vector<std::pair<std::uint64_t, DocAddress>> have;
      for (const auto& d : *top) have.emplace_back(d.score, d.address);
      EXPECT_EQ(have, want);
      // The page and the total in one call: the same answers.
      auto both = s.search_with_count(g.query, TopDocs::with_limit(limit).and_offset(offset).order_by_u64_field("m"));
      ASSERT_TRUE(both.ok());
      EXPECT_EQ(both->count, expected.size());
      EXPECT_EQ(both->docs, *top);
    }
    // Queries that match nothing or everything prove little, so more than a quarter must fall in
    // between. Title phrases are skipped above yet still count in the total.
    EXPECT_GT(selective, queries / 4) << "the generator makes too few informative queries";
  }

  testing::TempDir dir_;
  Fields f_;
  Schema schema_;
  std::uint32_t seed_ = 0;
  std::mt19937 rng_;
};

TEST_F(Differential, EveryQueryKindMatchesBruteForceBeforeAndAfterMerges) {
  const bool long_run = std::getenv("KOR_LONG_TESTS") != nullptr;
  const int docs = long_run ? 5000 : 600;
  const int queries = long_run ? 3000 : 300;
  auto index = Index::create(*Directory::open(dir_.path()), schema_);
  ASSERT_TRUE(index.ok());
  std::vector<Model> models;
  {
    auto w = index->writer(2, 32'000'000);
    ASSERT_TRUE(w.ok());
    // Ten commits: the merge policy merges once eight small segments exist.
    for (int i = 0; i < docs; ++i) {
      auto [doc, model] = random_doc(static_cast<std::uint64_t>(i));
      ASSERT_TRUE(w->add_document(std::move(doc)).ok());
      models.push_back(std::move(model));
      if ((i + 1) % (docs / 10) == 0) {
        ASSERT_TRUE(w->commit().ok());
      }
    }
    ASSERT_TRUE(w->commit().ok());
    std::uint32_t query_seed = seed_ + 1;
    // Merging ends before the queries run, so they see a settled set of segments. The call
    // consumes the writer.
    ASSERT_TRUE(std::move(*w).wait_merging_threads().ok());
    check_queries(*index, models, query_seed, queries);
  }
  auto reader = index->reader();
  EXPECT_LT(reader->searcher().segment_readers().size(), 10u) << "no merge happened";
}

TEST_F(Differential, SameResultsBeforeAndAfterMerging) {
  auto index = Index::create(*Directory::open(dir_.path()), schema_);
  ASSERT_TRUE(index.ok());
  std::vector<Model> models;
  auto w = index->writer(1, 16'000'000);
  ASSERT_TRUE(w.ok());
  for (int c = 0; c < 7; ++c) {  // seven segments: below the merge threshold
    for (int i = 0; i < 40; ++i) {
      // The number of models so far serves as the id, which keeps ids unique and dense across the
      // commits.
      auto [doc, model] = random_doc(models.size());
      ASSERT_TRUE(w->add_document(std::move(doc)).ok());
      models.push_back(std::move(model));
    }
    ASSERT_TRUE(w->commit().ok());
  }
  EXPECT_EQ(index->reader()->searcher().segment_readers().size(), 7u);
  // The same seed is used again after the merge, so the same 150 queries run on seven segments and
  // then on one. The expected answers are computed anew, as one more document has joined by then.
  check_queries(*index, models, seed_ + 7, 150);
  auto [doc, model] = random_doc(models.size());
  ASSERT_TRUE(w->add_document(std::move(doc)).ok());
  models.push_back(std::move(model));
  ASSERT_TRUE(w->commit().ok());  // the eighth segment triggers a merge of all eight
  ASSERT_TRUE(std::move(*w).wait_merging_threads().ok());
  EXPECT_EQ(index->reader()->searcher().segment_readers().size(), 1u);
  check_queries(*index, models, seed_ + 7, 150);
}

}  // namespace
}  // namespace scrivel

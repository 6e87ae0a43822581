// Similar terms: the automaton walk through the dictionaries finds exactly the terms within the
// edit distance, with their document counts over every segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "scrivel/scrivel.h"
#include "support/post_schema.h"
#include "support/temp_dir.h"

namespace scrivel {
namespace {

using testing::PostFields;
using testing::TempDir;

// Edit distance by characters (code points), the plain table.
std::uint32_t distance(std::u32string_view a, std::u32string_view b) {
  // One row serves for the whole table. Before step i, row[j] is the distance from the first i - 1
  // characters of a to the first j of b. The starting row is for an empty a, so against "ab" it
  // reads 0, 1, 2.
  std::vector<std::uint32_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<std::uint32_t>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which the inner loop has overwritten by the time
    // the substitution needs it.
    std::uint32_t diagonal = row[0];
    row[0] = static_cast<std::uint32_t>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::uint32_t up = row[j];
      // The cheapest of dropping a character, adding one, and matching or replacing one. Swapping
      // neighbours has no case of its own, so "ab" to "ba" costs 2.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// Distances count characters, so "café" and "cafe" are 1 apart although é takes two bytes.
std::u32string utf32(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length and its low bits start the value. For é (C3 A9), n is 2 and
    // (0x03 << 6) | 0x29 gives 0xE9. The input must be well-formed UTF-8.
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t v = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(v);
    i += n;
  }
  return out;
}

class SimilarTermsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = Index::create(*Directory::open(dir_.path()), testing::post_schema(&f_));
    ASSERT_TRUE(index.ok()) << index.error().message();
    index_ = std::make_unique<Index>(std::move(*index));
  }

  void commit(const std::vector<std::string>& bodies) {
    auto w = index_->writer(1, 16'000'000);
    ASSERT_TRUE(w.ok()) << w.error().message();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      ASSERT_TRUE(w->add_document(testing::post(f_, static_cast<int>(i), bodies[i], 1000 + i)).ok());
    }
    ASSERT_TRUE(w->commit().ok());
  }

  // Members are destroyed in reverse order, so the index goes before the directory holding its
  // files is removed.
  TempDir dir_;
  PostFields f_;
  std::unique_ptr<Index> index_;
};

// Against the whole listing measured one by one, for words present and absent, near the start
// and end of the dictionary, with accents, over three segments.
TEST_F(SimilarTermsTest, FindsExactlyTheTermsWithinTheDistance) {
  // A fixed seed gives the same words on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string letters = "abcdeor";
  std::vector<std::string> words = {"coffee", "cofee", "toffee", "coffees", "café", "cafe", "caff", "a", "ab"};
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    const int n = 1 + static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) w += letters[rng() % letters.size()];
    words.push_back(w);
  }
  for (int segment = 0; segment < 3; ++segment) {
    std::vector<std::string> bodies;
    // Starting at the segment number and stepping by 3 splits the words over the three commits:
    // segment 0 takes words 0, 3, 6 and so on.
    for (std::size_t i = static_cast<std::size_t>(segment); i < words.size(); i += 3) bodies.push_back(words[i] + " " + words[(i * 7) % words.size()]);
    commit(bodies);
  }
  auto reader = index_->reader();
  ASSERT_TRUE(reader.ok());
  const Searcher searcher = reader->searcher();
  auto all = searcher.term_frequencies(f_.body);
  ASSERT_TRUE(all.ok());
  for (std::string query : {"coffee", "cofee", "cafe", "caffe", "a", "ab", "dood", "rrrrrrr", "zzz", "ébc", ""}) {
    for (std::uint32_t edits : {1u, 2u}) {
      for (bool same_start : {false, true}) {
        SCOPED_TRACE(query + " ~" + std::to_string(edits) + (same_start ? " same start" : ""));
        std::map<std::string, std::uint64_t> expected;
        for (const auto& t : *all) {
          const auto a = utf32(t.term), b = utf32(query);
          // An empty query has no first character, so with same_start it must find nothing.
          if (same_start && (a.empty() || b.empty() || a[0] != b[0])) continue;
          if (distance(a, b) <= edits) expected[t.term] = t.doc_freq;
        }
        // The limit is far above the number of distinct terms, so it cuts nothing off and the
        // comparison is with the full set.
        auto got = searcher.similar_terms(f_.body, query, edits, same_start, 1'000'000);
        ASSERT_TRUE(got.ok()) << got.error().message();
        std::map<std::string, std::uint64_t> found;
        for (std::size_t i = 0; i < got->size(); ++i) {
          found[(*got)[i].term] = (*got)[i].doc_freq;
          // The order is checked here because the map used for the comparison sorts by term and
          // loses it.
          if (i > 0) EXPECT_GE((*got)[i - 1].doc_freq, (*got)[i].doc_freq) << "not most frequent first";
        }
        EXPECT_EQ(found, expected);
      }
    }
  }
  // The limit keeps the most frequent.
  auto top = searcher.similar_terms(f_.body, "abc", 2, false, 3);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->size(), 3u);
}

}  // namespace
}  // namespace scrivel

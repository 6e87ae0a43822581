// Term listings: a field's terms with their document frequencies, per segment and merged over a
// snapshot, deletions and merges included.
#include <gtest/gtest.h>

#include <map>

#include "scrivel/scrivel.h"
#include "support/post_schema.h"
#include "support/temp_dir.h"

namespace scrivel {
namespace {

using testing::PostFields;
using testing::TempDir;

class TermListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = Index::create(*Directory::open(dir_.path()), testing::post_schema(&f_));
    ASSERT_TRUE(index.ok()) << index.error().message();
    index_ = std::make_unique<Index>(std::move(*index));
  }

  // One commit (so one segment) of the given bodies; attachment_count = the body's index.
  void commit(const std::vector<std::string>& bodies, bool delete_all_first = false) {
    auto w = index_->writer(1, 16'000'000);
    ASSERT_TRUE(w.ok()) << w.error().message();
    if (delete_all_first) w->delete_all_documents();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      Document d = testing::post(f_, static_cast<int>(i), bodies[i], 1000 + i);
      d.add_u64(f_.attachment_count, i % 2);
      ASSERT_TRUE(w->add_document(std::move(d)).ok());
    }
    ASSERT_TRUE(w->commit().ok());
  }

  std::map<std::string, std::uint64_t> listing(Field field) {
    auto r = index_->reader();
    EXPECT_TRUE(r.ok());
    auto terms = r->searcher().term_frequencies(field);
    EXPECT_TRUE(terms.ok()) << terms.error().message();
    std::map<std::string, std::uint64_t> out;
    if (!terms.ok()) return out;
    std::string previous;
    for (const auto& t : *terms) {
      EXPECT_TRUE(out.empty() || previous < t.term) << "not in byte order: " << t.term;
      previous = t.term;
      out[t.term] = t.doc_freq;
    }
    return out;
  }

  TempDir dir_;
  PostFields f_;
  std::unique_ptr<Index> index_;
};

using Listing = std::map<std::string, std::uint64_t>;

TEST_F(TermListingTest, SumsDocumentFrequenciesOverSegments) {
  // A term counts once per document however often it appears; segments add up.
  commit({"cat dog", "cat cat", "bird"});
  commit({"dog", "zebra cat"});
  EXPECT_EQ(listing(f_.body), (Listing{{"bird", 1}, {"cat", 3}, {"dog", 2}, {"zebra", 1}}));

  auto r = index_->reader();
  ASSERT_EQ(r->searcher().segment_readers().size(), 2u);
  Listing first;
  ASSERT_TRUE(r->searcher().segment_reader(0).for_each_term(f_.body, [&](std::string_view t, std::uint32_t df) {
    first[std::string(t)] = df;
    return true;
  }).ok());
  EXPECT_EQ(first, (Listing{{"bird", 1}, {"cat", 2}, {"dog", 1}}));

  // The visitor stops the walk.
  std::vector<std::string> seen;
  ASSERT_TRUE(r->searcher().segment_reader(0).for_each_term(f_.body, [&](std::string_view t, std::uint32_t) {
    seen.emplace_back(t);
    return seen.size() < 2;
  }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"bird", "cat"}));
}

TEST_F(TermListingTest, NumericTermsDecodeToTheirValues) {
  commit({"a", "b", "c"});
  std::map<std::uint64_t, std::uint64_t> counts;
  for (const auto& [term, df] : listing(f_.attachment_count)) counts[u64_of_term(term).value()] = df;
  EXPECT_EQ(counts, (std::map<std::uint64_t, std::uint64_t>{{0, 2}, {1, 1}}));
  EXPECT_EQ(u64_of_term(std::string("\0\0\0\0\0\0\x01\x02", 8)), 258u);
  EXPECT_EQ(u64_of_term("short"), std::nullopt);
}

TEST_F(TermListingTest, DeletedDocumentsAreNotCounted) {
  commit({"old words", "old"});
  EXPECT_EQ(listing(f_.body), (Listing{{"old", 2}, {"words", 1}}));
  // Deleted and replaced in one commit: only the new documents count, in the listing as in a
  // count of matches.
  commit({"new words"}, /*delete_all_first=*/true);
  EXPECT_EQ(listing(f_.body), (Listing{{"new", 1}, {"words", 1}}));
  // Deleted without a replacement: nothing is left.
  commit({}, /*delete_all_first=*/true);
  EXPECT_EQ(listing(f_.body), Listing{});
}

TEST_F(TermListingTest, SurvivesMergesAndRefusesFieldsWithoutTerms) {
  // Twelve commits, which the writer may merge in the background; the listing must
  // be the same whatever the segment layout.
  Listing expected;
  for (int i = 0; i < 12; ++i) {
    commit({"w" + std::to_string(i % 4) + " shared"});
    ++expected["w" + std::to_string(i % 4)];
    ++expected["shared"];
  }
  EXPECT_EQ(listing(f_.body), expected);

  auto r = index_->reader();
  SchemaBuilder b;
  b.add_text_field("stored_only", TextOptions{}.set_stored());
  auto other_dir = TempDir();
  auto other = Index::create(*Directory::open(other_dir.path()), std::move(b).build());
  ASSERT_TRUE(other.ok());
  auto terms = other->reader()->searcher().term_frequencies(Field{0});
  ASSERT_FALSE(terms.ok());
  EXPECT_EQ(terms.error().kind(), ErrorKind::Schema);
  EXPECT_FALSE(r->searcher().term_frequencies(Field{99}).ok());
}

}  // namespace
}  // namespace scrivel

// Index lifecycle, writer rules, readers, document retrieval and the built-in collectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "scrivel/scrivel.h"
#include "support/post_schema.h"
#include "support/temp_dir.h"

namespace scrivel {
namespace {

using testing::PostFields;
using testing::TempDir;

// Tests the index from creation through writing and merging to reading back. Each test gets an
// empty index in its own temporary directory; it adds documents through a writer, which holds an
// exclusive lock, makes them visible by a commit and then looks at them through a fresh reader.
// Expected results are worked out by hand or by a plain scan of the input. Many tests write with
// one thread so that one commit gives one segment, and several use eight segments because that
// number sets off a merge.
class IndexTest : public ::testing::Test {
 protected:
  // Fills f_ together with the schema, so the handles fit this index. A fatal failure here keeps
  // the test body from running, so tests can use index_ without a null check.
  void SetUp() override {
    schema_ = testing::post_schema(&f_);
    auto index = Index::create(*Directory::open(dir_.path()), schema_);
    ASSERT_TRUE(index.ok()) << index.error().message();
    index_ = std::make_unique<Index>(std::move(*index));
  }

  // Adds posts n = from..to-1 with body "word<n % 3> common" and timeu = 1000 + n, and commits.
  void add_posts(int from, int to) {
    // The writer lives until the end of the function, which frees the lock for the next call; a
    // caller must not hold a writer of its own. For posts 0 to 29, each of word0, word1 and word2
    // occurs in ten documents.
    auto w = index_->writer(1, 16'000'000);
    ASSERT_TRUE(w.ok()) << w.error().message();
    for (int n = from; n < to; ++n) {
      ASSERT_TRUE(w->add_document(testing::post(f_, n, "word" + std::to_string(n % 3) + " common", 1000 + n)).ok());
    }
    ASSERT_TRUE(w->commit().ok());
  }

  // Opens a new reader on each call and so sees the latest commit. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value; a failed search counts as 0.
  std::uint64_t count(const Query& q) {
    auto r = index_->reader();
    EXPECT_TRUE(r.ok());
    auto n = r->searcher().search(q, Count());
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : 0;
  }

  Query term(const std::string& t) { return TermQuery{f_.body, t}; }

  TempDir dir_;
  PostFields f_;
  Schema schema_;
  std::unique_ptr<Index> index_;
};

TEST_F(IndexTest, CreateRefusesExistingIndexAndOpenReadsStoredSchema) {
  auto again = Index::create(*Directory::open(dir_.path()), schema_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Index already exists");
  auto opened = Index::open(*Directory::open(dir_.path()));
  // Nothing of schema_ was passed to open, so the fields, the positions of body and the compressor
  // name must come from what create stored.
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->schema().num_fields(), schema_.num_fields());
  EXPECT_TRUE(opened->schema().entry(*opened->schema().get_field("body")).has_positions());
  EXPECT_EQ(opened->settings().docstore_compressor, "lz4");
}

TEST_F(IndexTest, DamagedSegmentFileIsRefusedWhenMapped) {
  add_posts(0, 300);
  // Every segment file, flipped at its first, middle and last byte and truncated: opening a
  // reader maps and checks the segment, and fails as Corrupted rather than read past an end
  // or give a wrong count.
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const auto ext = e.path().extension();
    if (ext == ".idx" || ext == ".pst" || ext == ".pos" || ext == ".str") files.push_back(e.path());
  }
  // One commit by one thread gives one segment, hence exactly one file of each of the four kinds.
  ASSERT_EQ(files.size(), 4u);
  for (const auto& file : files) {
    std::string original;
    {
      std::ifstream in(file, std::ios::binary);
      original.assign(std::istreambuf_iterator<char>(in), {});
    }
    // An empty file would make size() - 1 wrap round in the offsets below.
    ASSERT_FALSE(original.empty());
    std::vector<std::string> damaged;
    for (std::size_t at : {std::size_t{0}, original.size() / 2, original.size() - 1}) {
      damaged.push_back(original);
      // The exclusive or flips a single bit, so the byte is certain to differ from the original.
      damaged.back()[at] = static_cast<char>(damaged.back()[at] ^ 0x10);
    }
    damaged.push_back(original.substr(0, original.size() - 1));
    damaged.push_back("");
    for (std::size_t i = 0; i < damaged.size(); ++i) {
      SCOPED_TRACE(file.filename().string() + " damage " + std::to_string(i));
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before the reader opens it.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged[i];
      auto reader = Index::open(*Directory::open(dir_.path()))->reader();
      ASSERT_FALSE(reader.ok());
      EXPECT_EQ(reader.error().kind(), ErrorKind::Corrupted) << reader.error().message();
    }
    // Puts the file back before the next one is damaged, so each failure has a single cause; the
    // count after the loop confirms that the index works again.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << original;
  }
  EXPECT_EQ(count(term("common")), 300u);
}

TEST(IndexSetup, DirectoryAndSettingsErrors) {
  TempDir dir;
  EXPECT_FALSE(Directory::open(dir.path() / "missing").ok());
  EXPECT_FALSE(Index::open(*Directory::open(dir.path())).ok());  // no metadata
  IndexSettings zstd;
  zstd.docstore_compressor = "zstd";
  // The refused create must leave no index behind, or the valid create after it would fail because
  // one already exists.
  EXPECT_FALSE(Index::create(*Directory::open(dir.path()), testing::post_schema(), zstd).ok());
  EXPECT_TRUE(Index::create(*Directory::open(dir.path()), testing::post_schema()).ok());
  // A stored compressor other than none/lz4 is refused when the settings are read.
  auto text = std::filesystem::path(dir.path() / "meta.json");
  std::string meta;
  {
    std::ifstream in(text);
    meta.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto at = meta.find("\"lz4\"");
  ASSERT_NE(at, std::string::npos);
  // The five characters replaced include both quotation marks, so the file stays well-formed JSON
  // and only the compressor's name can be the reason for the refusal.
  meta.replace(at, 5, "\"zstd\"");
  std::ofstream(text) << meta;
  EXPECT_FALSE(Index::open(*Directory::open(dir.path())).ok());
}

TEST(Version, String) { EXPECT_EQ(version_string(), "scrivel v0.1.0, index_format v2"); }

TEST_F(IndexTest, WriterMemoryBoundsAndLock) {
  // The limit applies per thread: 16,000,000 bytes over two threads is 8,000,000 each, below the
  // minimum. The writer opened next with 32,000,000 has 16,000,000 each and passes.
  auto small = index_->writer(2, 16'000'000);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().message(), "The memory arena in bytes per thread needs to be at least 15000000.");
  auto big = index_->writer(1, 5'000'000'000);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "The memory arena in bytes per thread cannot exceed 4293967294");
  // Succeeds only if the two refused attempts above did not keep the lock.
  auto first = index_->writer(2, 32'000'000);
  ASSERT_TRUE(first.ok());
  auto second = index_->writer(1, 16'000'000);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
            "`IndexWriter` working on this `Directory`, in this process or in a different process.");
  { IndexWriter released = std::move(*first); }
  EXPECT_TRUE(index_->writer(1, 16'000'000).ok());  // the lock is free again
}

TEST_F(IndexTest, CommitIsVisibleAndReleaseWithoutCommitRollsBack) {
  add_posts(0, 30);
  EXPECT_EQ(count(all_query()), 30u);
  EXPECT_EQ(count(term("word1")), 10u);
  {
    auto w = index_->writer(1, 16'000'000);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->add_document(testing::post(f_, 99, "word1", 5)).ok());
  }  // released without commit
  EXPECT_EQ(count(all_query()), 30u);
  auto w = index_->writer(2, 32'000'000);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->add_document(testing::post(f_, 100, "word1", 5)).ok());
  ASSERT_TRUE(w->rollback().ok());
  // After a rollback the writer stays usable, and this commit must not bring the dropped document
  // back.
  auto stamp = w->commit();
  ASSERT_TRUE(stamp.ok());
  EXPECT_EQ(count(all_query()), 30u);
}

TEST_F(IndexTest, DeleteAllTakesEffectAtCommitAndOldSearchersKeepTheirSnapshot) {
  add_posts(0, 20);
  auto before = index_->reader();
  ASSERT_TRUE(before.ok());
  // This searcher is taken before the deletion and has to keep answering from the segments it was
  // opened on.
  Searcher old = before->searcher();
  auto w = index_->writer(1, 16'000'000);
  ASSERT_TRUE(w.ok());
  Opstamp committed = w->commit_opstamp();
  // The stamp returned is that of the last commit, so the call by itself does not advance the
  // commit stamp.
  EXPECT_EQ(w->delete_all_documents(), committed);
  EXPECT_EQ(count(all_query()), 20u);  // not committed yet
  ASSERT_TRUE(w->commit().ok());
  EXPECT_EQ(count(all_query()), 0u);
  EXPECT_EQ(*old.search(all_query(), Count()), 20u);
  // Reads a stored document, not just a count, to show that the old snapshot can still reach its
  // document store after the deletion was committed.
  auto doc = old.doc({0, 3});
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->first_text(f_.url), "https://example.org/3");
  // The reader with the reload policy follows the commit.
  EXPECT_EQ(*before->searcher().search(all_query(), Count()), 0u);
}

// Terms are written in byte order; keys that share long prefixes or hold bytes above 0x7f must
// still be found one by one.
TEST_F(IndexTest, EveryTermIsFoundWhateverItsPrefix) {
  // The ids are out of order, so the index has to sort them. Several are prefixes of others or
  // differ in the last byte alone. One literal is written in two parts because the letter a after
  // \xA9 would otherwise be read as a further hex digit.
  const std::vector<std::string> ids = {"abcdefgh", "abcdefghij", "abcdefghi", "abcdefg", "abcdefgh!",
                                        "abcdefghijklmnopq", "abcdefghijklmnopr", "a", "zz", "\xC3\xA9",
                                        "\xC3\xA9" "a", "\xE6\x9D\xB1\xE4\xBA\xAC", "~", "A"};
  {
    auto w = index_->writer(1, 16'000'000);
    ASSERT_TRUE(w.ok());
    for (std::size_t n = 0; n < ids.size(); ++n) {
      Document d;
      d.add_text(f_.id, ids[n]);
      d.add_u64(f_.timeu, n);
      ASSERT_TRUE(w->add_document(std::move(d)).ok());
    }
    ASSERT_TRUE(w->commit().ok());
  }
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(count(TermQuery{f_.id, id}), 1u);
  }
  // This absent key sorts between two present ones, after abcdefgh and before abcdefgh!, so a
  // lookup that stops at a neighbour would wrongly count 1.
  EXPECT_EQ(count(TermQuery{f_.id, "abcdefgh\x01"}), 0u);
}

// Positions far into a text, reached by steps of one byte and of several bytes, keep their
// distances: a phrase whose words are recorded through different steps still matches, in a
// fresh segment and after a merge of segments.
TEST_F(IndexTest, PhrasesFarIntoLongTextsMatch) {
  std::vector<std::string> words(400, "filler");
  // The steps between positions differ in size: alpha goes from 10 to 300, a step of 290 that does
  // not fit in a byte, while the steps of beta are 120, 120 and 61. The words stand next to each
  // other only at 300 and 301, and in that order, so the reversed phrase must find nothing.
  for (int at : {10, 300}) words[at] = "alpha";
  for (int at : {120, 240, 301}) words[at] = "beta";
  std::string text;
  for (const auto& w : words) text += w + " ";
  {
    auto w = index_->writer(1, 16'000'000);
    ASSERT_TRUE(w.ok());
    Document d;
    d.add_text(f_.body, text);
    d.add_u64(f_.timeu, 1);
    ASSERT_TRUE(w->add_document(std::move(d)).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  const Query phrase = PhraseQuery{f_.body, {PhraseTerm{0, "alpha"}, PhraseTerm{1, "beta"}}};
  const Query reversed = PhraseQuery{f_.body, {PhraseTerm{0, "beta"}, PhraseTerm{1, "alpha"}}};
  EXPECT_EQ(count(phrase), 1u);
  EXPECT_EQ(count(reversed), 0u);
  for (int i = 0; i < 8; ++i) add_posts(i, i + 1);  // enough segments for a merge
  // add_posts drops its writer without waiting for merges, so a further writer is opened just to
  // wait before the phrases are counted again.
  auto w = index_->writer(1, 16'000'000);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(std::move(*w).wait_merging_threads().ok());
  EXPECT_EQ(count(phrase), 1u);
  EXPECT_EQ(count(reversed), 0u);
}

// Phrases over terms of very different densities, each over many postings blocks: every
// document where the words meet in order is found, alone and when a conjunction seeks the
// phrase forward, with the rarer word first or last.
TEST_F(IndexTest, PhrasesOverManyBlocksFindEveryMeeting) {
  constexpr int kDocs = 6000;
  const std::vector<std::string> vocab = {"alpha", "beta", "gamma", "delta"};
  // The weights add up to 96, so alpha makes up over 60 percent of the drawn words and delta about
  // one percent. That gives postings lists of very different lengths.
  const std::vector<int> weights = {60, 25, 10, 1};
  // The fixed seed makes the engine's numbers the same on each run.
  std::mt19937 rng(7);
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  std::vector<std::vector<std::string>> texts(kDocs);
  {
    auto w = index_->writer(1, 64'000'000);
    ASSERT_TRUE(w.ok());
    for (int n = 0; n < kDocs; ++n) {
      std::string body = n % 13 == 0 ? "marker" : "plain";
      texts[n].push_back(body);
      // Adds one to six words after the leading one. The same words go into texts[n] and into the
      // body, so the list stays a true copy of what is indexed.
      for (int k = static_cast<int>(rng() % 6); k >= 0; --k) {
        texts[n].push_back(vocab[pick(rng)]);
        body += " " + texts[n].back();
      }
      ASSERT_TRUE(w->add_document(testing::post(f_, n, body, 1000 + n)).ok());
    }
    ASSERT_TRUE(w->commit().ok());
  }
  auto matching = [&](const Query& q) {
    auto r = index_->reader();
    EXPECT_TRUE(r.ok());
    // The limit equals the number of documents, so no match is cut off. Ascending timeu gives
    // ascending n, and since timeu is 1000 + n, taking 1000 from the score gives back n in the
    // order of the expected list.
    auto top = r->searcher().search(q, TopDocs::with_limit(kDocs).order_by_u64_field("timeu", Order::Asc));
    EXPECT_TRUE(top.ok()) << top.error().message();
    std::vector<int> ns;
    if (top.ok()) {
      for (const auto& d : *top) ns.push_back(static_cast<int>(d.score) - 1000);
    }
    return ns;
  };
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"alpha", "beta"}, {"beta", "alpha"}, {"delta", "alpha"},
                                             {"alpha", "delta"}, {"alpha", "gamma", "alpha"}, {"gamma", "delta", "beta"},
                                             {"alpha", "alpha"}}) {
    PhraseQuery phrase{f_.body, {}};
    for (std::uint32_t i = 0; i < words.size(); ++i) phrase.terms.push_back(PhraseTerm{i, words[i]});
    std::vector<int> want, want_marked;
    for (int n = 0; n < kDocs; ++n) {
      const auto& t = texts[n];
      // std::search looks for the words as an unbroken run, which is what a phrase with offsets 0,
      // 1, 2 and no slop means.
      if (std::search(t.begin(), t.end(), words.begin(), words.end()) == t.end()) continue;
      want.push_back(n);
      if (n % 13 == 0) want_marked.push_back(n);
    }
    std::string shown;
    for (const auto& word : words) shown += word + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(matching(phrase), want);
    // The marker stands in every thirteenth document, 462 of the 6000, so the conjunction makes
    // the phrase skip ahead instead of visiting each of its matches.
    const Query marked = BooleanQuery{{{Occur::Must, term("marker")}, {Occur::Must, phrase}}};
    EXPECT_EQ(matching(marked), want_marked);
  }
}

// A segment's dictionaries, norms and columns larger than the serializer's write-out size reach
// the file in pieces: every term and column value must still be found where the file says, in a
// segment written at once and in one a merge wrote.
TEST_F(IndexTest, SegmentsWrittenInPiecesReadBackWhole) {
  // 64 hex digits of little redundancy a document: the ids' dictionary passes a megabyte.
  auto id_of = [](int n) {
    std::string id;
    // The id is computed from n alone, so a lookup can rebuild it without a stored list. The
    // mixing steps can be inverted, so two different n never share an id, and a count of exactly 1
    // can be expected.
    std::uint64_t x = static_cast<std::uint64_t>(n) + 1;
    for (int part = 0; part < 4; ++part) {
      x += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      // Takes four bits at a time from the low end, which turns each 64-bit number into 16 digits
      // and four of them into 64.
      for (int i = 0; i < 16; ++i) id.push_back("0123456789abcdef"[(z >> (4 * i)) & 15]);
    }
    return id;
  };
  constexpr int kBig = 40'000, kSmall = 5'000, kSmallSegments = 8;
  auto add = [&](int from, int to) {
    auto w = index_->writer(1, 64'000'000);
    ASSERT_TRUE(w.ok()) << w.error().message();
    for (int n = from; n < to; ++n) {
      Document d = testing::post(f_, n, "word" + std::to_string(n % 3) + " common", 1000 + n);
      d.add_text(f_.id, id_of(n));
      ASSERT_TRUE(w->add_document(std::move(d)).ok());
    }
    ASSERT_TRUE(w->commit().ok());
    // Waits for merging in each call, so that the set of segments is settled when the next writer
    // opens.
    ASSERT_TRUE(std::move(*w).wait_merging_threads().ok());
  };
  add(0, kBig);
  for (int i = 0; i < kSmallSegments; ++i) add(kBig + i * kSmall, kBig + (i + 1) * kSmall);  // merged into one
  constexpr int kAll = kBig + kSmallSegments * kSmall;

  std::uintmax_t largest_idx = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().extension() == ".idx") largest_idx = std::max(largest_idx, entry.file_size());
  }
  // Guards the premise of the test: if the file became smaller, the checks below would still pass
  // but no longer cover writing in pieces.
  EXPECT_GT(largest_idx, std::uintmax_t{1} << 20);  // past the serializer's write-out size

  auto r = index_->reader();
  ASSERT_TRUE(r.ok());
  Searcher s = r->searcher();
  ASSERT_EQ(s.segment_readers().size(), 2u);
  // Picks the first and last document, both sides of the border between the two segments, and some
  // from the middle.
  for (int n : {0, 1, 17'771, kBig - 1, kBig, kBig + 12'345, kAll - 1}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(count(TermQuery{f_.id, id_of(n)}), 1u);
    EXPECT_EQ(count(TermQuery{f_.id, std::to_string(n)}), 1u);
    const bool big = n < kBig;
    // The big segment comes first and the merged one second, with documents in the order they were
    // added. Document 52,345 is therefore number 12,345 in segment 1.
    auto col = s.segment_reader(big ? 0 : 1).fast_u64("timeu");
    ASSERT_TRUE(col.ok());
    EXPECT_EQ(col->first(static_cast<DocId>(big ? n : n - kBig)), std::uint64_t(1000 + n));
  }
  EXPECT_EQ(count(TermQuery{f_.id, id_of(kAll)}), 0u);
  EXPECT_EQ(count(term("common")), std::uint64_t{kAll});
  // Counts the n below 80,000 that leave remainder 1 when divided by 3: 80,001 / 3 = 26,667.
  EXPECT_EQ(count(term("word1")), std::uint64_t{(kAll + 1) / 3});
}

// A merge writes a term a document at a time: its postings and positions must come out byte for
// byte as when the same documents are written in one segment, skip tables and block bounds
// included (terms here span many blocks, with varying frequencies and positions).
TEST_F(IndexTest, MergedPostingsAreTheBytesOfOneSegmentWrittenAtOnce) {
  auto body = [](int n) {
    std::string text = "common word" + std::to_string(n % 7);
    // The word common occurs one to five times in a document, so its frequencies and the distances
    // between its positions vary.
    for (int k = 0; k < n % 5; ++k) text += " filler common";
    return text + " tail" + std::to_string(n % 13);
  };
  auto segment_bytes = [](const std::filesystem::path& dir, const char* ext) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() != ext) continue;
      std::ifstream in(e.path(), std::ios::binary);
      found.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // More than one file would mean that the segments were not merged into one, and the comparison
    // would then be meaningless.
    EXPECT_EQ(found.size(), 1u) << ext;
    return found.empty() ? std::string() : found.front();
  };
  constexpr int kPart = 600, kParts = 8;
  auto write = [&](Index& index, int from, int to) {
    auto w = index.writer(1, 16'000'000);
    ASSERT_TRUE(w.ok()) << w.error().message();
    for (int n = from; n < to; ++n) ASSERT_TRUE(w->add_document(testing::post(f_, n, body(n), 1000 + n)).ok());
    ASSERT_TRUE(w->commit().ok());
    ASSERT_TRUE(std::move(*w).wait_merging_threads().ok());
  };
  write(*index_, 0, kPart * kParts);
  TempDir merged_dir;
  auto merged = Index::create(*Directory::open(merged_dir.path()), schema_);
  ASSERT_TRUE(merged.ok());
  // The parts are written in the same order as in the single segment, so that each document has
  // the same number after the merge. Without that, equal bytes could not be expected.
  for (int p = 0; p < kParts; ++p) write(*merged, p * kPart, (p + 1) * kPart);  // the last commit merges all
  for (const char* ext : {".pst", ".pos"}) {
    SCOPED_TRACE(ext);
    std::string once = segment_bytes(dir_.path(), ext), after_merge = segment_bytes(merged_dir.path(), ext);
    // Also rules out that two empty strings, returned when no file is found, pass as equal.
    EXPECT_GT(once.size(), 4'000u);
    // Compares inside EXPECT_TRUE, so a mismatch prints the two sizes and not the binary contents.
    EXPECT_TRUE(once == after_merge) << "sizes " << once.size() << " and " << after_merge.size();
  }
}

TEST_F(IndexTest, StoredDocumentsHoldOnlyStoredFields) {
  add_posts(0, 3000);  // several store blocks
  auto r = index_->reader();
  Searcher s = r->searcher();
  for (DocId d : {0u, 1234u, 2999u}) {
    auto doc = s.doc({0, d});
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->first_text(f_.url), "https://example.org/" + std::to_string(d));
    // The body was indexed but not stored, so it is absent from the retrieved document, which
    // holds the url alone.
    EXPECT_EQ(doc->get_first(f_.body), nullptr);
    EXPECT_EQ(doc->size(), 1u);
  }
  // One past the last document, then a segment that does not exist: both must come back as errors.
  EXPECT_FALSE(s.doc({0, 3000}).ok());
  EXPECT_FALSE(s.doc({7, 0}).ok());
}

TEST_F(IndexTest, FastColumnsAndTheirErrors) {
  auto w = index_->writer(1, 16'000'000);
  Document no_value;
  no_value.add_text(f_.body, "empty");
  ASSERT_TRUE(w->add_document(testing::post(f_, 1, "x", 77)).ok());
  ASSERT_TRUE(w->add_document(no_value).ok());
  ASSERT_TRUE(w->commit().ok());
  auto r = index_->reader();
  const SegmentReader& seg = r->searcher().segment_reader(0);
  auto col = seg.fast_u64("timeu");
  ASSERT_TRUE(col.ok());
  EXPECT_EQ(col->first(0), 77u);
  // first tells a missing value from a stored zero, while first_or_zero gives 0 for both.
  EXPECT_EQ(col->first(1), std::nullopt);
  EXPECT_EQ(col->first_or_zero(1), 0u);
  auto not_fast = seg.fast_u64("timef");
  ASSERT_FALSE(not_fast.ok());
  EXPECT_EQ(not_fast.error().message(), "Field \"timef\" is not configured as fast field");
  // A name the schema does not know gives a different message from a known field without a column.
  auto missing = seg.fast_u64("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Field `nope` is missing or is not configured as a fast field.");
}

// A merge writes each column from its sources document by document: documents without a value
// and with several stay as they were, across segments that differ in the column's range and width.
TEST_F(IndexTest, MergedColumnsKeepEveryDocumentsValues) {
  // The order of the tests matters: 35 is divisible by both 5 and 7 and gets no value. Document 14
  // gets 14000 and then 3, a pair in descending order, which shows whether the merge keeps the
  // order of values.
  auto values_of = [](int n) -> std::vector<std::uint64_t> {
    if (n % 5 == 0) return {};
    if (n % 7 == 0) return {std::uint64_t(n) * 1000, 3};
    if (n < 400) return {std::uint64_t(n)};
    return {(std::uint64_t{1} << (n < 800 ? 40 : 62)) + std::uint64_t(n)};  // 63 bits: values straddle words
  };
  // With 150 documents a part, the third part (300 to 449) and the sixth (750 to 899) each mix two
  // ranges of values, while other parts stay within one apart from the pairs.
  constexpr int kPart = 150, kParts = 8;
  for (int p = 0; p < kParts; ++p) {
    auto w = index_->writer(1, 16'000'000);
    ASSERT_TRUE(w.ok());
    for (int n = p * kPart; n < (p + 1) * kPart; ++n) {
      Document d;
      d.add_text(f_.id, std::to_string(n));
      d.add_text(f_.body, "text");
      for (std::uint64_t v : values_of(n)) d.add_u64(f_.timeu, v);
      ASSERT_TRUE(w->add_document(d).ok());
    }
    ASSERT_TRUE(w->commit().ok());
    ASSERT_TRUE(std::move(*w).wait_merging_threads().ok());  // the last commit merges all
  }
  auto r = index_->reader();
  Searcher s = r->searcher();
  ASSERT_EQ(s.segment_readers().size(), 1u);
  auto col = s.segment_reader(0).fast_u64("timeu");
  ASSERT_TRUE(col.ok());
  ASSERT_EQ(col->num_docs(), std::uint32_t{kPart * kParts});
  // Merging keeps the order in which documents were added, so the document number equals n and the
  // expected values can be computed again from it.
  for (DocId d = 0; d < kPart * kParts; ++d) EXPECT_EQ(col->values(d), values_of(int(d))) << d;
}

TEST_F(IndexTest, TopDocsRanksByColumnWithTiesByAddressAndPages) {
  auto w = index_->writer(1, 16'000'000);
  // Scores 5, 9, 5, 7, 9, 0 (no value).
  std::uint64_t scores[] = {5, 9, 5, 7, 9};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->add_document(testing::post(f_, i, "t", scores[i])).ok());
  Document none;
  none.add_text(f_.body, "t");
  ASSERT_TRUE(w->add_document(none).ok());
  ASSERT_TRUE(w->commit().ok());
  ASSERT_TRUE(w->add_document(testing::post(f_, 6, "t", 9)).ok());  // a second segment
  ASSERT_TRUE(w->commit().ok());
  auto r = index_->reader();
  Searcher s = r->searcher();
  auto ids = [](const std::vector<ScoredDoc>& docs) {
    std::vector<std::pair<Score, DocAddress>> out;
    for (const auto& d : docs) out.emplace_back(d.score, d.address);
    return out;
  };
  using V = std::vector<std::pair<Score, DocAddress>>;
  // The three documents with 9 are ordered by segment and then by number, and the document without
  // a value ranks as 0 at the end.
  V desc{{9, {0, 1}}, {9, {0, 4}}, {9, {1, 0}}, {7, {0, 3}}, {5, {0, 0}}, {5, {0, 2}}, {0, {0, 5}}};
  auto by_column = s.search(all_query(), TopDocs::with_limit(10).order_by_u64_field("timeu"));
  ASSERT_TRUE(by_column.ok());
  EXPECT_EQ(ids(*by_column), desc);
  // The same ranking through a custom scorer and through the generic collector interface.
  auto factory = [](const SegmentReader& seg) -> Result<TopDocs::SegmentScorer> {
    auto col = seg.fast_u64("timeu");
    if (!col.ok()) return std::move(col).error();
    // The column is copied into the scorer, since the scorer is used after the local col is gone.
    return TopDocs::SegmentScorer([c = *col](DocId d) { return c.first_or_zero(d); });
  };
  EXPECT_EQ(ids(*s.search(term("t"), TopDocs::with_limit(10).custom_score(factory))), desc);
  TopDocs top = TopDocs::with_limit(10);
  top.custom_score(factory);
  // Calling through the base type selects the search for general collectors, so the same ranking
  // must come out of collecting and merging per segment.
  const Collector<std::vector<ScoredDoc>, std::vector<ScoredDoc>>& generic = top;
  EXPECT_EQ(ids(*s.search(term("t"), generic)), desc);
  // Skips the first two documents with 9, so the page begins with the one in the second segment: a
  // page can cross from one segment to another.
  EXPECT_EQ(ids(*s.search(all_query(), TopDocs::with_limit(2).and_offset(2).order_by_u64_field("timeu"))),
            (V{{9, {1, 0}}, {7, {0, 3}}}));
  // Turning the order round affects the scores only; documents with equal scores still come by
  // ascending address.
  EXPECT_EQ(ids(*s.search(all_query(), TopDocs::with_limit(3).order_by_u64_field("timeu", Order::Asc))),
            (V{{0, {0, 5}}, {5, {0, 0}}, {5, {0, 2}}}));
  // with_limit itself accepts 0; the error is reported by the search.
  auto zero = s.search(all_query(), TopDocs::with_limit(0));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "Limit must be strictly greater than 0.");
  auto bad_field = s.search(all_query(), TopDocs::with_limit(1).order_by_u64_field("body"));
  EXPECT_FALSE(bad_field.ok());
}

TEST_F(IndexTest, ProgramCollectorSeesEverySegmentInOrder) {
  add_posts(0, 10);
  add_posts(10, 15);
  // Counts matches per segment and remembers the column values it saw.
  struct PerSegment : Collector<std::vector<std::uint64_t>, std::uint64_t> {
    // Builds one collector for each segment, with its own column and sum, so nothing is shared
    // between segments.
    Result<std::unique_ptr<SegmentCollector<std::uint64_t>>> for_segment(SegmentOrdinal,
                                                                         const SegmentReader& reader) const override {
      struct Seg : SegmentCollector<std::uint64_t> {
        U64Column col;
        std::uint64_t sum = 0;
        void collect(DocId d, Score) override { sum += col.first_or_zero(d); }
        std::uint64_t harvest() override { return sum; }
      };
      auto seg = std::make_unique<Seg>();
      auto col = reader.fast_u64("timeu");
      // A segment without the column makes for_segment return an error in place of a collector.
      if (!col.ok()) return std::move(col).error();
      seg->col = *col;
      return std::unique_ptr<SegmentCollector<std::uint64_t>>(std::move(seg));
    }
    // Returns the sums as they were handed over, one per segment, so the test can see their order.
    Result<std::vector<std::uint64_t>> merge(std::vector<std::uint64_t> fruits) const override { return fruits; }
  };
  auto r = index_->reader();
  // In the first segment the values are 1000, 1003, 1006 and 1009, which add up to 4018; the
  // second has a single match with 1012.
  auto sums = r->searcher().search(term("word0"), PerSegment());
  ASSERT_TRUE(sums.ok());
  // word0: n = 0, 3, 6, 9 in the first segment; 12 in the second.
  EXPECT_EQ(*sums, (std::vector<std::uint64_t>{4000 + 18, 1012}));
}

}  // namespace
}  // namespace scrivel

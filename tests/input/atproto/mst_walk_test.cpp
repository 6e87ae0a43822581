// The tree walk: key order across left and right subtrees with prefix-compressed keys, and
// hostile trees (missing nodes, cycles, broken entries) that are counted, never followed.
#include "input/atproto/mst_walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/car_writer.h"

namespace korvane::input::atproto {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The span points into the string, which must therefore outlive its use.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Keys are prefix-compressed: p is how many leading bytes are taken over from the previous key in
// the node, k is the rest. After "app.b/3", p = 6 and k = "4" give "app.b/4". The right subtree t
// is passed as encoded CBOR, null when there is none.
std::string entry(std::int64_t p, std::string_view k, const Cid& v, const std::string& t = cbor_null()) {
  return cbor_map({{"k", cbor_bytes(k)}, {"p", cbor_int(p)}, {"t", t}, {"v", cbor_link(v)}});
}
// The left subtree is also encoded CBOR, either a link or null, so callers pass cbor_link or
// cbor_null and not a bare CID.
std::string node(const std::string& left, const std::vector<std::string>& entries) {
  return cbor_map({{"e", cbor_array(entries)}, {"l", left}});
}

struct Walked {
  std::vector<std::string> keys;
  MstWalkStats stats;
};

Walked walk(const std::string& file, const Cid& root, const MstLimits& limits = {}) {
  auto index = CarIndex::read(bytes_of(file));
  EXPECT_TRUE(index.ok());
  Walked out;
  auto stats = walk_mst(*index, root, [&](std::string_view key, const Cid&) -> Result<void> {
    // The key is a view lent for the call, so it is copied into the list.
    out.keys.emplace_back(key);
    return ok();
  }, limits);
  EXPECT_TRUE(stats.ok());
  out.stats = *stats;
  return out;
}

// No test file contains this record. The walk passes its CID to the visitor without looking the
// block up, so it does not count as a missing node.
const Cid kRecord = cid_of(cbor_text("a record"));

TEST(MstWalk, VisitsLeftThenEachEntryThenItsRightSubtree) {
  const std::string left = node(cbor_null(), {entry(0, "app.a/1", kRecord)});
  const std::string right = node(cbor_null(), {entry(0, "app.b/3", kRecord), entry(6, "4", kRecord)});
  // The last entry has p = 4, which keeps "app." and makes "app.c/5". It must come after the whole
  // right subtree of app.b/2, that is after app.b/3 and app.b/4.
  const std::string root = node(cbor_link(cid_of(left)), {entry(0, "app.b/2", kRecord, cbor_link(cid_of(right))),
                                                          entry(4, "c/5", kRecord)});
  // The sections are deliberately not in tree order: nodes are found by CID, so their place in the
  // file must not matter.
  const std::string file = car_header(cid_of(root)) + car_section(right) + car_section(root) + car_section(left);
  auto w = walk(file, cid_of(root));
  EXPECT_THAT(w.keys, ElementsAre("app.a/1", "app.b/2", "app.b/3", "app.b/4", "app.c/5"));
  EXPECT_EQ(w.stats.nodes, 3u);
  EXPECT_EQ(w.stats.missing_nodes, 0u);
  EXPECT_EQ(w.stats.bad_nodes, 0u);
}

TEST(MstWalk, CountsMissingAndHostileNodesAndGoesOn) {
  const Cid absent = cid_of("a node the file lacks");
  // A node whose right subtree is itself: followed once, then refused.
  const std::string broken_prefix = node(cbor_null(), {entry(0, "x/1", kRecord), entry(9, "2", kRecord)});
  // The left link leads nowhere, the first entry leads to the broken node, and z/9 behind both
  // shows that the walk goes on.
  const std::string root = node(cbor_link(absent), {entry(0, "a/1", kRecord, cbor_link(cid_of(broken_prefix))),
                                                    entry(0, "z/9", kRecord)});
  const std::string file = car_header(cid_of(root)) + car_section(root) + car_section(broken_prefix);
  auto w = walk(file, cid_of(root));
  // The broken node's second entry claims 9 bytes of "x/1", which has 3. Its first key was already
  // delivered by then and stays.
  EXPECT_THAT(w.keys, ElementsAre("a/1", "x/1", "z/9"));
  EXPECT_EQ(w.stats.missing_nodes, 1u);
  EXPECT_EQ(w.stats.bad_nodes, 1u);
  // Problems are listed in the order met: the left subtree comes before the entries, so the
  // missing node is first.
  ASSERT_EQ(w.stats.problems.size(), 2u);
  EXPECT_THAT(w.stats.problems[0], HasSubstr(absent.text()));
  EXPECT_THAT(w.stats.problems[1], HasSubstr("not a well-formed key"));
}

TEST(MstWalk, ASharedSubtreeIsWalkedOnce) {
  // Digests rule out cycles, but not a node linked from several places: a chain of nodes each
  // linking the next twice would cost 2^n visits without the visited set.
  const std::string shared = node(cbor_null(), {entry(0, "a/1", kRecord)});
  // The same node hangs on the left and again behind b/1.
  const std::string root = node(cbor_link(cid_of(shared)), {entry(0, "b/1", kRecord, cbor_link(cid_of(shared)))});
  const std::string file = car_header(cid_of(root)) + car_section(root) + car_section(shared);
  auto w = walk(file, cid_of(root));
  // The key a/1 comes from the first meeting; the second is refused and counted as a bad node, so
  // it is not delivered twice.
  EXPECT_THAT(w.keys, ElementsAre("a/1", "b/1"));
  EXPECT_EQ(w.stats.bad_nodes, 1u);
  EXPECT_THAT(w.stats.problems[0], HasSubstr("met twice"));
}

TEST(MstWalk, BoundsDepthAndEntries) {
  // A chain of left subtrees deeper than the bound.
  std::string file_blocks;
  std::string current = node(cbor_null(), {entry(0, "deep/1", kRecord)});
  file_blocks += car_section(current);
  for (int i = 0; i < 10; ++i) {
    // A link needs the digest of its target, so the chain grows from the bottom up, and the last
    // node made is the root.
    current = node(cbor_link(cid_of(current)), {});
    file_blocks += car_section(current);
  }
  MstLimits limits;
  limits.max_depth = 5;
  auto w = walk(car_header(cid_of(current)) + file_blocks, cid_of(current), limits);
  // The one key lies at the bottom, under ten nodes without entries, so a walk stopped by a bound
  // of 5 never reaches it.
  EXPECT_TRUE(w.keys.empty());
  EXPECT_EQ(w.stats.bad_nodes, 1u);
  EXPECT_THAT(w.stats.problems[0], HasSubstr("deeper than 5 levels"));

  const std::string wide = node(cbor_null(), {entry(0, "a/1", kRecord), entry(2, "2", kRecord), entry(2, "3", kRecord)});
  // Back to the defaults, so that the depth bound plays no part in the second case.
  limits = {};
  limits.max_entries_per_node = 2;
  w = walk(car_header(cid_of(wide)) + car_section(wide), cid_of(wide), limits);
  // The entry count is checked before any key is handed out: not even the first two of the three
  // arrive.
  EXPECT_TRUE(w.keys.empty());
  EXPECT_THAT(w.stats.problems[0], HasSubstr("3 entries, more than 2"));
}

}  // namespace
}  // namespace korvane::input::atproto

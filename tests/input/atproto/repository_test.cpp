// The four real exports read by the reader alone: commit, blocks and the records of each
// collection, against what an independent walk of the files found (their .expect.json).
#include "input/atproto/repository.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "input/atproto/dag_cbor.h"

namespace korvane::input::atproto {
namespace {

// Opens each export with Repository::open and checks it in two stages. The commit and block
// counters come first. Then a single walk over the records tallies collections, posts and absent
// blocks in the callback, and the tallies are compared once the walk has ended. Expected numbers
// come from the Case table and from the JSON beside each export, so both must change when an
// export does. The last test hands over only the start of a file and expects open itself to fail.
const std::filesystem::path kFixtures = KOR_FIXTURES_DIR;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which the JSON parser then refuses by throwing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Case {
  const char* file;
  std::size_t duplicates;
  std::size_t nodes;
  std::map<std::string, std::size_t> by_collection;
};

TEST(Repository, ReadsTheRealExports) {
  const Case cases[] = {
      {"bluesky-bnewbold.car", 0, 17,
       {{"app.bsky.actor.profile", 1}, {"app.bsky.feed.like", 2}, {"app.bsky.feed.post", 23},
        {"app.bsky.feed.repost", 1}, {"app.bsky.graph.follow", 3}, {"blue.linkat.board", 1},
        {"com.atproto.lexicon.record", 1}, {"com.atproto.lexicon.schema", 5}, {"net.bnewbold.demo.mushroom", 1}}},
      {"bluesky-paul-staging.car", 6, 51,
       {{"app.bsky.actor.profile", 1}, {"app.bsky.feed.like", 60}, {"app.bsky.feed.post", 101},
        {"app.bsky.feed.repost", 15}, {"app.bsky.graph.follow", 8}}},
      {"bluesky-no-posts.car", 0, 1, {{"app.bsky.graph.follow", 2}}},
      {"bluesky-incomplete-slice.car", 0, 3, {{"app.bsky.feed.post", 4}, {"app.bsky.system.declaration", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto expected = nlohmann::json::parse(read_file(kFixtures / (std::string(c.file) + ".expect.json")));
    // The bytes stay in a named string for the whole iteration, so the span given to open remains
    // valid while repo is used.
    const std::string bytes = read_file(kFixtures / c.file);
    auto repo = Repository::open({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(repo.ok()) << repo.error().full();
    EXPECT_EQ(repo->commit().did, expected["did"].get<std::string>());
    EXPECT_EQ(repo->commit().version, expected["commit_version"].get<int>());
    // Two booleans are compared, so this fails both for a version 3 commit without a rev and for
    // another version that has one.
    EXPECT_EQ(repo->commit().rev.has_value(), repo->commit().version == 3);
    EXPECT_EQ(repo->blocks().duplicates(), c.duplicates);
    EXPECT_EQ(repo->blocks().damage_count(), 0u);

    std::map<std::string, std::size_t> by_collection;
    std::size_t posts = 0, missing_wanted = 0, other = 0;
    std::string previous;
    auto walked = repo->for_each_record([&](const RepoRecord& r) -> Result<void> {
      const std::string key = std::string(r.collection) + "/" + std::string(r.rkey);
      // The comparison is strict, so a key handed over twice fails as well as one out of order.
      // The empty start value sorts before the first key.
      EXPECT_LT(previous, key);  // key order
      previous = key;
      ++by_collection[std::string(r.collection)];
      const bool wanted = r.collection == "app.bsky.feed.post" || r.collection == "app.bsky.feed.repost" ||
                          r.collection == "app.bsky.feed.like";
      // Counted whether or not the block is present. For bluesky-bnewbold.car this gives 1 + 3 + 1
      // + 1 + 5 + 1 = 12.
      if (!wanted) ++other;
      if (wanted && !r.block) ++missing_wanted;
      if (r.collection == "app.bsky.feed.post" && r.block) {
        auto record = decode_dag_cbor(*r.block);
        // EXPECT rather than ASSERT, because ASSERT returns void and this lambda returns a Result.
        EXPECT_TRUE(record.ok()) << key;
        if (record.ok() && record->text_of("$type") == "app.bsky.feed.post") ++posts;
      }
      return ok();
    });
    ASSERT_TRUE(walked.ok());
    EXPECT_EQ(by_collection, c.by_collection);
    EXPECT_EQ(walked->nodes, c.nodes);
    EXPECT_EQ(posts, expected["posts"].get<std::size_t>());
    EXPECT_EQ(other, expected["other_collections"].get<std::size_t>());
    EXPECT_EQ(walked->missing_nodes, expected["missing_blocks"]["nodes"].get<std::size_t>());
    EXPECT_EQ(missing_wanted, expected["missing_blocks"]["records"].get<std::size_t>());
    EXPECT_EQ(walked->bad_nodes, 0u);
  }
}

TEST(Repository, RefusesAFileWithoutItsCommit) {
  const std::string bytes = read_file(kFixtures / "bluesky-no-posts.car");
  // The header alone: the commit and everything else cut off.
  const std::size_t header_end = 1 + static_cast<std::uint8_t>(bytes[0]);
  auto repo = Repository::open({reinterpret_cast<const std::uint8_t*>(bytes.data()), header_end});
  ASSERT_FALSE(repo.ok());
  // Only the common start of a CID in text form is matched, which shows that the message names the
  // block it lacks.
  EXPECT_NE(repo.error().message().find("commit block bafyrei"), std::string::npos) << repo.error().message();
}

}  // namespace
}  // namespace korvane::input::atproto

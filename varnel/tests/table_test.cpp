// Damaged table files are reported, never read as data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/test_dir.h"

namespace varnel {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Builds stores whose contents are known in advance, closes them so the entries reach table files,
// then reopens them and compares what comes back. One test damages a single bit of a table in
// between and accepts only an error or the right value; the other leaves the tables intact and
// probes keys at and around block boundaries. Expected entries are recomputed or looked up by
// index, so key order matters: adding 100000 keeps the numbers at six digits, which makes text
// order equal to numeric order for the 1000 keys used.
std::string key_for(int i) { return "key" + std::to_string(100000 + i); }
std::string value_for(int i) { return "value-" + std::to_string(i) + std::string(200, 'v'); }

// Tables lying directly in a directory named "0" are left out. Directory iteration has no fixed
// order, so the result is sorted to make files[0] a repeatable choice.
std::vector<std::string> table_files(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".sst" && e.path().parent_path().filename() != "0")
      out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The offset must lie inside the file. Opening with both in and out keeps the contents, and the
// seek before writing is needed both to return to the byte just read and to switch the stream from
// reading to writing.
void flip_bit(const std::string& path, std::size_t offset) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(static_cast<std::streamoff>(offset));
  char c;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x04);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(&c, 1);
}

TEST(Table, FlippedBitIsAnErrorNeverData) {
  for (auto compression : {CompressionType::Lz4, CompressionType::None}) {
    for (double where : {0.0, 0.1, 0.5, 0.8, 0.97, 0.999}) {
      SCOPED_TRACE(std::to_string(where) + (compression == CompressionType::Lz4 ? " lz4" : " raw"));
      TempDir dir;
      KeyspaceOptions o;
      o.data_block_compression_policy = {compression};
      o.data_block_size = 1024;
      o.max_memtable_size = 200 * 1024;
      {
        auto db = test::open_ok(Config(dir.path()));
        auto ks = test::keyspace_ok(db, "posts", o);
        // The values alone come to about 209 KB, more than the 200 KiB memtable limit.
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ks.insert(key_for(i), value_for(i)).ok());
        db.wait_until_idle();
      }
      auto files = table_files(dir.path());
      ASSERT_FALSE(files.empty());
      std::size_t size = fs::file_size(files[0]);
      // Scaling by size - 1 keeps the offset inside the file: for 1001 bytes, 0.5 gives 500 and
      // 0.999 gives 999.
      flip_bit(files[0], static_cast<std::size_t>(where * static_cast<double>(size - 1)));

      auto db = Database::open(Config(dir.path()));
      if (!db.ok()) {
        // Index, filter and footer are read at open.
        EXPECT_EQ(db.error().kind(), ErrorKind::Storage) << db.error().to_string();
        continue;
      }
      auto ks = test::keyspace_ok(*db, "posts", o);
      // The damage may surface in some reads only, so each key may either fail or return its exact
      // value. Reading all of them must meet the damage at least once.
      int errors = 0;
      for (int i = 0; i < 1000; ++i) {
        auto got = ks.get(key_for(i));
        if (!got.ok()) {
          EXPECT_EQ(got.error().kind(), ErrorKind::Storage);
          ++errors;
          continue;
        }
        ASSERT_EQ(got.value(), std::optional<std::string>(value_for(i))) << key_for(i);
      }
      EXPECT_GT(errors, 0);
      // Rows before the damage must come in order from key 0 without a gap. The iterator also
      // becomes invalid on an error, so the loop ends as it would at the end of the data and only
      // status() tells the two apart.
      int i = 0;
      auto it = ks.iter();
      for (; it.valid(); it.next(), ++i) {
        ASSERT_EQ(it.key(), key_for(i));
        ASSERT_EQ(it.value(), value_for(i));
      }
      ASSERT_FALSE(it.status().ok());
      EXPECT_EQ(it.status().error().kind(), ErrorKind::Storage);
    }
  }
}

// Each block's index entry is a short key between its last key and the next block's first key.
// A wrong one sends a point read to the neighbouring block, where the key is not.
TEST(Table, PointReadsFindEveryKeyAcrossBlockBoundariesAndNothingBetween) {
  std::vector<std::string> keys;
  // The number grows from seven to eight digits at i = 403, so these keys are not generated in
  // text order.
  for (int i = 0; i < 600; ++i) keys.push_back("https://social.example/@alice/9720488630" + std::to_string(6816000 + 7919 * i));
  // Keys that are prefixes of each other, or end in very low or very high bytes, leave little or
  // no room for a separator between neighbours.
  for (std::string k : {"ab", "abc", "abcd", "abd", "ab\x01", "ab\x02", "ab\xfe\xff", "ab\xff", "ab\xff\x01", "ac"})
    keys.push_back(k);
  for (int i = 0; i < 200; ++i) keys.push_back("z" + std::string(static_cast<std::size_t>(i % 7), '\xff') + std::to_string(i));
  std::sort(keys.begin(), keys.end());
  // Each key's value is its index, so a duplicate would be overwritten by the later insert and
  // fail the check for the earlier one.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::set<std::string> present(keys.begin(), keys.end());
  // Keys right around each stored key, including the ones an index entry may be made of.
  std::vector<std::string> absent;
  for (const auto& k : keys) {
    // For "abc" these are "abc" plus a zero byte, the closest possible successor, then "ab" and
    // "a~". "ab" is itself stored and therefore skipped.
    for (std::string probe : {k + std::string(1, '\0'), k.substr(0, k.size() - 1), k.substr(0, k.size() - 2) + "~"}) {
      if (!probe.empty() && present.count(probe) == 0) absent.push_back(probe);
    }
    std::string next = k;
    // A last byte of 0xff wraps to zero, so that probe sorts before its key instead of after it.
    next.back() = static_cast<char>(static_cast<unsigned char>(next.back()) + 1);
    if (present.count(next) == 0) absent.push_back(next);
  }

  TempDir dir;
  KeyspaceOptions o;
  // Small blocks put many keys next to a boundary.
  o.data_block_size = 256;
  o.index_block_restart_interval = 16;
  o.filter_bits_per_key = 0;  // every read goes through the index
  {
    auto db = test::open_ok(Config(dir.path()));
    auto ks = test::keyspace_ok(db, "posts", o);
    for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(ks.insert(keys[i], "v" + std::to_string(i)).ok());
  }
  // Proves that closing the store wrote tables, so the reads below exercise their index.
  ASSERT_FALSE(table_files(dir.path()).empty());
  auto db = test::open_ok(Config(dir.path()));
  auto ks = test::keyspace_ok(db, "posts", o);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto got = ks.get(keys[i]);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got.value(), std::optional<std::string>("v" + std::to_string(i))) << keys[i];
  }
  for (const auto& k : absent) {
    auto got = ks.get(k);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got.value(), std::nullopt) << k;
  }
  std::size_t i = 0;
  for (auto it = ks.iter(); it.valid(); it.next(), ++i) ASSERT_EQ(it.key(), keys[i]);
  // The loop also stops on an error, so the count is what shows that no keys are missing at the
  // end.
  EXPECT_EQ(i, keys.size());
}

}  // namespace
}  // namespace varnel

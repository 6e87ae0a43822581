// Damaged table files are reported, never read as data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_dir.h"

namespace varnel {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

std::string key_for(int i) { return "key" + std::to_string(100000 + i); }
std::string value_for(int i) { return "value-" + std::to_string(i) + std::string(200, 'v'); }

std::vector<std::string> table_files(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".sst" && e.path().parent_path().filename() != "0")
      out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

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
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ks.insert(key_for(i), value_for(i)).ok());
        db.wait_until_idle();
      }
      auto files = table_files(dir.path());
      ASSERT_FALSE(files.empty());
      std::size_t size = fs::file_size(files[0]);
      flip_bit(files[0], static_cast<std::size_t>(where * static_cast<double>(size - 1)));

      auto db = Database::open(Config(dir.path()));
      if (!db.ok()) {
        // Index, filter and footer are read at open.
        EXPECT_EQ(db.error().kind(), ErrorKind::Storage) << db.error().to_string();
        continue;
      }
      auto ks = test::keyspace_ok(*db, "posts", o);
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

}  // namespace
}  // namespace varnel

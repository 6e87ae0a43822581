// Temporary directories and small helpers shared by the store's tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "varnel/varnel.h"

namespace varnel::test {

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnel-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool long_tests() {
  const char* v = std::getenv("KOR_LONG_TESTS");
  return v != nullptr && std::string(v) == "1";
}

inline Database open_ok(Config config) {
  auto db = Database::open(std::move(config));
  if (!db.ok()) ADD_FAILURE() << db.error().to_string();
  return std::move(db).value();
}

inline Keyspace keyspace_ok(Database& db, const std::string& name,
                            KeyspaceOptions options = {}) {
  auto ks = db.keyspace(name, [&] { return options; });
  if (!ks.ok()) ADD_FAILURE() << ks.error().to_string();
  return std::move(ks).value();
}

// The program's options for its posts keyspace.
inline KeyspaceOptions posts_options() {
  KeyspaceOptions o;
  o.data_block_compression_policy = {CompressionType::Lz4};
  o.index_block_compression_policy = {CompressionType::Lz4};
  o.max_memtable_size = 32'000'000;
  return o;
}

// Options that make every test flush and compact.
inline KeyspaceOptions tiny_options() {
  KeyspaceOptions o;
  o.max_memtable_size = 64 * 1024;
  o.leveled_target_size = 128 * 1024;
  o.leveled_l0_threshold = 2;
  o.data_block_size = 1024;
  return o;
}

}  // namespace varnel::test

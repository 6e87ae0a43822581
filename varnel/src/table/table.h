// Sorted table files: building one from ordered entries, and reading one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "memtable/internal_key.h"
#include "table/block.h"
#include "table/block_cache.h"
#include "table/bloom.h"
#include "varnel/config.h"
#include "varnel/error.h"
#include "varnel/file_system.h"
#include "varnel/iterator.h"

namespace varnel {

// What the manifest records for each table.
struct TableMeta {
  std::uint64_t id = 0;
  std::uint64_t file_size = 0;
  std::uint64_t entry_count = 0;
  std::uint64_t min_seq = 0;
  std::uint64_t max_seq = 0;
  std::string smallest;  // user keys
  std::string largest;
};

struct TableBuildOptions {
  CompressionType data_compression = CompressionType::Lz4;
  CompressionType index_compression = CompressionType::Lz4;
  std::uint32_t block_size = 4096;
  std::uint32_t restart_interval = 16;
  std::uint32_t index_restart_interval = 1;
  std::uint32_t bloom_bits_per_key = 10;
};

class TableBuilder {
 public:
  TableBuilder(std::unique_ptr<File> file, TableBuildOptions options);
  // Requires: internal keys in ascending order, one entry per user key.
  Status add(std::string_view ikey, std::string_view value);
  // Writes index, filter and footer and syncs the file.
  Status finish();
  std::uint64_t file_size() const { return offset_ + buf_.size(); }
  std::uint64_t entry_count() const { return meta_.entry_count; }
  // Valid after finish (id left to the caller).
  const TableMeta& meta() const { return meta_; }

 private:
  Status flush_block();
  Status write(std::string_view bytes);
  Status drain();

  std::unique_ptr<File> file_;
  TableBuildOptions opt_;
  BlockBuilder data_;
  BlockBuilder index_;
  std::string last_key_;
  // A finished block's index entry waits for the next block's first key, so that it can be a
  // short key between the two rather than the block's last key.
  std::string pending_handle_;
  bool index_pending_ = false;
  std::string buf_;
  std::uint64_t offset_ = 0;
  BloomBuilder bloom_;
  TableMeta meta_;
};

class Table {
 public:
  // Opens a table no manifest describes and reads it through once to learn what the manifest
  // would record (key range, sequence numbers). Fails on any unreadable block.
  static Result<TableMeta> scan_meta(FileSystem& fs, const std::string& path, std::uint64_t id);

  static Result<std::shared_ptr<Table>> open(FileSystem& fs, const std::string& path,
                                             TableMeta meta, BlockCache* cache);
  ~Table();

  struct Found {
    ValueType type;
    std::string value;
    std::uint64_t seq = 0;
  };
  Result<std::optional<Found>> get(std::string_view user_key) const;

  const TableMeta& meta() const { return meta_; }
  const std::string& path() const { return path_; }
  // Once set, the file is removed when the last reference goes away.
  void mark_obsolete(std::shared_ptr<FileSystem> fs) {
    obsolete_fs_ = std::move(fs);
  }

  class Iter {
   public:
    // With `damage`, a block that cannot be read is skipped and logged there instead of
    // ending the iteration (an unreadable index still ends this table's part).
    explicit Iter(std::shared_ptr<const Table> t, std::shared_ptr<DamageLog> damage = nullptr);
    bool valid() const { return valid_; }
    void seek_to_first();
    void next();
    std::string_view key() const { return data_iter_->key(); }
    std::string_view value() const { return data_iter_->value(); }
    const Status& status() const { return status_; }

   private:
    void load_block();
    void skip_empty();
    void note_damage(const std::string& what);
    std::shared_ptr<const Table> t_;
    std::shared_ptr<DamageLog> damage_;
    std::string last_good_key_;  // user key of the last entry yielded, for damage notes
    std::unique_ptr<Block::Iter> index_iter_;
    std::shared_ptr<const Block> block_;
    std::unique_ptr<Block::Iter> data_iter_;
    bool valid_ = false;
    Status status_;
  };

 private:
  Table() = default;
  Result<std::shared_ptr<const Block>> block_at(const BlockHandle& h, bool fill_cache) const;
  static bool decode_handle(std::string_view v, BlockHandle* h);

  std::string path_;
  std::unique_ptr<File> file_;
  TableMeta meta_;
  BlockCache* cache_ = nullptr;
  std::uint64_t uid_ = 0;
  std::unique_ptr<Block> index_;
  std::string filter_;
  std::shared_ptr<FileSystem> obsolete_fs_;
};

}  // namespace varnel

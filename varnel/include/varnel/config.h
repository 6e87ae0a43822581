// Configuration of a store and creation options of a keyspace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varnel {

class FileSystem;

enum class CompressionType : std::uint8_t { None = 0, Lz4 = 1 };

// One compression type per level; the last entry applies to all deeper levels.
using CompressionPolicy = std::vector<CompressionType>;

// Background workers by default: the available parallelism, at most 4.
std::size_t default_worker_threads();

struct Config {
  std::string path;                                    // made absolute on open
  std::uint64_t cache_size = 33'554'432;               // block cache capacity, bytes
  std::uint64_t max_journaling_size = 536'870'912;     // limit on sealed journals, bytes
  std::size_t worker_threads = default_worker_threads();
  std::size_t descriptor_table_size = 900;             // table files kept open at once
  CompressionType journal_compression = CompressionType::Lz4;
  std::size_t journal_compression_threshold = 4'096;   // values this long or longer are compressed
  std::shared_ptr<FileSystem> fs;                      // null: the operating system's

  explicit Config(std::string p = {}) : path(std::move(p)) {}
};

// Given when a keyspace is created, then persisted; options passed when an existing keyspace
// is opened again are ignored.
struct KeyspaceOptions {
  std::uint64_t max_memtable_size = 67'108'864;
  CompressionPolicy data_block_compression_policy = {CompressionType::Lz4};
  CompressionPolicy index_block_compression_policy = {CompressionType::Lz4};
  bool manual_journal_persist = false;
  std::uint32_t data_block_size = 4'096;
  std::uint32_t data_block_restart_interval = 16;
  std::uint32_t index_block_restart_interval = 1;
  std::uint32_t filter_bits_per_key = 10;  // bloom filter for point reads; 0 turns it off
  bool expect_point_read_hits = false;
  std::uint32_t level_count = 7;
  // Leveled compaction, the only strategy.
  std::uint32_t leveled_l0_threshold = 4;
  std::uint64_t leveled_target_size = 67'108'864;  // size of one table
  std::uint32_t leveled_level_ratio = 10;
};

}  // namespace varnel

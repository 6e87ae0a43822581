// Index: one index in one directory, its schema, settings and analysers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "scrivel/analysis.h"
#include "scrivel/error.h"
#include "scrivel/reader.h"
#include "scrivel/schema.h"

namespace scrivel {

class IndexWriter;

// An existing directory that holds (or will hold) one index.
class Directory {
 public:
  // Errors: the path is missing, is not a directory, or cannot be read.
  static Result<Directory> open(const std::filesystem::path& path);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Fixed at creation and stored with the index.
struct IndexSettings {
  std::uint32_t docstore_blocksize = 16384;  // bytes of stored fields per compressed block
  std::string docstore_compressor = "lz4";   // "none" or "lz4"; anything else is refused
  bool docstore_compress_dedicated_thread = true;
};

// A handle to an open index; copies share it. Thread-safe.
class Index {
 public:
  // Errors: "Index already exists" when the directory holds an index (or a part of one); I/O.
  static Result<Index> create(const Directory& dir, Schema schema, IndexSettings settings = {});
  // Uses the stored schema and settings. Errors: no or unreadable metadata, I/O.
  static Result<Index> open(const Directory& dir);
  // True when the directory holds index metadata.
  static bool exists(const Directory& dir);

  const Schema& schema() const;
  const IndexSettings& settings() const;
  const AnalyzerRegistry& analyzers() const { return AnalyzerRegistry::builtin(); }
  const Directory& directory() const;

  // The one writer of this directory. The memory budget is split evenly among the threads;
  // each share must lie within [15,000,000, 4,293,967,294] bytes.
  // Errors: the per-thread bounds; "Failed to acquire index lock. ..." while another writer
  // (in this or another process) exists.
  Result<IndexWriter> writer(std::size_t num_threads, std::size_t memory_budget_bytes) const;

  Result<IndexReader> reader(ReloadPolicy policy = ReloadPolicy::OnCommit) const;

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace scrivel

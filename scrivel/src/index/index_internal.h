// Shared state behind Index, IndexReader and Searcher handles.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "index/docstore.h"
#include "index/meta.h"
#include "index/segment.h"
#include "scrivel/index.h"
#include "scrivel/reader.h"

namespace scrivel {

struct Index::Impl {
  Directory directory;
  Schema schema;
  IndexSettings settings;
  // Bumped by every commit and merge of this process so readers notice without a file check.
  std::atomic<std::uint64_t> generation{0};
};

inline constexpr std::size_t kDocStoreCacheBlocks = 100;

namespace internal {

struct SearcherData {
  Schema schema;
  std::vector<SegmentReader> segments;
  std::shared_ptr<BlockCache> cache;
  std::uint64_t num_docs = 0;

  static const std::shared_ptr<const SegmentData>& data_of(const SegmentReader& r) { return r.data_; }
  static SegmentReader make_segment_reader(std::shared_ptr<const SegmentData> data) {
    SegmentReader r;
    r.data_ = std::move(data);
    return r;
  }
};

// Identity of meta.json on disk, to notice commits of other processes.
struct FileStamp {
  std::uint64_t ino = 0, size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const std::filesystem::path& path);

struct ReaderData {
  std::shared_ptr<Index::Impl> index;
  ReloadPolicy policy = ReloadPolicy::OnCommit;
  std::shared_ptr<BlockCache> cache = std::make_shared<BlockCache>(kDocStoreCacheBlocks);
  std::mutex mu;
  std::shared_ptr<const SearcherData> current;  // guarded by mu
  std::uint64_t generation = 0;                 // guarded by mu
  FileStamp stamp;                              // guarded by mu

  // Requires: mu held.
  Status reload_locked();
  static Searcher wrap(std::shared_ptr<const SearcherData> data) {
    Searcher s;
    s.data_ = std::move(data);
    return s;
  }
};

}  // namespace internal
}  // namespace scrivel

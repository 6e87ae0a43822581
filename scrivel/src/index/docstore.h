// Document store: stored fields of each document in compressed blocks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "directory/file_io.h"
#include "scrivel/document.h"
#include "scrivel/error.h"
#include "scrivel/index.h"

namespace scrivel {

enum class StoreCompressor : std::uint8_t { None = 0, Lz4 = 1 };

// Only "none" and "lz4" are accepted.
Result<StoreCompressor> parse_compressor(const std::string& name);

// The stored fields of `doc` (per the schema), in the store's value encoding.
void encode_stored(std::string& out, const Document& doc, const Schema& schema);
Result<Document> decode_stored(std::string_view bytes);

// A thread that compresses document-store blocks for every segment of one writer, in order.
class BlockCompressor {
 public:
  BlockCompressor();
  ~BlockCompressor();
  void submit(std::function<void()> job);

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::thread thread_;
};

class StoreReader;

class StoreWriter {
 public:
  // With `compressor` null, blocks are compressed on the calling thread.
  static Result<std::unique_ptr<StoreWriter>> create(const std::filesystem::path& path, std::uint32_t block_size,
                                                     StoreCompressor kind, BlockCompressor* compressor);
  ~StoreWriter();
  // `stored` is an encode_stored() result.
  void add(std::string_view stored);
  std::uint32_t num_docs() const { return num_docs_; }
  std::size_t buffered_bytes() const { return raw_.size(); }
  // Appends every document of `source` by copying its blocks as they are; both stores must use
  // the same compressor. Merges use it to skip a decompress and recompress per block.
  Status append_store(const StoreReader& source);
  // Writes the last block, the block index and the footer, and syncs the file.
  Status finish();
  // XXH3-64 of the bytes written; of the whole file after finish().
  std::uint64_t checksum() const;

 private:
  StoreWriter() = default;
  void flush_block();
  void write_block(const std::string& raw, std::uint32_t first_doc, std::uint32_t count);
  void wait_idle();

  std::unique_ptr<FileWriter> file_;
  std::uint32_t block_size_ = 16384;
  StoreCompressor kind_ = StoreCompressor::Lz4;
  BlockCompressor* compressor_ = nullptr;
  std::string raw_;
  std::vector<std::uint32_t> offsets_;
  std::uint32_t num_docs_ = 0;
  std::uint32_t block_first_doc_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint32_t pending_ = 0;  // guarded by mu_: blocks queued on the compressor
  Status error_;               // guarded by mu_: the first write failure
  std::string index_;          // written by whoever writes blocks, one at a time
  std::uint32_t num_blocks_ = 0;
};

// Decompressed blocks shared by the searchers of one reader (least recently used dropped).
class BlockCache {
 public:
  explicit BlockCache(std::size_t capacity) : capacity_(capacity) {}
  std::shared_ptr<const std::string> get(const void* store, std::uint32_t block);
  void put(const void* store, std::uint32_t block, std::shared_ptr<const std::string> raw);

 private:
  using Key = std::pair<const void*, std::uint32_t>;
  std::mutex mu_;
  std::size_t capacity_;
  std::list<std::pair<Key, std::shared_ptr<const std::string>>> lru_;  // front: most recent
  std::map<Key, decltype(lru_)::iterator> map_;
};

class StoreReader {
 public:
  static Result<std::unique_ptr<StoreReader>> open(std::shared_ptr<const MappedFile> file);
  std::uint32_t num_docs() const { return num_docs_; }
  // The stored bytes of `doc` (an encode_stored() result).
  Result<std::string> get_raw(DocId doc, BlockCache* cache) const;
  Result<Document> get(DocId doc, BlockCache* cache) const;

  // A block as it lies in the file.
  struct StoredBlock {
    std::uint32_t first_doc;
    std::string_view bytes;
    std::uint32_t raw_size;
  };
  std::uint32_t num_blocks() const { return num_blocks_; }
  StoreCompressor kind() const { return kind_; }
  StoredBlock stored_block(std::uint32_t b) const;

 private:
  Result<std::shared_ptr<const std::string>> block(std::uint32_t b, BlockCache* cache) const;
  std::shared_ptr<const MappedFile> file_;
  const std::uint8_t* index_ = nullptr;
  std::uint32_t num_blocks_ = 0;
  std::uint32_t num_docs_ = 0;
  StoreCompressor kind_ = StoreCompressor::Lz4;
};

}  // namespace scrivel

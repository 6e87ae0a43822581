// Blocks: prefix-compressed sorted entries with restart points, and their on-disk framing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/config.h"
#include "varnel/error.h"

namespace varnel {

class File;

// Builds one block. Keys must be added in ascending order.
class BlockBuilder {
 public:
  explicit BlockBuilder(std::uint32_t restart_interval) : interval_(restart_interval) {}
  void add(std::string_view key, std::string_view value);
  std::string finish();  // returns the block's bytes and resets the builder
  std::size_t size_estimate() const { return buf_.size() + restarts_.size() * 4 + 4; }
  bool empty() const { return counter_ == 0 && restarts_.empty(); }

 private:
  std::uint32_t interval_;
  std::string buf_;
  std::vector<std::uint32_t> restarts_;
  std::uint32_t counter_ = 0;
  std::string last_key_;
};

// A decoded (uncompressed) block.
class Block {
 public:
  explicit Block(std::string data);
  bool valid_format() const { return ok_; }
  std::size_t size() const { return data_.size(); }

  class Iter {
   public:
    explicit Iter(const Block* b) : b_(b) {}
    bool valid() const { return valid_; }
    bool corrupt() const { return corrupt_; }
    void seek_to_first();
    // First entry with key >= target under `cmp`.
    void seek(std::string_view target, int (*cmp)(std::string_view, std::string_view));
    void next();
    std::string_view key() const { return key_; }
    std::string_view value() const { return value_; }

   private:
    bool parse_at(std::uint32_t offset);
    void seek_restart(std::uint32_t index);
    const Block* b_;
    std::uint32_t next_offset_ = 0;
    std::string key_;
    std::string_view value_;
    bool valid_ = false;
    bool corrupt_ = false;
  };

 private:
  friend class Iter;
  std::string data_;
  std::uint32_t restarts_offset_ = 0;
  std::uint32_t num_restarts_ = 0;
  bool ok_ = false;
};

// Where a block lives in a table file: offset and length of its framed bytes.
struct BlockHandle {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Framing: payload, compression byte, raw length (u32), XXH3-64 of all three before it.
constexpr std::size_t kBlockTrailer = 1 + 4 + 8;

// Frames (and maybe compresses) a block's bytes for writing.
std::string frame_block(std::string_view raw, CompressionType compression);
// Reads, verifies and decompresses a framed block.
Result<std::string> read_block(File& file, const BlockHandle& handle);
Result<std::string> unframe_block(std::string_view framed);

}  // namespace varnel

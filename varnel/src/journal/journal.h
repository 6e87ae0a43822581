// Write-ahead journal: batch encoding, the writer of the active journal, and replay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memtable/internal_key.h"
#include "varnel/config.h"
#include "varnel/database.h"
#include "varnel/error.h"
#include "varnel/file_system.h"

namespace varnel {

constexpr std::uint64_t kJournalPreallocation = 67'108'864;
constexpr std::uint64_t kJournalSealThreshold = 64'000'000;
constexpr std::uint32_t kMaxBatchItems = 1'000'000;

enum : std::uint8_t {
  kTagBatchStart = 1,
  kTagItem = 2,
  kTagBatchEnd = 3,
  kTagClear = 4,
};
inline constexpr char kTrailer[4] = {'V', 'N', 'L', 3};

std::string journal_path(const std::string& dir, std::uint64_t number);

class JournalWriter {
 public:
  // Creates `number`.jnl in `dir`: preallocated (unless `preallocate` is false: the empty
  // journal a clean close leaves, preallocated by the open that writes to it) and fsynced,
  // directory fsynced.
  static Result<std::unique_ptr<JournalWriter>> create(FileSystem& fs, const std::string& dir,
                                                       std::uint64_t number, bool preallocate = true);
  // Continues an existing journal at `offset` (the end of its last complete batch).
  JournalWriter(std::unique_ptr<File> file, std::string path, std::uint64_t number,
                std::uint64_t offset)
      : file_(std::move(file)), path_(std::move(path)), number_(number), offset_(offset) {}

  // One batch holding one item.
  void append_item(std::uint64_t seq, std::uint64_t keyspace, ValueType type, std::string_view key,
                   std::string_view value, CompressionType compression, std::size_t threshold);
  // One batch holding a clear marker.
  void append_clear(std::uint64_t seq, std::uint64_t keyspace);

  // Buffer: hand the buffer to the OS; SyncData / SyncAll: then fdatasync / fsync.
  Status persist(PersistMode mode);
  // Gives the preallocated room after the last batch back; for a clean close, after persist.
  Status trim();
  std::size_t buffered() const { return buf_.size(); }
  std::uint64_t position() const { return offset_ + buf_.size(); }
  std::uint64_t number() const { return number_; }
  const std::string& path() const { return path_; }

 private:
  void end_batch(std::size_t batch_start);
  std::unique_ptr<File> file_;
  std::string path_;
  std::uint64_t number_;
  std::uint64_t offset_;
  std::string buf_;
  std::string scratch_;
};

struct JournalItem {
  std::uint64_t keyspace = 0;
  ValueType type = ValueType::Value;
  bool clear = false;
  std::string_view key;
  std::string_view value;
  bool compressed = false;
  std::uint64_t key_offset = 0;  // where the key starts in the journal
  std::uint32_t raw_len = 0;
  std::string owned;  // decompressed value, when `value` points here
};

struct ReplayResult {
  std::uint64_t valid_end = 0;      // end of the last complete batch
  std::uint64_t file_size = 0;
  bool torn_tail = false;           // an incomplete or damaged last batch was dropped
  std::uint64_t max_seq = 0;
  bool any = false;
};

// Replays every complete batch of a journal in order. In the newest journal (`is_active`) a
// damaged tail that no valid batch follows is a torn write: it is dropped and reported in
// the result. Anything else malformed is ErrorKind::JournalRecovery.
Result<ReplayResult> replay_journal(
    File& file, const std::string& path, bool is_active,
    const std::function<Status(std::uint64_t seq, std::vector<JournalItem>& items)>& on_batch);

// Salvage: every complete, valid batch of a journal in order, damaged or zeroed stretches
// between them skipped (an ordinary replay stops there).
struct SalvageResult {
  std::uint64_t batches = 0;
  std::uint64_t damaged_ranges = 0;
  std::uint64_t skipped_bytes = 0;
  std::vector<std::string> notes;
};
Result<SalvageResult> salvage_journal(
    File& file, const std::function<Status(std::uint64_t, std::vector<JournalItem>&)>& on_batch);

}  // namespace varnel

// Journal writing and replay.
#include "journal/journal.h"

#include <lz4.h>
#include <xxhash.h>

#include <cstring>
#include <optional>

#include "util/coding.h"
#include "util/log.h"

namespace varnel {
namespace {
// Writes journal batches and reads them back. JournalWriter builds batches in memory, and persist
// moves them to the file and syncs as asked. Reading goes through Source, a sliding window over
// the file, and parse_batch, which accepts a batch after its checksum, trailer and item count
// agree. replay_journal is strict, stopping with an error at damage other than a torn tail in the
// active journal, while salvage_journal skips to the next valid batch. The byte layout written by
// the append methods and the one parse_batch expects must change together.
constexpr std::string_view kTarget = "varnel::journal";
// Tag, item count and sequence number: 13 bytes.
constexpr std::size_t kBatchStartSize = 1 + 4 + 8;
// Tag, checksum and trailer: 13 bytes.
constexpr std::size_t kBatchEndSize = 1 + 8 + 4;
// Tag, value type, compression flag, keyspace, key length and stored value length: 17 bytes. A
// compressed item has four more for its raw length.
constexpr std::size_t kItemHeader = 1 + 1 + 1 + 8 + 2 + 4;
}  // namespace

std::string journal_path(const std::string& dir, std::uint64_t number) {
  return dir + "/" + std::to_string(number) + ".jnl";
}

Result<std::unique_ptr<JournalWriter>> JournalWriter::create(FileSystem& fs,
                                                             const std::string& dir,
                                                             std::uint64_t number,
                                                             bool preallocate) {
  std::string path = journal_path(dir, number);
  auto file = fs.open(path, OpenMode::Create);
  if (!file.ok()) {
    log(LogLevel::Error, kTarget, "Failed to create journal file at {}: {}", quote_path(path),
        file.error().payload());
    return std::move(file).error();
  }
  // Preallocated space reads as zeros, and a zero tag is how parse_batch recognizes the end of the
  // batches.
  if (auto s = preallocate ? (*file)->preallocate(kJournalPreallocation) : Status{}; !s.ok()) {
    log(LogLevel::Error, kTarget, "Failed to set journal file size to {}B at {}: {}",
        kJournalPreallocation, quote_path(path), s.error().payload());
    return std::move(s).error();
  }
  // The file's size is made durable first, then its name in the directory below. The writer is
  // handed out after both, so later data syncs work on a file that a crash will not lose.
  if (auto s = (*file)->sync_all(); !s.ok()) {
    log(LogLevel::Error, kTarget, "Failed to fsync journal file at {}: {}", quote_path(path),
        s.error().payload());
    return std::move(s).error();
  }
  if (auto s = fs.sync_dir(dir); !s.ok()) return s.error();
  return std::make_unique<JournalWriter>(std::move(file).value(), path, number, 0);
}

Status JournalWriter::trim() {
  // offset_ counts bytes already written, so cutting there with batches still buffered would fix
  // an end that lacks them.
  if (!buf_.empty()) return Error(ErrorKind::Io, "journal trimmed with unwritten batches");
  // Cuts off the preallocated zeros behind the last written batch.
  if (auto s = file_->truncate(offset_); !s.ok()) return s;
  return file_->sync_all();
}

// Appends a batch of one item to buf_; nothing reaches the file until persist. A 3-byte key with
// an uncompressed 5-byte value takes 13 + 17 + 3 + 5 + 13 = 51 bytes.
void JournalWriter::append_item(std::uint64_t seq, std::uint64_t keyspace, ValueType type,
                                std::string_view key, std::string_view value,
                                CompressionType compression, std::size_t threshold) {
  std::size_t batch_start = buf_.size();
  put_u8(buf_, kTagBatchStart);
  put_u32(buf_, 1);
  put_u64(buf_, seq);
  // A value exactly as long as the threshold is compressed.
  bool compress = compression == CompressionType::Lz4 && value.size() >= threshold;
  std::string_view stored = value;
  if (compress) {
    int bound = LZ4_compressBound(static_cast<int>(value.size()));
    scratch_.resize(static_cast<std::size_t>(bound));
    int n = LZ4_compress_default(value.data(), scratch_.data(), static_cast<int>(value.size()),
                                 bound);
    if (n > 0) {
      // `stored` points into scratch_, so scratch_ must stay unchanged until the bytes are
      // appended below.
      stored = std::string_view(scratch_.data(), static_cast<std::size_t>(n));
    } else {
      // If LZ4 yields nothing, the raw value is stored and the flag written below is 0, which
      // keeps the item readable.
      compress = false;
    }
  }
  put_u8(buf_, kTagItem);
  put_u8(buf_, static_cast<std::uint8_t>(type));
  put_u8(buf_, compress ? 1 : 0);
  put_u64(buf_, keyspace);
  put_u16(buf_, static_cast<std::uint16_t>(key.size()));
  // This is the length as stored. The raw length follows for compressed values, because the reader
  // needs it to size its output.
  put_u32(buf_, static_cast<std::uint32_t>(stored.size()));
  if (compress) put_u32(buf_, static_cast<std::uint32_t>(value.size()));
  buf_.append(key);
  buf_.append(stored);
  end_batch(batch_start);
}

// A clear is a batch of its own, holding a tag and the keyspace id: 13 + 9 + 13 = 35 bytes. Its
// sequence number places it among the writes.
void JournalWriter::append_clear(std::uint64_t seq, std::uint64_t keyspace) {
  std::size_t batch_start = buf_.size();
  put_u8(buf_, kTagBatchStart);
  put_u32(buf_, 1);
  put_u64(buf_, seq);
  put_u8(buf_, kTagClear);
  put_u64(buf_, keyspace);
  end_batch(batch_start);
}

// The checksum covers the batch start too, so a damaged count or sequence number is caught.
void JournalWriter::end_batch(std::size_t batch_start) {
  // Hashed before the end tag is added, so the sum covers the bytes from batch_start up to that
  // tag, the same range parse_batch hashes.
  std::uint64_t sum = XXH3_64bits(buf_.data() + batch_start, buf_.size() - batch_start);
  put_u8(buf_, kTagBatchEnd);
  put_u64(buf_, sum);
  buf_.append(kTrailer, 4);
}

// Writes the buffer at offset_, then syncs if the mode asks for it. With a mode other than
// SyncData or SyncAll, the data is left to the operating system to write out.
Status JournalWriter::persist(PersistMode mode) {
  if (!buf_.empty()) {
    if (auto s = file_->write_at(offset_, buf_); !s.ok()) {
      log(LogLevel::Error, kTarget, "Failed to flush journal IO buffers at {}: {}", quote_path(path_),
          s.error().payload());
      // The writes in the buffer were reported as failed; they must not reach the file later
      // (a partly written batch is a torn tail, dropped on recovery).
      buf_.clear();
      return s;
    }
    // Moves on after a complete write only. After a failed one the next batch starts at the same
    // offset and overwrites the partial bytes.
    offset_ += buf_.size();
    buf_.clear();
    // clear() keeps the capacity, so one burst of large values would otherwise hold its memory for
    // the writer's lifetime.
    if (buf_.capacity() > (8u << 20)) buf_.shrink_to_fit();
  }
  if (mode == PersistMode::SyncData) {
    if (auto s = file_->sync_data(); !s.ok()) {
      log(LogLevel::Error, kTarget, "Failed to fsyncdata journal file at {}: {}", quote_path(path_),
          s.error().payload());
      return s;
    }
  } else if (mode == PersistMode::SyncAll) {
    if (auto s = file_->sync_all(); !s.ok()) {
      log(LogLevel::Error, kTarget, "Failed to fsync journal file at {}: {}", quote_path(path_),
          s.error().payload());
      return s;
    }
  }
  return {};
}

namespace {

// Reads the journal on demand into a window that slides forward as batches are consumed.
class Source {
 public:
  Source(File& file, std::uint64_t size) : file_(file), size_(size) {}
  // Makes [pos, pos + n) available; false at end of file or on a read error (see status).
  // Requires: pos >= the last discard point. Invalidates earlier pointers.
  bool ensure(std::uint64_t pos, std::uint64_t n) {
    // A request reaching past the end fails without reading, so a damaged length cannot make the
    // window grow beyond the file.
    if (pos + n > size_) return false;
    while (base_ + data_.size() < pos + n) {
      std::uint64_t end = base_ + data_.size();
      // Reads at least 1 MiB where the file has that much left. For a fresh window on a 3 MiB
      // file, asking for 13 bytes loads 1 MiB.
      std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(size_ - end, std::max<std::uint64_t>(pos + n - end, 1u << 20)));
      std::size_t old = data_.size();
      data_.resize(old + want);
      auto r = file_.read_at(end, data_.data() + old, want);
      if (!r.ok()) {
        status_ = std::move(r).error();
        // Drops the bytes added for the failed read, so the window holds file data only.
        data_.resize(old);
        return false;
      }
      data_.resize(old + *r);
      if (*r < want) {
        // A short read means the file ends earlier than first measured; size() reports the smaller
        // value from here on.
        size_ = base_ + data_.size();
        if (pos + n > size_) return false;
      }
    }
    return true;
  }
  // `pos` must lie in a range that ensure has granted. The pointer holds until the next ensure or
  // discard.
  const char* at(std::uint64_t pos) const { return data_.data() + (pos - base_); }
  // Drops what lies before `pos` once enough has piled up.
  void discard(std::uint64_t pos) {
    // Erasing moves the remaining bytes to the front, so it waits until 4 MiB are consumed instead
    // of doing so per batch.
    if (pos - base_ < (4u << 20)) return;
    data_.erase(0, pos - base_);
    base_ = pos;
  }
  std::uint64_t size() const { return size_; }
  const Status& status() const { return status_; }

 private:
  File& file_;
  std::uint64_t size_;
  std::uint64_t base_ = 0;
  std::string data_;
  Status status_;
};

// Incomplete means the file ended inside a batch; Bad means the bytes contradict the format.
// Replay may forgive either at the tail of the active journal.
enum class Parse { Ok, End, Incomplete, Bad };

// `end` is the offset just past the batch and, like the items, is to be used when the result is
// Ok. `problem` is filled for Bad.
struct BatchParse {
  Parse result = Parse::Ok;
  std::string problem;
  std::uint64_t seq = 0;
  std::uint64_t end = 0;
  std::vector<JournalItem> items;
};

// Parses the batch at `pos`. `End` means the preallocated zeros after the last batch.
BatchParse parse_batch(Source& src, std::uint64_t pos) {
  BatchParse b;
  auto bad = [&](std::string problem) {
    b.result = Parse::Bad;
    b.problem = std::move(problem);
    return b;
  };
  // A read error also lands here as End, so callers have to look at src.status() before trusting
  // the result.
  if (!src.ensure(pos, 1)) {
    b.result = Parse::End;
    return b;
  }
  std::uint8_t tag = static_cast<std::uint8_t>(*src.at(pos));
  if (tag == 0) {
    b.result = Parse::End;
    return b;
  }
  // These three tags are valid inside a batch but cannot open one.
  if (tag == kTagBatchEnd) return bad("OrphanedBatchEnd");
  if (tag == kTagClear) return bad("OrphanedClearMarker");
  if (tag == kTagItem) return bad("OrphanedItem");
  if (tag != kTagBatchStart) return bad("InvalidTag(\"JournalMarker\", " + std::to_string(tag) + ")");
  if (!src.ensure(pos, kBatchStartSize)) {
    b.result = Parse::Incomplete;
    return b;
  }
  std::uint32_t count = get_u32(src.at(pos + 1));
  b.seq = get_u64(src.at(pos + 5));
  // Refuses an implausible count before any item is collected.
  if (count > kMaxBatchItems) return bad("TooManyItems");
  std::uint64_t p = pos + kBatchStartSize;
  // Set to the batch start, not the first item, so the checksum below covers the tag, count and
  // sequence number.
  std::uint64_t items_start = pos;
  while (true) {
    if (!src.ensure(p, 1)) {
      b.result = Parse::Incomplete;
      return b;
    }
    std::uint8_t t = static_cast<std::uint8_t>(*src.at(p));
    if (t == kTagItem) {
      if (b.items.size() >= count) return bad("TooManyItems");
      if (!src.ensure(p, kItemHeader)) {
        b.result = Parse::Incomplete;
        return b;
      }
      const char* h = src.at(p);
      JournalItem item;
      std::uint8_t vt = static_cast<std::uint8_t>(h[1]);
      std::uint8_t compressed = static_cast<std::uint8_t>(h[2]);
      if (vt > 2) return bad("InvalidTag(\"ValueType\", " + std::to_string(vt) + ")");
      if (compressed > 1) return bad("InvalidTag(\"CompressionType\", " + std::to_string(compressed) + ")");
      item.type = static_cast<ValueType>(vt);
      item.keyspace = get_u64(h + 3);
      std::uint16_t klen = get_u16(h + 11);
      std::uint32_t vlen = get_u32(h + 13);
      // Read the header fields before this point: the ensure calls below may move the window and
      // leave `h` dangling.
      std::uint64_t q = p + kItemHeader;
      std::uint32_t raw_len = vlen;
      if (compressed) {
        if (!src.ensure(q, 4)) {
          b.result = Parse::Incomplete;
          return b;
        }
        raw_len = get_u32(src.at(q));
        q += 4;
      }
      // Widened to 64 bits, since the two lengths added in 32 bits could wrap and pass the check.
      if (!src.ensure(q, std::uint64_t{klen} + vlen)) {
        b.result = Parse::Incomplete;
        return b;
      }
      // Later ensure calls may move the window, so the offset is kept and the views carry lengths
      // with a null pointer until the whole batch is loaded.
      item.key_offset = q;
      item.key = std::string_view(nullptr, klen);
      item.value = std::string_view(nullptr, vlen);
      if (compressed) {
        if (raw_len > (1u << 31)) return bad("Decompress(Lz4)");
        item.compressed = true;
        item.raw_len = raw_len;
      }
      b.items.push_back(std::move(item));
      p = q + klen + vlen;
    } else if (t == kTagClear) {
      // A clear counts as an item, in line with the count of 1 that append_clear writes.
      if (b.items.size() >= count) return bad("TooManyItems");
      if (!src.ensure(p, 9)) {
        b.result = Parse::Incomplete;
        return b;
      }
      JournalItem item;
      item.clear = true;
      item.keyspace = get_u64(src.at(p + 1));
      b.items.push_back(std::move(item));
      p += 9;
    } else if (t == kTagBatchEnd) {
      if (!src.ensure(p, kBatchEndSize)) {
        b.result = Parse::Incomplete;
        return b;
      }
      std::uint64_t expected = get_u64(src.at(p + 1));
      // Must come before the items are used: until the sum matches, their lengths and flags may be
      // damage.
      std::uint64_t got = XXH3_64bits(src.at(items_start), p - items_start);
      if (got != expected) return bad("ChecksumMismatch");
      if (std::memcmp(src.at(p + 9), kTrailer, 4) != 0) return bad("InvalidTrailer");
      // Extra items were refused in the loop, so this catches a batch that ends with too few.
      if (b.items.size() != count) return bad("ItemCountMismatch");
      b.end = p + kBatchEndSize;
      // Every byte of the batch is in the window now; point the items into it.
      for (auto& item : b.items) {
        if (item.clear) continue;
        std::size_t klen = item.key.size(), vlen = item.value.size();
        item.key = std::string_view(src.at(item.key_offset), klen);
        item.value = std::string_view(src.at(item.key_offset + klen), vlen);
      }
      // Decompress values now that the bytes are known to be what was written.
      for (auto& item : b.items) {
        if (!item.compressed) continue;
        item.owned.assign(item.raw_len, '\0');
        int n = LZ4_decompress_safe(item.value.data(), item.owned.data(),
                                    static_cast<int>(item.value.size()),
                                    static_cast<int>(item.raw_len));
        // Decompression must give exactly the recorded length; a shorter result is treated as
        // damage too.
        if (n < 0 || static_cast<std::uint32_t>(n) != item.raw_len) return bad("Decompress(Lz4)");
        // The value now views the item's own string, so items must not be moved one by one
        // afterwards. Moving the whole vector leaves them in place.
        item.value = item.owned;
      }
      return b;
    } else if (t == kTagBatchStart) {
      return bad("UnexpectedBatchStart");
    } else {
      return bad("InvalidTag(\"JournalMarker\", " + std::to_string(t) + ")");
    }
  }
}

// Where the first complete, valid batch after `from` starts, if any. Candidates are looked for
// with a small buffer of its own, so that a tail of preallocated zeros costs one pass of
// reads and no memory. A read that fails is an error: it proves nothing about what follows.
Result<std::optional<std::uint64_t>> next_valid_batch(File& file, Source& src, std::uint64_t from) {
  std::string buf(1 << 20, '\0');
  std::uint64_t p = from;
  while (p < src.size()) {
    auto n = file.read_at(p, buf.data(), buf.size());
    if (!n.ok()) return std::move(n).error();
    if (*n == 0) break;
    std::size_t i = 0;
    while (i < *n) {
      // A valid batch must begin with this tag, so memchr skips other bytes quickly and
      // parse_batch judges the candidates.
      const void* hit = std::memchr(buf.data() + i, kTagBatchStart, *n - i);
      if (hit == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
      if (parse_batch(src, p + i).result == Parse::Ok) return std::optional<std::uint64_t>(p + i);
      // Moves on by one byte, because a real batch may begin inside a false candidate.
      ++i;
    }
    // Blocks need no overlap: only the start tag has to lie in buf, and parse_batch reads the rest
    // through src.
    p += *n;
  }
  return std::optional<std::uint64_t>();
}

Result<bool> valid_batch_after(File& file, Source& src, std::uint64_t from) {
  auto next = next_valid_batch(file, src, from);
  if (!next.ok()) return std::move(next).error();
  // A read error inside parse_batch looks like a rejected candidate, so "none found" counts only
  // if src met no error.
  if (!src.status().ok()) return src.status().error();
  return next->has_value();
}

}  // namespace

// Hands intact batches to on_batch in file order and reports where they end. The items point into
// the window, so on_batch must copy what it keeps. An error from on_batch stops the replay.
Result<ReplayResult> replay_journal(
    File& file, const std::string& path, bool is_active,
    const std::function<Status(std::uint64_t, std::vector<JournalItem>&)>& on_batch) {
  auto size = file.size();
  if (!size.ok()) return std::move(size).error();
  Source src(file, *size);
  ReplayResult result;
  result.file_size = *size;
  std::uint64_t pos = 0;
  while (true) {
    BatchParse b = parse_batch(src, pos);
    // Checked first, as a failed read would otherwise pass for the end of the journal or a torn
    // tail.
    if (!src.status().ok()) return src.status().error();
    if (b.result == Parse::End) {
      // Zeros are the end only when nothing valid follows them: zeroed batches with intact
      // ones behind them are damage, and stopping there would drop the later ones unsaid.
      auto more = pos + 1 < *size ? valid_batch_after(file, src, pos + 1) : Result<bool>(false);
      if (!more.ok()) return std::move(more).error();
      if (*more) {
        return Error(ErrorKind::JournalRecovery,
                     "zeroed bytes before intact batches at offset " + std::to_string(pos) + " of " +
                         quote_path(path));
      }
      break;
    }
    if (b.result == Parse::Ok) {
      if (auto s = on_batch(b.seq, b.items); !s.ok()) return s.error();
      result.any = true;
      // Takes the maximum, so the result does not depend on batches being in sequence order.
      if (b.seq > result.max_seq) result.max_seq = b.seq;
      pos = b.end;
      src.discard(pos);
      continue;
    }
    // A write cut short by a crash can only be the last thing in the newest journal.
    if (is_active) {
      auto more = valid_batch_after(file, src, pos + 1);
      if (!more.ok()) return std::move(more).error();
      // With no valid batch behind it, the broken one is taken as an unfinished write and dropped.
      // If one follows, or the journal is not the active one, it is reported as an error.
      if (!*more) {
        result.torn_tail = true;
        break;
      }
    }
    std::string problem = b.result == Parse::Incomplete ? "Incomplete" : b.problem;
    return Error(ErrorKind::JournalRecovery,
                 problem + " at offset " + std::to_string(pos) + " of " + quote_path(path));
  }
  // The offset just past the last intact batch, leaving out zeros and a torn tail. After batches
  // of 51 and 35 bytes it is 86.
  result.valid_end = pos;
  return result;
}

}  // namespace varnel

namespace varnel {

// Unlike replay_journal, carries on past damage and counts it. Failed reads and errors from
// on_batch still end it.
Result<SalvageResult> salvage_journal(
    File& file, const std::function<Status(std::uint64_t, std::vector<JournalItem>&)>& on_batch) {
  auto size = file.size();
  if (!size.ok()) return std::move(size).error();
  Source src(file, *size);
  SalvageResult result;
  std::uint64_t pos = 0;
  while (pos < *size) {
    BatchParse b = parse_batch(src, pos);
    if (!src.status().ok()) return src.status().error();
    if (b.result == Parse::Ok) {
      if (auto s = on_batch(b.seq, b.items); !s.ok()) return s.error();
      ++result.batches;
      pos = b.end;
      src.discard(pos);
      continue;
    }
    // Damage, or zeros that may hide more batches after them: resume at the next valid batch.
    auto found = next_valid_batch(file, src, pos + 1);
    if (!found.ok()) return std::move(found).error();
    if (!src.status().ok()) return src.status().error();
    // Nothing valid is left. The remaining bytes may be plain preallocated zeros, so they are not
    // counted as damage.
    if (!found->has_value()) break;
    std::uint64_t next = **found;
    // For a batch broken at 51 with the next valid one at 120, this adds 69 bytes and one range.
    result.skipped_bytes += next - pos;
    ++result.damaged_ranges;
    // Limits the notes for a badly damaged file; the counters above still cover the later ranges.
    if (result.notes.size() < 100)
      result.notes.push_back("bytes " + std::to_string(pos) + " to " + std::to_string(next) + " unreadable");
    pos = next;
    src.discard(pos);
  }
  return result;
}

}  // namespace varnel

// Document store: block writer with an optional compression thread, reader with a block cache.
#include "index/docstore.h"

#include <lz4.h>

#include <fmt/format.h>

#include "common/coding.h"

namespace scrivel {
namespace {
// Packs documents' stored fields into blocks and reads them back by document number. Encoded
// documents gather in a raw buffer until it reaches the block size; the block is then written on
// the calling thread or handed as a job to a shared worker thread, and gets an index entry.
// Finishing appends the index and a footer, which the reader checks before it binary searches the
// index for each lookup. Index entries follow the order in which blocks are written, so blocks
// must go out one at a time and in document order, and code that touches the index directly waits
// for queued blocks first.
constexpr std::uint32_t kStoreMagic = 0x53545256;  // "VRTS"
// 21 bytes. The reader's field offsets 0, 8, 12, 16 and 17 follow from these widths, so both sides
// must change together.
constexpr std::size_t kFooter = 8 + 4 + 4 + 1 + 4;
// 20 bytes: first document at 0, file offset at 4, stored size at 12, raw size at 16.
constexpr std::size_t kIndexEntry = 4 + 8 + 4 + 4;
// These values are written to disk, so renumbering them would make existing stores unreadable.
enum ValueTag : std::uint8_t { kText = 0, kU64 = 1, kF64 = 2, kDate = 3 };
}  // namespace

Result<StoreCompressor> parse_compressor(const std::string& name) {
  if (name == "none") return StoreCompressor::None;
  if (name == "lz4") return StoreCompressor::Lz4;
  return Error(ErrorKind::InvalidArgument, fmt::format("unknown document store compressor {:?}", name));
}

// Document: varint value count, then per value varint field id, a tag byte and the payload
// (text: varint length and bytes; numbers and dates: 8 bytes).
void encode_stored(std::string& out, const Document& doc, const Schema& schema) {
  // The count precedes the values, so the fields are filtered twice. The two conditions must stay
  // exact opposites, or decoding would stop early or run past the last value.
  std::size_t count = 0;
  for (const auto& [f, v] : doc.field_values()) {
    if (f.id < schema.num_fields() && schema.entry(f).is_stored()) ++count;
  }
  put_varint(out, count);
  for (const auto& [f, v] : doc.field_values()) {
    if (f.id >= schema.num_fields() || !schema.entry(f).is_stored()) continue;
    put_varint(out, f.id);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out.push_back(kText);
            put_varint(out, x.size());
            out.append(x);
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            out.push_back(kU64);
            put_fixed<std::uint64_t>(out, x);
          } else if constexpr (std::is_same_v<T, double>) {
            out.push_back(kF64);
            put_fixed<double>(out, x);
          } else {
            // Takes whatever alternative is left over, which compiles only if it has a nanos
            // member.
            out.push_back(kDate);
            put_fixed<std::int64_t>(out, x.nanos);
          }
        },
        v);
  }
}

// Reads the values in sequence, comparing each length with the bytes left before using it. Damaged
// input gives a Corrupted error, and the partly filled document is dropped.
Result<Document> decode_stored(std::string_view bytes) {
  auto bad = Error(ErrorKind::Corrupted, "damaged stored document");
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  std::uint64_t count;
  if (!get_varint_checked(p, end, count)) return bad;
  Document doc;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t field, len;
    // Requires a byte after the field id, because the tag is read next without another check.
    if (!get_varint_checked(p, end, field) || p >= end || field > 0xffffffffu) return bad;
    Field f{static_cast<std::uint32_t>(field)};
    std::uint8_t tag = *p++;
    if (tag == kText) {
      // Compares the length with the bytes remaining instead of adding it to p, so a huge length
      // cannot overflow the pointer.
      if (!get_varint_checked(p, end, len) || len > static_cast<std::uint64_t>(end - p)) return bad;
      doc.add_text(f, std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len)));
      p += len;
      continue;
    }
    if (end - p < 8) return bad;
    if (tag == kU64) doc.add_u64(f, get_fixed<std::uint64_t>(p));
    else if (tag == kF64) doc.add_f64(f, get_fixed<double>(p));
    else if (tag == kDate) doc.add_date(f, DateTime{get_fixed<std::int64_t>(p)});
    else return bad;
    p += 8;
  }
  return doc;
}

// The thread is the last member declared, so the mutex, queue and stop flag exist before run()
// uses them.
BlockCompressor::BlockCompressor() : thread_([this] { run(); }) {}

// Blocks until every job already queued has run, since the worker leaves only when the queue is
// empty.
BlockCompressor::~BlockCompressor() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BlockCompressor::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void BlockCompressor::run() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      // Reaching this with an empty queue means stop_ is set. Testing the queue rather than the
      // flag lets remaining jobs finish first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with the mutex released, so submit() need not wait for a block to be compressed.
    job();
  }
}

Result<std::unique_ptr<StoreWriter>> StoreWriter::create(const std::filesystem::path& path, std::uint32_t block_size,
                                                         StoreCompressor kind, BlockCompressor* compressor) {
  auto file = FileWriter::create(path);
  if (!file.ok()) return std::move(file).error();
  std::unique_ptr<StoreWriter> w(new StoreWriter());
  w->file_ = std::move(*file);
  // Zero selects the default size; otherwise every document would close a block of its own.
  w->block_size_ = block_size == 0 ? 16384 : block_size;
  w->kind_ = kind;
  w->compressor_ = compressor;
  // The leading zero lets document i span offsets_[i] to offsets_[i + 1]: documents of 10 and 5
  // bytes give 0, 10, 15.
  w->offsets_.push_back(0);
  return w;
}

// Queued jobs hold a pointer to this writer, so it must not go away before they are done.
StoreWriter::~StoreWriter() { wait_idle(); }

void StoreWriter::wait_idle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ == 0; });
}

void StoreWriter::add(std::string_view stored) {
  raw_.append(stored);
  offsets_.push_back(static_cast<std::uint32_t>(raw_.size()));
  ++num_docs_;
  // The size is tested after appending, so a document is never split and a block may exceed the
  // limit: with 16384, 16000 bytes plus a document of 1000 make a block of 17000.
  if (raw_.size() >= block_size_) flush_block();
}

// Raw block: u32 document count, u32 offsets (count + 1, relative to the data), the data.
void StoreWriter::flush_block() {
  std::uint32_t count = static_cast<std::uint32_t>(offsets_.size() - 1);
  // finish() and append_store() flush regardless of what is buffered; this keeps empty blocks out
  // of the index.
  if (count == 0) return;
  std::string block;
  block.reserve(4 + offsets_.size() * 4 + raw_.size());
  put_fixed<std::uint32_t>(block, count);
  for (std::uint32_t o : offsets_) put_fixed<std::uint32_t>(block, o);
  block.append(raw_);
  raw_.clear();
  offsets_.assign(1, 0);
  // Taken by value now, because add() may have moved the members on by the time a queued job runs.
  std::uint32_t first = block_first_doc_;
  block_first_doc_ = num_docs_;
  if (compressor_ == nullptr) {
    write_block(block, first, count);
    return;
  }
  {
    // Counted before submitting; otherwise the job could finish and decrement first, taking the
    // unsigned count below zero.
    std::lock_guard lock(mu_);
    ++pending_;
  }
  compressor_->submit([this, b = std::move(block), first, count] {
    write_block(b, first, count);
    // Notifying under the lock keeps a destructor in wait_idle() from returning and destroying cv_
    // while this call still uses it.
    std::lock_guard lock(mu_);
    --pending_;
    cv_.notify_all();
  });
}

void StoreWriter::write_block(const std::string& raw, std::uint32_t first_doc, std::uint32_t) {
  std::string out;
  if (kind_ == StoreCompressor::Lz4) {
    // LZ4's worst-case size for this input, so the output buffer is large enough even for data
    // that does not compress.
    out.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
    int n = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  } else {
    out = raw;
  }
  // The size before appending is the block's offset, which holds only while no other block is
  // being written.
  std::uint64_t offset = file_->size();
  Status st = file_->append(out);
  std::lock_guard lock(mu_);
  // A worker has no caller to return to, so the first failure is kept for finish() to report.
  if (!st.ok() && error_.ok()) error_ = st;
  put_fixed<std::uint32_t>(index_, first_doc);
  put_fixed<std::uint64_t>(index_, offset);
  put_fixed<std::uint32_t>(index_, static_cast<std::uint32_t>(out.size()));
  put_fixed<std::uint32_t>(index_, static_cast<std::uint32_t>(raw.size()));
  ++num_blocks_;
}

// With equal compressors, blocks are copied unopened and only their index entries change.
// Otherwise each document is extracted and passed through add(), which rebuilds the blocks.
Status StoreWriter::append_store(const StoreReader& source) {
  if (source.kind() != kind_) {
    for (DocId d = 0; d < source.num_docs(); ++d) {
      auto raw = source.get_raw(d, nullptr);
      if (!raw.ok()) return std::move(raw).error();
      add(*raw);
    }
    return {};
  }
  // The buffered documents come before the source's, and the loop below uses file_ and index_
  // without the lock, so no job may still be running.
  flush_block();
  wait_idle();
  for (std::uint32_t b = 0; b < source.num_blocks(); ++b) {
    auto block = source.stored_block(b);
    std::uint64_t offset = file_->size();
    Status st = file_->append(block.bytes);
    if (!st.ok()) return st;
    // Only the first document is rebased: after 1000 documents, a source block starting at 256 is
    // entered as 1256. Offsets inside a block are relative to its own data.
    put_fixed<std::uint32_t>(index_, num_docs_ + block.first_doc);
    put_fixed<std::uint64_t>(index_, offset);
    put_fixed<std::uint32_t>(index_, static_cast<std::uint32_t>(block.bytes.size()));
    put_fixed<std::uint32_t>(index_, block.raw_size);
    ++num_blocks_;
  }
  num_docs_ += source.num_docs();
  block_first_doc_ = num_docs_;
  return {};
}

// Footer: u64 index offset, u32 block count, u32 document count, u8 compressor, u32 magic.
std::uint64_t StoreWriter::checksum() const { return file_->checksum(); }

Status StoreWriter::finish() {
  flush_block();
  wait_idle();
  {
    std::lock_guard lock(mu_);
    // Checked once the queue is idle, so a failed block stops the footer from being written.
    if (!error_.ok()) return error_;
  }
  std::string tail = index_;
  // The index leads the tail, so the file size before the append is where the index will start.
  put_fixed<std::uint64_t>(tail, file_->size());
  put_fixed<std::uint32_t>(tail, num_blocks_);
  put_fixed<std::uint32_t>(tail, num_docs_);
  tail.push_back(static_cast<char>(kind_));
  put_fixed<std::uint32_t>(tail, kStoreMagic);
  Status st = file_->append(tail);
  if (!st.ok()) return st;
  return file_->finish();
}

std::shared_ptr<const std::string> BlockCache::get(const void* store, std::uint32_t block) {
  std::lock_guard lock(mu_);
  auto it = map_.find({store, block});
  if (it == map_.end()) return nullptr;
  // Splicing relinks the node without invalidating the iterator stored in map_.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void BlockCache::put(const void* store, std::uint32_t block, std::shared_ptr<const std::string> raw) {
  std::lock_guard lock(mu_);
  Key key{store, block};
  // Two threads can miss on the same block and both load it; the first copy stays.
  if (map_.count(key) != 0) return;
  lru_.emplace_front(key, std::move(raw));
  map_[key] = lru_.begin();
  while (lru_.size() > capacity_) {
    // The key lives in the list node, so the map entry goes before the node. Callers still holding
    // the block keep it alive.
    map_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

Result<std::unique_ptr<StoreReader>> StoreReader::open(std::shared_ptr<const MappedFile> file) {
  auto bad = Error(ErrorKind::Corrupted, "damaged document store");
  if (file->size() < kFooter) return bad;
  const std::uint8_t* f = file->data() + file->size() - kFooter;
  if (get_fixed<std::uint32_t>(f + 17) != kStoreMagic) return bad;
  std::unique_ptr<StoreReader> r(new StoreReader());
  std::uint64_t index_off = get_fixed<std::uint64_t>(f);
  r->num_blocks_ = get_fixed<std::uint32_t>(f + 8);
  r->num_docs_ = get_fixed<std::uint32_t>(f + 12);
  r->kind_ = static_cast<StoreCompressor>(f[16]);
  if (f[16] > 1 || index_off + std::uint64_t{r->num_blocks_} * kIndexEntry > file->size() - kFooter) return bad;
  r->index_ = file->data() + index_off;
  for (std::uint32_t b = 0; b < r->num_blocks_; ++b) {
    const std::uint8_t* e = r->index_ + b * kIndexEntry;
    // Blocks lie before the index. Later reads use these entries without comparing them with the
    // file size again.
    if (get_fixed<std::uint64_t>(e + 4) + get_fixed<std::uint32_t>(e + 12) > index_off) return bad;
  }
  r->file_ = std::move(file);
  return r;
}

StoreReader::StoredBlock StoreReader::stored_block(std::uint32_t b) const {
  const std::uint8_t* e = index_ + b * kIndexEntry;
  const char* start = reinterpret_cast<const char*>(file_->data() + get_fixed<std::uint64_t>(e + 4));
  return {get_fixed<std::uint32_t>(e), {start, get_fixed<std::uint32_t>(e + 12)}, get_fixed<std::uint32_t>(e + 16)};
}

Result<std::shared_ptr<const std::string>> StoreReader::block(std::uint32_t b, BlockCache* cache) const {
  if (cache != nullptr) {
    if (auto hit = cache->get(this, b)) return hit;
  }
  const std::uint8_t* e = index_ + b * kIndexEntry;
  std::uint64_t off = get_fixed<std::uint64_t>(e + 4);
  std::uint32_t len = get_fixed<std::uint32_t>(e + 12);
  std::uint32_t raw_len = get_fixed<std::uint32_t>(e + 16);
  auto raw = std::make_shared<std::string>(raw_len, '\0');
  const char* src = reinterpret_cast<const char*>(file_->data() + off);
  if (kind_ == StoreCompressor::Lz4) {
    int n = LZ4_decompress_safe(src, raw->data(), static_cast<int>(len), static_cast<int>(raw_len));
    // A block that unpacks to fewer bytes than its entry states is also treated as damaged.
    if (n < 0 || static_cast<std::uint32_t>(n) != raw_len) return Error(ErrorKind::Corrupted, "damaged document store block");
  } else {
    if (len != raw_len) return Error(ErrorKind::Corrupted, "damaged document store block");
    raw->assign(src, len);
  }
  std::shared_ptr<const std::string> out = std::move(raw);
  if (cache != nullptr) cache->put(this, b, out);
  return out;
}

Result<std::string> StoreReader::get_raw(DocId doc, BlockCache* cache) const {
  if (doc >= num_docs_) return Error(ErrorKind::InvalidArgument, fmt::format("no document {} in segment", doc));
  // With first documents 0, 40 and 90, document 57 moves lo to 1, then hi to 2, and ends in block
  // 1 at position 17.
  std::uint32_t lo = 0, hi = num_blocks_;  // the last block whose first doc <= doc
  while (hi - lo > 1) {
    std::uint32_t mid = (lo + hi) / 2;
    if (get_fixed<std::uint32_t>(index_ + mid * kIndexEntry) <= doc) lo = mid; else hi = mid;
  }
  auto blk = block(lo, cache);
  if (!blk.ok()) return std::move(blk).error();
  const std::string& raw = **blk;
  auto bad = Error(ErrorKind::Corrupted, "damaged document store block");
  if (raw.size() < 4) return bad;
  const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data());
  std::uint32_t count = get_fixed<std::uint32_t>(p);
  std::uint32_t i = doc - get_fixed<std::uint32_t>(index_ + lo * kIndexEntry);
  // Where the documents' bytes begin: for 3 documents, 4 + 4 * 4 = 20.
  std::size_t data = 4 + (std::size_t{count} + 1) * 4;
  if (i >= count || data > raw.size()) return bad;
  std::uint32_t from = get_fixed<std::uint32_t>(p + 4 + i * 4), to = get_fixed<std::uint32_t>(p + 8 + i * 4);
  if (from > to || data + to > raw.size()) return bad;
  // Returns a copy, so the result does not depend on the cached block.
  return raw.substr(data + from, to - from);
}

Result<Document> StoreReader::get(DocId doc, BlockCache* cache) const {
  auto raw = get_raw(doc, cache);
  if (!raw.ok()) return std::move(raw).error();
  return decode_stored(*raw);
}

}  // namespace scrivel

// Table files: data blocks, an index block, a bloom filter and a fixed footer.
#include "table/table.h"

#include <xxhash.h>

#include <algorithm>

#include "table/bloom.h"
#include "util/coding.h"

namespace varnel {
namespace {
// Writes and reads sorted table files. The builder fills data blocks from ascending keys, and
// finish() appends the filter, the index and the footer, in that order. Opening works backwards:
// the footer at the end of the file locates the index and the filter, which then stay in memory. A
// point read asks the filter, then the index, then a single data block. A scan walks the index and
// loads one data block at a time, and must begin with seek_to_first().
constexpr char kTableMagic[4] = {'V', 'N', 'L', 'T'};
constexpr std::uint32_t kTableVersion = 1;
// index handle, filter handle, entry count, magic, version, checksum
constexpr std::size_t kFooterSize = 16 + 16 + 8 + 4 + 4 + 8;
constexpr std::size_t kWriteBuffer = 1 << 20;
// Each open takes a fresh number as its cache key, so tables sharing a cache never hit each
// other's blocks, even when their offsets match.
std::atomic<std::uint64_t> g_next_uid{1};

void put_handle(std::string& out, const BlockHandle& h) {
  put_varint(out, h.offset);
  put_varint(out, h.size);
}

// The index needs, for each block, a key at or after its last key and before the next block's
// first key: a point read seeks the first entry at or after (key, newest). The shortest user key
// between the two, with the newest trailer, keeps the in-memory index small; when none is
// shorter, the block's last key stays.
std::string index_key_between(std::string_view last, std::string_view next) {
  std::string_view a = user_key_of(last), b = user_key_of(next);
  std::size_t n = 0, limit = std::min(a.size(), b.size());
  while (n < limit && a[n] == b[n]) ++n;
  // One user key is a prefix of the other, or they are equal, so there is no differing byte to
  // raise.
  if (n >= limit) return std::string(last);
  auto ca = static_cast<unsigned char>(a[n]), cb = static_cast<unsigned char>(b[n]);
  // Past this check ca + 1 is below cb, so it fits in a byte, and the result is shorter than a.
  // With "car12" and "cat", n is 2 and 'r' + 1 is 's', still below 't', so the key is "cas". With
  // "apple" and "banana", 'a' + 1 is not below 'b', so the last key stays.
  if (ca + 1 >= cb || n + 1 >= a.size()) return std::string(last);
  std::string key(a.substr(0, n));
  key.push_back(static_cast<char>(ca + 1));
  put_u64(key, ~std::uint64_t{0});
  return key;
}
}  // namespace

TableBuilder::TableBuilder(std::unique_ptr<File> file, TableBuildOptions options)
    : file_(std::move(file)),
      opt_(options),
      data_(options.restart_interval),
      index_(options.index_restart_interval),
      bloom_(options.bloom_bits_per_key) {
  // write() appends before it checks the limit, so the buffer can pass kWriteBuffer by the last
  // piece; the extra 64 KiB usually avoids a reallocation.
  buf_.reserve(kWriteBuffer + 65536);
}

Status TableBuilder::drain() {
  if (buf_.empty()) return {};
  auto s = file_->write_at(offset_, buf_);
  if (!s.ok()) return Error::storage_io(s.error().os_error(), s.error().payload());
  // Adding the size just before clearing the buffer leaves file_size() unchanged by a drain, so
  // handles computed from it hold whether or not the bytes have reached the file.
  offset_ += buf_.size();
  buf_.clear();
  return {};
}

Status TableBuilder::write(std::string_view bytes) {
  buf_.append(bytes);
  if (buf_.size() >= kWriteBuffer) return drain();
  return {};
}

Status TableBuilder::add(std::string_view ikey, std::string_view value) {
  std::string_view user = user_key_of(ikey);
  // Keys arrive in ascending order, so the first is the smallest and the latest is the largest so
  // far.
  if (meta_.entry_count == 0) meta_.smallest.assign(user);
  meta_.largest.assign(user);
  std::uint64_t seq = seqno_of(ikey);
  // min_seq starts at 0, which no sequence number can undercut, so the first entry has to set it.
  if (meta_.entry_count == 0 || seq < meta_.min_seq) meta_.min_seq = seq;
  if (seq > meta_.max_seq) meta_.max_seq = seq;
  ++meta_.entry_count;
  if (opt_.bloom_bits_per_key > 0) bloom_.add(user);
  // This must run before last_key_ is overwritten: it still holds the finished block's last key,
  // while ikey is the first key of the next block.
  if (index_pending_) {
    index_.add(index_key_between(last_key_, ikey), pending_handle_);
    index_pending_ = false;
  }
  data_.add(ikey, value);
  last_key_.assign(ikey);
  // The size is checked after the entry is added, so a block may exceed block_size by its last
  // entry.
  if (data_.size_estimate() >= opt_.block_size) return flush_block();
  return {};
}

Status TableBuilder::flush_block() {
  if (data_.empty()) return {};
  std::string framed = frame_block(data_.finish(), opt_.data_compression);
  // Taken before write(), while file_size() is still the offset where this frame will start.
  BlockHandle h{file_size(), framed.size()};
  pending_handle_.clear();
  put_handle(pending_handle_, h);
  index_pending_ = true;
  return write(framed);
}

Status TableBuilder::finish() {
  if (auto s = flush_block(); !s.ok()) return s;
  // The final block has no successor to shorten its key against, so its own last key goes into the
  // index.
  if (index_pending_) {
    index_.add(last_key_, pending_handle_);
    index_pending_ = false;
  }
  BlockHandle filter_handle;
  if (opt_.bloom_bits_per_key > 0) {
    std::string framed = frame_block(bloom_.finish(), CompressionType::None);
    filter_handle = {file_size(), framed.size()};
    if (auto s = write(framed); !s.ok()) return s;
  }
  std::string framed_index = frame_block(index_.finish(), opt_.index_compression);
  BlockHandle index_handle{file_size(), framed_index.size()};
  if (auto s = write(framed_index); !s.ok()) return s;
  std::string footer;
  // All footer fields have a fixed width, so the reader can find them by position: index handle at
  // 0, filter handle at 16, entry count at 32, magic at 40, version at 44 and checksum at 48, 56
  // bytes in total.
  put_u64(footer, index_handle.offset);
  put_u64(footer, index_handle.size);
  put_u64(footer, filter_handle.offset);
  put_u64(footer, filter_handle.size);
  put_u64(footer, meta_.entry_count);
  footer.append(kTableMagic, 4);
  put_u32(footer, kTableVersion);
  // The hash is computed before the append, so it covers the 48 bytes in front of it.
  put_u64(footer, XXH3_64bits(footer.data(), footer.size()));
  if (auto s = write(footer); !s.ok()) return s;
  // The tail still sits in buf_, and syncing before this drain would leave it out.
  if (auto s = drain(); !s.ok()) return s;
  if (auto s = file_->sync_all(); !s.ok())
    return Error::storage_io(s.error().os_error(), s.error().payload());
  meta_.file_size = offset_;
  return {};
}

// Reads the offset and then the size, the order put_handle writes them in. False means that either
// varint could not be decoded.
bool Table::decode_handle(std::string_view v, BlockHandle* h) {
  const char* p = get_varint(v.data(), v.data() + v.size(), &h->offset);
  if (p == nullptr) return false;
  return get_varint(p, v.data() + v.size(), &h->size) != nullptr;
}

Result<std::shared_ptr<Table>> Table::open(FileSystem& fs, const std::string& path,
                                           TableMeta meta, BlockCache* cache) {
  auto file = fs.open(path, OpenMode::Read);
  if (!file.ok()) return Error::storage_io(file.error().os_error(), file.error().payload());
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<Table> t(new Table());
  t->path_ = path;
  t->file_ = std::move(file).value();
  t->meta_ = std::move(meta);
  t->cache_ = cache;
  t->uid_ = g_next_uid.fetch_add(1);
  auto size = t->file_->size();
  if (!size.ok()) return Error::storage_io(size.error().os_error(), size.error().payload());
  // Also keeps the subtraction below from wrapping around on a short file.
  if (*size < kFooterSize) return Error::storage(TreeErrorKind::InvalidTrailer, "table too short");
  char footer[kFooterSize];
  auto n = t->file_->read_at(*size - kFooterSize, footer, kFooterSize);
  if (!n.ok()) return Error::storage_io(n.error().os_error(), n.error().payload());
  // The magic is tested before the checksum, so a file of another kind is reported as a bad footer
  // and not as a checksum mismatch.
  if (*n != kFooterSize || std::string_view(footer + 40, 4) != std::string_view(kTableMagic, 4))
    return Error::storage(TreeErrorKind::InvalidTrailer, "bad table footer");
  std::uint64_t got = XXH3_64bits(footer, kFooterSize - 8);
  std::uint64_t expected = get_u64(footer + kFooterSize - 8);
  if (got != expected) return Error::checksum_mismatch(got, expected);
  if (get_u32(footer + 44) != kTableVersion)
    return Error::storage(TreeErrorKind::InvalidVersion, "table");
  BlockHandle index{get_u64(footer), get_u64(footer + 8)};
  BlockHandle filter{get_u64(footer + 16), get_u64(footer + 24)};
  auto index_bytes = read_block(*t->file_, index);
  if (!index_bytes.ok()) return std::move(index_bytes).error();
  t->index_ = std::make_unique<Block>(std::move(index_bytes).value());
  if (!t->index_->valid_format()) return Error::storage(TreeErrorKind::InvalidHeader, "index block");
  // Size 0 means the table has no filter; filter_ then stays empty and get() goes straight to the
  // index.
  if (filter.size > 0) {
    auto f = read_block(*t->file_, filter);
    if (!f.ok()) return std::move(f).error();
    t->filter_ = std::move(f).value();
  }
  return t;
}

Table::~Table() {
  if (obsolete_fs_) {
    // The file is closed before it is removed, because some systems refuse to delete an open file.
    file_.reset();
    (void)obsolete_fs_->remove(path_);  // a leftover file is removed on the next open
  }
}

// Only blocks that passed valid_format() are inserted, so a hit needs no second check. With
// fill_cache false the cache is still consulted, just not added to. The returned pointer keeps the
// block alive even if the cache evicts it meanwhile.
Result<std::shared_ptr<const Block>> Table::block_at(const BlockHandle& h, bool fill_cache) const {
  if (cache_ != nullptr) {
    if (auto b = cache_->lookup(uid_, h.offset)) return b;
  }
  auto bytes = read_block(*file_, h);
  if (!bytes.ok()) return std::move(bytes).error();
  auto block = std::make_shared<const Block>(std::move(bytes).value());
  if (!block->valid_format()) return Error::storage(TreeErrorKind::InvalidHeader, "data block");
  if (cache_ != nullptr && fill_cache) cache_->insert(uid_, h.offset, block);
  return block;
}

Result<std::optional<Table::Found>> Table::get(std::string_view user_key) const {
  if (!filter_.empty() && !bloom_may_contain(filter_, user_key)) return std::optional<Found>();
  std::string target(user_key);
  // The all-ones trailer is the newest possible one, so the seek cannot land behind the stored
  // entry for this user key.
  put_u64(target, ~std::uint64_t{0});
  Block::Iter ii(index_.get());
  ii.seek(target, compare_internal);
  if (ii.corrupt()) return Error::storage(TreeErrorKind::InvalidHeader, "index block");
  // The key lies beyond the last index key, so no block can hold it.
  if (!ii.valid()) return std::optional<Found>();
  BlockHandle h;
  if (!decode_handle(ii.value(), &h)) return Error::storage(TreeErrorKind::InvalidHeader, "block handle");
  auto block = block_at(h, true);
  if (!block.ok()) return std::move(block).error();
  Block::Iter bi(block->get());
  bi.seek(target, compare_internal);
  if (bi.corrupt()) return Error::storage(TreeErrorKind::InvalidHeader, "data block");
  // The seek stops at the first entry at or after the target, which may belong to another user
  // key, for instance after a false positive of the filter. The length check comes first because
  // an internal key ends in an 8-byte trailer.
  if (!bi.valid() || bi.key().size() < 8 || compare_user(user_key_of(bi.key()), user_key) != 0)
    return std::optional<Found>();
  // The value is copied out because the block may be freed once this function returns.
  return std::optional<Found>(Found{type_of(bi.key()), std::string(bi.value()), seqno_of(bi.key())});
}

Result<TableMeta> Table::scan_meta(FileSystem& fs, const std::string& path, std::uint64_t id) {
  TableMeta meta;
  meta.id = id;
  // No cache is passed, so a one-time read of the whole table displaces nothing there.
  auto t = open(fs, path, meta, nullptr);
  if (!t.ok()) return std::move(t).error();
  auto size = (*t)->file_->size();
  if (!size.ok()) return Error::storage_io(size.error().os_error(), size.error().payload());
  meta.file_size = *size;
  Iter it(*t);
  for (it.seek_to_first(); it.valid(); it.next()) {
    std::string_view user = user_key_of(it.key());
    std::uint64_t seq = seqno_of(it.key());
    if (meta.entry_count == 0) {
      meta.smallest.assign(user);
      meta.min_seq = seq;
    }
    meta.largest.assign(user);
    meta.min_seq = std::min(meta.min_seq, seq);
    meta.max_seq = std::max(meta.max_seq, seq);
    ++meta.entry_count;
  }
  // The loop ends on an error just as it does at the end of the table; only the status tells a
  // complete scan from a broken one.
  if (!it.status().ok()) return it.status().error();
  return meta;
}

Table::Iter::Iter(std::shared_ptr<const Table> t, std::shared_ptr<DamageLog> damage)
    : t_(std::move(t)), damage_(std::move(damage)) {}

// Callers must have checked damage_ for null. The note brackets the loss between the last key
// yielded and the current index key, which is an upper bound and need not be a stored key.
void Table::Iter::note_damage(const std::string& what) {
  std::string note = t_->path_ + ": " + what;
  if (!last_good_key_.empty()) note += " after key " + last_good_key_;
  if (index_iter_ && index_iter_->valid() && index_iter_->key().size() >= 8)
    note += ", up to key " + std::string(user_key_of(index_iter_->key()));
  damage_->add(std::move(note));
}

void Table::Iter::load_block() {
  // The iterator reads from the block, so it is dropped first.
  data_iter_.reset();
  block_.reset();
  BlockHandle h;
  if (!decode_handle(index_iter_->value(), &h)) {
    status_ = Error::storage(TreeErrorKind::InvalidHeader, "block handle");
    valid_ = false;
    return;
  }
  // A scan would flush the point-read working set out of the cache; don't fill it.
  auto b = t_->block_at(h, false);
  if (!b.ok()) {
    if (damage_) {
      note_damage("unreadable block at offset " + std::to_string(h.offset) + " (" + b.error().to_string() + ")");
      return;  // skip_empty moves on to the next block
    }
    status_ = std::move(b).error();
    valid_ = false;
    return;
  }
  block_ = std::move(b).value();
  data_iter_ = std::make_unique<Block::Iter>(block_.get());
  data_iter_->seek_to_first();
}

// Moves forward to the next readable entry, staying put if the current one is valid. It ends with
// valid_ true, with valid_ false and an OK status at the end of the table, or with an error in
// status_.
void Table::Iter::skip_empty() {
  while (status_.ok()) {
    if (data_iter_ && data_iter_->valid()) {
      last_good_key_.assign(user_key_of(data_iter_->key()));
      valid_ = true;
      return;
    }
    if (data_iter_ && data_iter_->corrupt()) {
      if (!damage_) break;
      // Logged before the index advances, so that the note names this block's upper key.
      note_damage("damaged entries in a block");
    }
    // A block that failed to load left no data iterator: step past it too.
    index_iter_->next();
    if (index_iter_->corrupt()) {
      if (!damage_) break;
      note_damage("damaged index block, the rest of the table");
      valid_ = false;
      return;
    }
    if (!index_iter_->valid()) {
      valid_ = false;
      return;
    }
    load_block();
  }
  // A status that is still OK here means corruption was met without a damage log; an error set by
  // load_block() is kept as it is.
  if (status_.ok()) status_ = Error::storage(TreeErrorKind::InvalidHeader, "block");
  valid_ = false;
}

void Table::Iter::seek_to_first() {
  index_iter_ = std::make_unique<Block::Iter>(t_->index_.get());
  index_iter_->seek_to_first();
  data_iter_.reset();
  if (index_iter_->corrupt()) {
    valid_ = false;
    if (damage_) {
      note_damage("damaged index block, the whole table");
      return;
    }
    status_ = Error::storage(TreeErrorKind::InvalidHeader, "index block");
    return;
  }
  if (!index_iter_->valid()) {
    valid_ = false;
    return;
  }
  load_block();
  skip_empty();
}

// Requires valid(), since data_iter_ may be null otherwise.
void Table::Iter::next() {
  data_iter_->next();
  skip_empty();
}

}  // namespace varnel

// Term dictionary blocks: prefix-compressed entries, zstd frames, a table of first terms.
#include "index/term_dict.h"

#include <memory>

#include <zstd.h>

#include "common/coding.h"

namespace scrivel {
namespace {
// The size before compression. It is tested after an entry is added, so a block may run past it by
// part of its last entry.
constexpr std::size_t kBlockBytes = 4096;
constexpr std::size_t kLookupCacheBytes = 4 << 20;  // per field of a segment
constexpr int kZstdLevel = 1;  // indexing speed matters more than a few percent of size
}  // namespace

// Entry: varint shared prefix length, varint suffix length, suffix, varint doc_freq, then the
// postings and positions offsets (absolute in the block's first entry, deltas afterwards).
void TermDictWriter::add(std::string_view term, const TermInfo& info) {
  if (block_terms_ == 0) {
    // The offset and length stay 0 until flush_block() knows where the frame lands. The first term
    // is kept whole because finish() writes it to the index for find_block().
    blocks_.push_back({std::string(term), 0, 0});
    put_varint(block_, 0);
    put_varint(block_, term.size());
    block_.append(term);
    put_varint(block_, info.doc_freq);
    put_varint(block_, info.postings_offset);
    put_varint(block_, info.positions_offset);
  } else {
    std::size_t shared = 0;
    // After "indent", the term "index" shares 4 bytes, so only the lengths 4 and 1 and the suffix
    // "x" are written.
    std::size_t max = std::min(term.size(), last_term_.size());
    while (shared < max && term[shared] == last_term_[shared]) ++shared;
    put_varint(block_, shared);
    put_varint(block_, term.size() - shared);
    block_.append(term.substr(shared));
    put_varint(block_, info.doc_freq);
    // With offsets 100 and then 130 the second entry stores 30, which TermBlockCursor adds back to
    // the running value.
    put_varint(block_, info.postings_offset - last_info_.postings_offset);
    put_varint(block_, info.positions_offset - last_info_.positions_offset);
  }
  last_term_.assign(term);
  last_info_ = info;
  ++block_terms_;
  ++num_terms_;
  if (block_.size() >= kBlockBytes) flush_block();
}

void TermDictWriter::flush_block() {
  if (block_terms_ == 0) return;
  // A buffer of the bound's size is enough for any input of this length, so the frame is written
  // in one pass.
  std::string frame(ZSTD_compressBound(block_.size()), '\0');
  // One context per thread is reused across blocks; if it could not be created, ZSTD_compress sets
  // up its own for the call.
  thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  std::size_t n = ctx ? ZSTD_compressCCtx(ctx.get(), frame.data(), frame.size(), block_.data(), block_.size(), kZstdLevel)
                      : ZSTD_compress(frame.data(), frame.size(), block_.data(), block_.size(), kZstdLevel);
  frame.resize(ZSTD_isError(n) ? 0 : n);
  BlockRef& ref = blocks_.back();
  // Taken before anything is appended, so it points at the block's raw size, which comes just
  // ahead of the frame.
  ref.offset = file_size();
  put_fixed<std::uint32_t>(*out_, static_cast<std::uint32_t>(block_.size()));
  out_->append(frame);
  // The length covers the 4-byte raw size as well as the frame, which is why decompress() takes 4
  // off and open() rejects anything shorter.
  ref.length = static_cast<std::uint32_t>(file_size() - ref.offset);
  // last_term_ and last_info_ may keep their old values: the next entry starts a block and is
  // written without reference to them.
  block_.clear();
  block_terms_ = 0;
}

// Index: u32 block count, u64 term count, per block {u64 offset, u32 length, u32 key offset},
// then the first terms as varint length + bytes.
std::uint64_t TermDictWriter::finish() {
  flush_block();
  // A field without terms writes no index at all; open() takes this same value to mean an empty
  // dictionary.
  if (blocks_.empty()) return ~std::uint64_t{0};
  std::uint64_t at = file_size();
  put_fixed<std::uint32_t>(*out_, static_cast<std::uint32_t>(blocks_.size()));
  put_fixed<std::uint64_t>(*out_, num_terms_);
  std::string keys;
  for (const auto& b : blocks_) {
    put_fixed<std::uint64_t>(*out_, b.offset);
    put_fixed<std::uint32_t>(*out_, b.length);
    // The key's offset within the key area, so it is recorded before the key itself is appended.
    put_fixed<std::uint32_t>(*out_, static_cast<std::uint32_t>(keys.size()));
    put_varint(keys, b.first_term.size());
    keys.append(b.first_term);
  }
  put_fixed<std::uint32_t>(*out_, static_cast<std::uint32_t>(keys.size()));
  out_->append(keys);
  return at;
}

Result<TermDictReader> TermDictReader::open(const std::uint8_t* file, std::size_t file_size,
                                            std::uint64_t index_offset) {
  TermDictReader r;
  r.file_ = file;
  r.file_size_ = file_size;
  // The reader then has zero blocks, and get() answers without touching the file.
  if (index_offset == ~std::uint64_t{0}) return r;
  auto bad = Error(ErrorKind::Corrupted, "damaged term dictionary index");
  if (index_offset + 12 > file_size) return bad;
  r.num_blocks_ = get_fixed<std::uint32_t>(file + index_offset);
  r.num_terms_ = get_fixed<std::uint64_t>(file + index_offset + 4);
  r.index_ = file + index_offset + 12;
  // The header takes 4 + 8 bytes and each block 8 + 4 + 4. With the index at 1000 and 3 blocks,
  // the table ends at 1060, the key area's length is read there and the keys start at 1064.
  std::uint64_t table_end = index_offset + 12 + std::uint64_t{r.num_blocks_} * 16;
  if (table_end + 4 > file_size) return bad;
  std::uint32_t keys_len = get_fixed<std::uint32_t>(file + table_end);
  if (table_end + 4 + keys_len > file_size) return bad;
  r.keys_ = file + table_end + 4;
  for (std::uint32_t b = 0; b < r.num_blocks_; ++b) {
    std::uint64_t off = get_fixed<std::uint64_t>(r.index_ + b * 16);
    std::uint32_t len = get_fixed<std::uint32_t>(r.index_ + b * 16 + 8);
    std::uint32_t key = get_fixed<std::uint32_t>(r.index_ + b * 16 + 12);
    if (off + len > file_size || len < 4 || key >= keys_len) return bad;
  }
  return r;
}

// The view points into the file's own bytes, so it is valid only while they stay mapped.
std::string_view TermDictReader::first_term(std::uint32_t block) const {
  const std::uint8_t* p = keys_ + get_fixed<std::uint32_t>(index_ + block * 16 + 12);
  std::uint64_t len = get_varint(p);
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(len)};
}

std::uint32_t TermDictReader::find_block(std::string_view term) const {
  std::uint32_t lo = 0, hi = num_blocks_;  // first block with first term > term
  while (lo < hi) {
    std::uint32_t mid = (lo + hi) / 2;
    if (first_term(mid) <= term) lo = mid + 1; else hi = mid;
  }
  // With first terms "a", "f" and "m", looking for "g" ends at lo = 2 and gives block 1. A term
  // before "a" gives block 0, where the search finds nothing. The caller must make sure there is
  // at least one block.
  return lo == 0 ? 0 : lo - 1;
}

Status TermDictReader::decompress(std::uint32_t block, std::string& raw) const {
  std::uint64_t off = get_fixed<std::uint64_t>(index_ + block * 16);
  std::uint32_t len = get_fixed<std::uint32_t>(index_ + block * 16 + 8);
  std::uint32_t raw_len = get_fixed<std::uint32_t>(file_ + off);
  raw.resize(raw_len);
  // A context per call would cost an allocation of over 100 KB on every term lookup.
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return Error(ErrorKind::Internal, "out of memory for a zstd context");
  std::size_t n = ZSTD_decompressDCtx(ctx.get(), raw.data(), raw.size(), file_ + off + 4, len - 4);
  // A frame that decodes to more than raw_len bytes is an error from zstd itself; the second test
  // catches one that yields fewer.
  if (ZSTD_isError(n) || n != raw_len) return Error(ErrorKind::Corrupted, "damaged term dictionary block");
  return {};
}

// The lock is not held while a block is read and decoded, so other lookups do not wait for it. Two
// threads may therefore decode the same block; emplace keeps the first copy, and each caller's
// pointer remains valid either way.
Result<std::shared_ptr<const TermDictReader::DecodedBlock>> TermDictReader::cached_block(std::uint32_t block) const {
  {
    std::lock_guard lock(cache_->mu);
    auto it = cache_->blocks.find(block);
    if (it != cache_->blocks.end()) return it->second;
  }
  std::string raw;
  Status st = decompress(block, raw);
  if (!st.ok()) return st.error();
  auto decoded = std::make_shared<DecodedBlock>();
  TermBlockCursor c(raw);
  while (c.next()) {
    // Prefix-compressed entries can only be read in sequence. Whole terms laid end to end, with
    // their end offsets, can be reached by index, which the binary search in get() needs.
    decoded->terms.append(c.term());
    decoded->ends.push_back(static_cast<std::uint32_t>(decoded->terms.size()));
    decoded->infos.push_back(c.info());
  }
  if (c.damaged()) return Error(ErrorKind::Corrupted, "damaged term dictionary block");
  const std::size_t bytes = decoded->terms.size() + decoded->ends.size() * (4 + sizeof(TermInfo));
  std::lock_guard lock(cache_->mu);
  // Nothing is evicted: once the budget is used up, further blocks are decoded again on each
  // lookup.
  if (cache_->bytes + bytes <= kLookupCacheBytes) {
    cache_->bytes += bytes;
    cache_->blocks.emplace(block, decoded);
  }
  return std::shared_ptr<const DecodedBlock>(std::move(decoded));
}

std::optional<TermInfo> TermDictReader::get(std::string_view term) const {
  if (num_blocks_ == 0) return std::nullopt;
  // Only the last block whose first term is <= term can hold it.
  auto block = cached_block(find_block(term));
  if (!block.ok()) return std::nullopt;
  const DecodedBlock& d = **block;
  std::size_t lo = 0, hi = d.ends.size();
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (d.term(mid) < term) lo = mid + 1; else hi = mid;
  }
  // lo is now the first term not less than the wanted one, or the end when all are less, so both
  // tests are needed.
  if (lo < d.ends.size() && d.term(lo) == term) return d.infos[lo];
  return std::nullopt;
}

bool TermBlockCursor::next() {
  // Running out of bytes between entries is the normal end and leaves damaged_ unset; callers tell
  // the two cases apart with damaged().
  if (p_ >= end_) return false;
  std::uint64_t shared, suffix, df, po, pp;
  if (!get_varint_checked(p_, end_, shared) || !get_varint_checked(p_, end_, suffix) || shared > term_.size() ||
      suffix > static_cast<std::uint64_t>(end_ - p_)) {
    damaged_ = true;
    return false;
  }
  // term_ still holds the previous term, so "indent" is cut to "inde" and becomes "index" with the
  // suffix "x".
  term_.resize(shared);
  term_.append(reinterpret_cast<const char*>(p_), suffix);
  p_ += suffix;
  if (!get_varint_checked(p_, end_, df) || !get_varint_checked(p_, end_, po) || !get_varint_checked(p_, end_, pp)) {
    damaged_ = true;
    return false;
  }
  info_.doc_freq = static_cast<std::uint32_t>(df);
  // The first entry's offsets are absolute and set the base; the later ones are deltas, so entries
  // cannot be skipped.
  if (first_) {
    info_.postings_offset = po;
    info_.positions_offset = pp;
    first_ = false;
  } else {
    info_.postings_offset += po;
    info_.positions_offset += pp;
  }
  return true;
}

}  // namespace scrivel

namespace scrivel {

// Goes through the blocks in order, decompressing each into raw_ without using the lookup cache.
// False means either the end or a failure, and status_ holds the error in the second case.
bool TermStream::next() {
  while (true) {
    if (cursor_ && cursor_->next()) return true;
    if (cursor_ && cursor_->damaged()) {
      status_ = Error(ErrorKind::Corrupted, "damaged term dictionary block");
      return false;
    }
    if (block_ >= dict_->num_blocks_) return false;
    Status st = dict_->decompress(block_++, raw_);
    if (!st.ok()) {
      status_ = st;
      return false;
    }
    // The cursor is made anew once raw_ has been refilled, and the loop then returns to it for the
    // block's first entry.
    cursor_.emplace(raw_);
  }
}

}  // namespace scrivel

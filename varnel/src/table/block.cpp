// Block building, decoding and on-disk framing.
#include "table/block.h"

#include <lz4.h>
#include <xxhash.h>

#include "util/coding.h"
#include "varnel/file_system.h"

namespace varnel {

// Packs sorted entries into blocks, frames them for disk and reads them back. BlockBuilder stores
// a key as the length it shares with its predecessor plus the remaining bytes, and starts afresh
// at restart points, whose offsets finish appends with their count. Block locates that table from
// the end, and Iter rebuilds keys by walking forward from a restart point, so seek searches the
// restarts first and then scans. read_block passes the bytes to unframe_block, which checks the
// hash frame_block added before it decodes them.
void BlockBuilder::add(std::string_view key, std::string_view value) {
  std::size_t shared = 0;
  if (counter_ < interval_ && !restarts_.empty()) {
    std::size_t n = std::min(last_key_.size(), key.size());
    while (shared < n && last_key_[shared] == key[shared]) ++shared;
  } else {
    restarts_.push_back(static_cast<std::uint32_t>(buf_.size()));
    counter_ = 0;
  }
  // After "apple", the key "apply" is stored as shared 4, unshared 1 and the single byte "y". A
  // restart entry has shared 0.
  put_varint(buf_, shared);
  put_varint(buf_, key.size() - shared);
  put_varint(buf_, value.size());
  buf_.append(key.substr(shared));
  buf_.append(value);
  last_key_.assign(key);
  ++counter_;
}

std::string BlockBuilder::finish() {
  // Block rejects a restart count of zero, so an empty block still gets one entry.
  if (restarts_.empty()) restarts_.push_back(0);
  for (auto r : restarts_) put_u32(buf_, r);
  put_u32(buf_, static_cast<std::uint32_t>(restarts_.size()));
  std::string out = std::move(buf_);
  buf_.clear();
  restarts_.clear();
  counter_ = 0;
  last_key_.clear();
  return out;
}

Block::Block(std::string data) : data_(std::move(data)) {
  if (data_.size() < 4) return;
  num_restarts_ = get_u32(data_.data() + data_.size() - 4);
  // Limits the count to what fits before it, so the subtraction below cannot wrap: 100 bytes allow
  // at most 24 restarts.
  if (num_restarts_ == 0 || num_restarts_ > (data_.size() - 4) / 4) return;
  restarts_offset_ = static_cast<std::uint32_t>(data_.size() - 4 - 4 * std::size_t{num_restarts_});
  ok_ = true;
}

bool Block::Iter::parse_at(std::uint32_t offset) {
  const char* base = b_->data_.data();
  const char* end = base + b_->restarts_offset_;
  const char* p = base + offset;
  // Reaching the restart table is the normal end of iteration, so corrupt_ stays unset.
  if (p >= end) {
    valid_ = false;
    return false;
  }
  std::uint64_t shared, unshared, vlen;
  p = get_varint(p, end, &shared);
  if (p) p = get_varint(p, end, &unshared);
  if (p) p = get_varint(p, end, &vlen);
  // The unshared length is tested first, so the subtraction in the value test cannot wrap.
  if (p == nullptr || shared > key_.size() || unshared > static_cast<std::uint64_t>(end - p) ||
      vlen > static_cast<std::uint64_t>(end - p) - unshared) {
    valid_ = false;
    corrupt_ = true;
    return false;
  }
  // key_ must still hold the preceding entry's key, whose first `shared` bytes are reused here.
  key_.resize(shared);
  key_.append(p, unshared);
  p += unshared;
  value_ = std::string_view(p, vlen);
  next_offset_ = static_cast<std::uint32_t>(p + vlen - base);
  valid_ = true;
  return true;
}

void Block::Iter::seek_restart(std::uint32_t index) {
  // With key_ empty, parse_at rejects a restart entry that claims a shared prefix.
  key_.clear();
  std::uint32_t off = get_u32(b_->data_.data() + b_->restarts_offset_ + 4 * std::size_t{index});
  if (off >= b_->restarts_offset_) {
    valid_ = false;
    corrupt_ = true;
    return;
  }
  parse_at(off);
}

void Block::Iter::seek_to_first() {
  if (!b_->ok_) {
    valid_ = false;
    corrupt_ = true;
    return;
  }
  seek_restart(0);
}

void Block::Iter::next() { parse_at(next_offset_); }

void Block::Iter::seek(std::string_view target, int (*cmp)(std::string_view, std::string_view)) {
  if (!b_->ok_) {
    valid_ = false;
    corrupt_ = true;
    return;
  }
  // Binary search the restart points for the last one whose key is < target.
  std::uint32_t lo = 0, hi = b_->num_restarts_ - 1;
  while (lo < hi) {
    // Rounds up so that lo = mid makes progress: for lo 3 and hi 4, mid is 4, while rounding down
    // would give 3 forever.
    std::uint32_t mid = (lo + hi + 1) / 2;
    seek_restart(mid);
    if (!valid_) return;
    if (cmp(key_, target) < 0) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // key_ holds whichever restart was probed last, so it is reloaded. The scan may run into the
  // next restart's entries, as when that restart's key equals the target.
  seek_restart(lo);
  while (valid_ && cmp(key_, target) < 0) next();
}

std::string frame_block(std::string_view raw, CompressionType compression) {
  std::string out;
  if (compression == CompressionType::Lz4 && !raw.empty()) {
    int bound = LZ4_compressBound(static_cast<int>(raw.size()));
    out.resize(static_cast<std::size_t>(bound));
    // The result is used only if it saves more than an eighth: 4096 raw bytes must shrink below
    // 3584.
    int n = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), bound);
    // Keep the raw bytes when compression does not pay.
    if (n > 0 && static_cast<std::size_t>(n) < raw.size() - raw.size() / 8) {
      out.resize(static_cast<std::size_t>(n));
    } else {
      out.assign(raw);
      compression = CompressionType::None;
    }
  } else {
    out.assign(raw);
    compression = CompressionType::None;
  }
  // Records the compression really used, which can be None although Lz4 was requested.
  put_u8(out, static_cast<std::uint8_t>(compression));
  put_u32(out, static_cast<std::uint32_t>(raw.size()));
  put_u64(out, XXH3_64bits(out.data(), out.size()));
  return out;
}

Result<std::string> unframe_block(std::string_view framed) {
  if (framed.size() < kBlockTrailer) return Error::storage(TreeErrorKind::InvalidHeader, "short block");
  std::size_t body = framed.size() - 8;
  std::uint64_t expected = get_u64(framed.data() + body);
  std::uint64_t got = XXH3_64bits(framed.data(), body);
  // Checked before the type and length are read, so a damaged length does not size the output
  // buffer.
  if (got != expected) return Error::checksum_mismatch(got, expected);
  std::size_t payload = framed.size() - kBlockTrailer;
  auto type = static_cast<std::uint8_t>(framed[payload]);
  std::uint32_t raw_len = get_u32(framed.data() + payload + 1);
  if (type == static_cast<std::uint8_t>(CompressionType::None)) {
    if (raw_len != payload) return Error::storage(TreeErrorKind::InvalidHeader, "block length");
    return std::string(framed.substr(0, payload));
  }
  if (type != static_cast<std::uint8_t>(CompressionType::Lz4))
    return Error::storage(TreeErrorKind::InvalidTag, "(\"CompressionType\", " + std::to_string(type) + ")");
  std::string out(raw_len, '\0');
  int n = LZ4_decompress_safe(framed.data(), out.data(), static_cast<int>(payload),
                              static_cast<int>(raw_len));
  // Output shorter than the recorded length is an error too, not just a failed decode.
  if (n < 0 || static_cast<std::uint32_t>(n) != raw_len)
    return Error::storage(TreeErrorKind::Decompress, "Lz4");
  return out;
}

Result<std::string> read_block(File& file, const BlockHandle& handle) {
  std::string buf(handle.size, '\0');
  auto n = file.read_at(handle.offset, buf.data(), buf.size());
  if (!n.ok()) {
    return Error::storage_io(n.error().os_error(), n.error().payload());
  }
  if (*n != buf.size()) return Error::storage(TreeErrorKind::InvalidHeader, "block past end of file");
  return unframe_block(buf);
}

}  // namespace varnel

// Fast u64 columns.
#include "index/column.h"

#include <algorithm>

#include "common/coding.h"

namespace scrivel {

// Layout: u32 num_docs, u8 dense, u64 num_values, u64 min, u8 bits, values bit-packed
// (value - min); when not dense: u8 start bits, num_docs + 1 starts bit-packed; then per block
// of 128 documents u64 min and u64 max of the first values (0 for a document without one).
Status write_column(std::string& out, std::uint32_t num_docs, const ColumnWalk& walk,
                    const std::function<Status()>& drain) {
  // First walk: what the header needs, and the blocks' bounds (16 bytes per 128 documents).
  bool dense = true;
  // The minimum starts at the largest u64, so that the first value seen replaces it.
  std::uint64_t count = 0, mn = ~std::uint64_t{0}, mx = 0;
  std::vector<std::uint64_t> bounds;
  // Two entries per block, rounded up: 300 documents make 3 blocks and 6 entries.
  bounds.reserve(2 * ((std::size_t{num_docs} + kColumnBlock - 1) / kColumnBlock));
  std::uint32_t doc = 0;
  // The walk is repeated below and must yield the same documents and values in the same order each
  // time, num_docs calls in all, because the header and widths come from this pass.
  walk([&](const std::uint64_t* v, std::size_t n) {
    // One document with no value or with several makes the whole column sparse.
    dense = dense && n == 1;
    for (std::size_t i = 0; i < n; ++i) {
      mn = std::min(mn, v[i]);
      mx = std::max(mx, v[i]);
    }
    count += n;
    if (doc % kColumnBlock == 0) {
      bounds.push_back(~std::uint64_t{0});
      bounds.push_back(0);
    }
    std::uint64_t first = n > 0 ? v[0] : 0;
    bounds[bounds.size() - 2] = std::min(bounds[bounds.size() - 2], first);
    bounds.back() = std::max(bounds.back(), first);
    ++doc;
  });
  // With no values, mn is still the largest u64 and the difference would wrap to 1; zeroing both
  // gives a width of 0 bits.
  if (count == 0) mn = mx = 0;
  // Values from 1'000 to 1'010 span 10, so each takes 4 bits, however large the minimum.
  const std::uint32_t bits = bits_needed(mx - mn);
  put_fixed<std::uint32_t>(out, num_docs);
  out.push_back(dense ? 1 : 0);
  put_fixed<std::uint64_t>(out, count);
  put_fixed<std::uint64_t>(out, mn);
  out.push_back(static_cast<char>(bits));

  Status st;
  // A walk cannot be stopped midway, so after a failure the remaining calls skip drain and the
  // first error is kept.
  auto drain_once = [&] {
    if (st.ok()) st = drain();
  };
  // The packer keeps its unfinished byte to itself and only appends to out, so drain may empty out
  // between documents.
  BitPacker values(out, bits);
  walk([&](const std::uint64_t* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) values.add(v[i] - mn);
    drain_once();
  });
  values.finish();
  if (!dense) {
    const std::uint32_t sbits = bits_needed(count);
    out.push_back(static_cast<char>(sbits));
    BitPacker starts(out, sbits);
    std::uint64_t at = 0;
    starts.add(0);
    // Documents with 2, 0 and 1 values give the starts 0, 2, 2, 3: each document's values run from
    // its start up to the next one, and equal starts mean none.
    walk([&](const std::uint64_t*, std::size_t n) {
      at += n;
      starts.add(at);
      drain_once();
    });
    starts.finish();
  }
  for (std::uint64_t b : bounds) put_fixed<std::uint64_t>(out, b);
  drain_once();
  return st;
}

namespace internal {

Result<std::shared_ptr<const ColumnData>> ColumnData::open(std::shared_ptr<const void> keep_alive,
                                                           const std::uint8_t* p, std::size_t len) {
  auto bad = Error(ErrorKind::Corrupted, "damaged fast field column");
  auto c = std::make_shared<ColumnData>();
  // The column points into the given bytes instead of copying them, so it holds keep_alive for as
  // long as it lives.
  c->keep_alive = std::move(keep_alive);
  // The fixed header takes 4 + 1 + 8 + 8 + 1 = 22 bytes.
  if (len < 22) return bad;
  const std::uint8_t* end = p + len;
  c->num_docs = get_fixed<std::uint32_t>(p);
  c->dense = p[4] != 0;
  c->num_values = get_fixed<std::uint64_t>(p + 5);
  c->min_value = get_fixed<std::uint64_t>(p + 13);
  c->bits = p[21];
  if (c->bits > 64) return bad;
  p += 22;
  c->values = p;
  std::size_t vlen = bitpacked_size(c->num_values, c->bits);
  if (vlen > static_cast<std::size_t>(end - p)) return bad;
  p += vlen;
  if (!c->dense) {
    if (p >= end) return bad;
    c->start_bits = *p++;
    std::size_t slen = bitpacked_size(std::size_t{c->num_docs} + 1, c->start_bits);
    if (c->start_bits > 64 || slen > static_cast<std::size_t>(end - p)) return bad;
    c->starts = p;
    p += slen;
  } else if (c->num_values != c->num_docs) {
    // A dense column has no starts and uses the document number as the value index, so both counts
    // must agree.
    return bad;
  }
  c->block_bounds = p;
  // Each block has two u64 bounds; checking them here lets block_min and block_max read unchecked
  // for any b below num_blocks().
  if (std::size_t{c->num_blocks()} * 16 > static_cast<std::size_t>(end - p)) return bad;
  return std::shared_ptr<const ColumnData>(std::move(c));
}

std::uint64_t ColumnData::get_bitpacked_value(std::uint64_t i) const { return get_bitpacked(values, bits, i); }
std::uint64_t ColumnData::get_start(std::uint64_t doc) const { return get_bitpacked(starts, start_bits, doc); }
std::uint64_t ColumnData::block_min(std::uint32_t b) const { return get_fixed<std::uint64_t>(block_bounds + b * 16); }
std::uint64_t ColumnData::block_max(std::uint32_t b) const {
  return get_fixed<std::uint64_t>(block_bounds + b * 16 + 8);
}

}  // namespace internal

std::uint32_t U64Column::num_docs() const { return data_ ? data_->num_docs : 0; }

// A column without data answers like one without documents, and so does a document number past the
// end.
std::optional<std::uint64_t> U64Column::first(DocId doc) const {
  if (!data_ || doc >= data_->num_docs) return std::nullopt;
  return data_->first(doc);
}

std::uint64_t U64Column::first_or_zero(DocId doc) const {
  if (!data_ || doc >= data_->num_docs) return 0;
  return data_->first_or_zero(doc);
}

std::vector<std::uint64_t> U64Column::values(DocId doc) const {
  std::vector<std::uint64_t> out;
  if (!data_ || doc >= data_->num_docs) return out;
  if (data_->dense) {
    out.push_back(data_->first_or_zero(doc));
    return out;
  }
  // The extra start written after the last document makes doc + 1 valid here for that document
  // too.
  for (std::uint64_t i = data_->get_start(doc); i < data_->get_start(doc + 1); ++i) {
    out.push_back(data_->min_value + data_->get_bitpacked_value(i));
  }
  return out;
}

}  // namespace scrivel

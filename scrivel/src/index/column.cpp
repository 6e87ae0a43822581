// Fast u64 columns.
#include "index/column.h"

#include <algorithm>

#include "common/coding.h"

namespace scrivel {

// Layout: u32 num_docs, u8 dense, u64 num_values, u64 min, u8 bits, values bit-packed
// (value - min); when not dense: u8 start bits, num_docs + 1 starts bit-packed; then per block
// of 128 documents u64 min and u64 max of the first values (0 for a document without one).
void write_column(std::string& out, std::uint32_t num_docs, const std::vector<std::uint64_t>& values,
                  const std::vector<std::uint32_t>& starts) {
  bool dense = values.size() == num_docs;
  for (std::uint32_t d = 0; dense && d < num_docs; ++d) dense = starts[d] == d;
  std::uint64_t mn = values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  std::uint64_t mx = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  std::uint32_t bits = bits_needed(mx - mn);
  put_fixed<std::uint32_t>(out, num_docs);
  out.push_back(dense ? 1 : 0);
  put_fixed<std::uint64_t>(out, values.size());
  put_fixed<std::uint64_t>(out, mn);
  out.push_back(static_cast<char>(bits));
  put_bitpacked(out, values.size(), bits, [&](std::size_t i) { return values[i] - mn; });
  if (!dense) {
    std::uint32_t sbits = bits_needed(values.size());
    out.push_back(static_cast<char>(sbits));
    put_bitpacked(out, std::size_t{num_docs} + 1, sbits, [&](std::size_t i) { return std::uint64_t{starts[i]}; });
  }
  for (std::uint32_t b = 0; b * kColumnBlock < num_docs; ++b) {
    std::uint64_t bmin = ~std::uint64_t{0}, bmax = 0;
    for (std::uint32_t d = b * kColumnBlock; d < std::min(num_docs, (b + 1) * kColumnBlock); ++d) {
      std::uint64_t v = starts[d] < starts[d + 1] ? values[starts[d]] : 0;
      bmin = std::min(bmin, v);
      bmax = std::max(bmax, v);
    }
    put_fixed<std::uint64_t>(out, bmin);
    put_fixed<std::uint64_t>(out, bmax);
  }
}

namespace internal {

Result<std::shared_ptr<const ColumnData>> ColumnData::open(std::shared_ptr<const void> keep_alive,
                                                           const std::uint8_t* p, std::size_t len) {
  auto bad = Error(ErrorKind::Corrupted, "damaged fast field column");
  auto c = std::make_shared<ColumnData>();
  c->keep_alive = std::move(keep_alive);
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
    return bad;
  }
  c->block_bounds = p;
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
  for (std::uint64_t i = data_->get_start(doc); i < data_->get_start(doc + 1); ++i) {
    out.push_back(data_->min_value + data_->get_bitpacked_value(i));
  }
  return out;
}

}  // namespace scrivel

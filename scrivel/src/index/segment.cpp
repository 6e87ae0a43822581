// Segment files: the serializer that writes them and the reader side that maps them.
#include "index/segment.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/coding.h"
#include "scrivel/version.h"

namespace scrivel {
namespace {
// Writes a segment's .idx, .pst and .pos files and later maps them, together with .str, for
// reading. SegmentSerializer collects bytes in one buffer per file and spills them as they grow,
// so every recorded offset is the bytes already written plus the bytes still buffered. For each
// field, norms must be set before its first term, terms go between begin_field and end_field, and
// finish comes last because it writes the offset table and checksums. SegmentData::open checks
// footer and checksums before it follows any offset, then builds the dictionary, norms, column and
// store readers over the mappings.
constexpr std::uint32_t kIdxMagic = 0x53435256;  // "VRCS"
// u64 table, u32 fields, u32 max_doc, u64 XXH3 of .pst, .pos, .str and of .idx up to here,
// u32 format, u32 magic.
constexpr std::size_t kIdxFooter = 8 + 4 + 4 + 4 * 8 + 4 + 4;
// A threshold, not a cap: a buffer is written out once it has reached 1 MiB, so one large append
// can take it well past that.
constexpr std::size_t kSpillBytes = 1 << 20;
// Marks an absent part. Zero cannot serve, as it is a valid offset: norms set before anything else
// start at byte 0 of .idx.
constexpr std::uint64_t kNone = ~std::uint64_t{0};
}  // namespace

std::filesystem::path segment_file(const std::filesystem::path& dir, const std::string& id, const char* ext) {
  return dir / (id + ext);
}

// Each thread seeds its own generator once, so no lock is needed. The process id is mixed in so
// that two processes differ even if random_device gave both the same values. Padding to 16 digits
// per half keeps the id at 32 characters, the length meta_from_json insists on.
std::string new_segment_id() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd() ^ static_cast<std::uint64_t>(::getpid());
  }());
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

void remove_segment_files(const std::filesystem::path& dir, const std::string& id) {
  for (const char* ext : kSegmentExtensions) {
    // With an error_code, remove reports a failure and does not throw, so one file that cannot be
    // deleted does not keep the others from being tried.
    std::error_code ec;
    std::filesystem::remove(segment_file(dir, id, ext), ec);  // best effort: a leftover is collected later
  }
}

Result<std::unique_ptr<SegmentSerializer>> SegmentSerializer::create(const std::filesystem::path& dir, std::string id,
                                                                     const Schema& schema) {
  std::unique_ptr<SegmentSerializer> s(new SegmentSerializer());
  auto idx = FileWriter::create(segment_file(dir, id, ".idx"));
  if (!idx.ok()) return std::move(idx).error();
  auto pst = FileWriter::create(segment_file(dir, id, ".pst"));
  if (!pst.ok()) return std::move(pst).error();
  auto pos = FileWriter::create(segment_file(dir, id, ".pos"));
  if (!pos.ok()) return std::move(pos).error();
  s->dir_ = dir;
  // Moved only now, since the three paths above are built from id.
  s->id_ = std::move(id);
  s->schema_ = schema;
  s->idx_file_ = std::move(*idx);
  s->pst_file_ = std::move(*pst);
  s->pos_file_ = std::move(*pos);
  // Both tables are indexed by field id, one slot for each field of the schema.
  s->offsets_.resize(schema.num_fields());
  s->norms_.resize(schema.num_fields());
  return s;
}

// The dictionary writer gets pointers to the .idx buffer and its written count, because spill()
// changes both between terms.
void SegmentSerializer::begin_field(Field field) {
  current_ = field;
  dict_ = std::make_unique<TermDictWriter>(&idx_, &idx_written_);
}

// For postings without positions: each document is added with an empty run. freqs is read for
// every document and so must not be null, even if the field records no frequencies.
Status SegmentSerializer::add_term(std::string_view term, const std::uint32_t* docs, const std::uint32_t* freqs,
                                   std::size_t n) {
  begin_term();
  for (std::size_t i = 0; i < n; ++i) {
    Status st = add_posting(docs[i], freqs[i], {});
    if (!st.ok()) return st;
  }
  return end_term(term);
}

// Cuts each document's run out of the shared bytes. With ends = {3, 5}, document 0 takes bytes 0
// to 2 and document 1 takes bytes 3 and 4.
Status SegmentSerializer::add_term(std::string_view term, const std::uint32_t* docs, const std::uint32_t* freqs,
                                   const EncodedPositions& positions, std::size_t n) {
  begin_term();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t start = i == 0 ? 0 : positions.ends[i - 1];
    Status st = add_posting(docs[i], freqs[i], positions.bytes.substr(start, positions.ends[i] - start));
    if (!st.ok()) return st;
  }
  return end_term(term);
}

void SegmentSerializer::begin_term() {
  const FieldEntry& e = schema_.entry(current_);
  term_info_ = TermInfo{};
  // Taken before any posting is added, as add_posting appends to pos_ and may spill it midway
  // through the term.
  term_info_.positions_offset = pos_written_ + pos_.size();
  term_.begin(current_norms(), e.has_freqs());
}

Status SegmentSerializer::add_posting(std::uint32_t doc, std::uint32_t freq, std::string_view encoded_positions) {
  pos_.append(encoded_positions);
  term_.add(doc, freq, encoded_positions.size());
  // A term's positions may reach the file in pieces: only its start is recorded.
  if (pos_.size() < kSpillBytes) return {};
  Status st = pos_file_->append(pos_);
  if (!st.ok()) return st;
  // The count moves only after a successful append and together with the clear, which keeps
  // pos_written_ + pos_.size() equal to the logical end of the stream.
  pos_written_ += pos_.size();
  pos_.clear();
  return {};
}

Status SegmentSerializer::end_term(std::string_view term) {
  // Must come before finish(), which appends the term's blocks to pst_. Until then the blocks live
  // in the encoder, so pst_ still ends where this term starts.
  term_info_.postings_offset = pst_written_ + pst_.size();
  term_info_.doc_freq = term_.finish(pst_);
  dict_->add(term, term_info_);
  return spill(false);
}

// Null tells the encoder that the field has no norms, and block impacts then carry 0 as lowest
// norm. Otherwise the pointer is into the copy that set_norms made, which holds until end_field
// empties it.
const std::uint8_t* SegmentSerializer::current_norms() const {
  if (offsets_[current_.id].norms == kNone) return nullptr;
  return norms_[current_.id].data();
}

void SegmentSerializer::end_field() {
  offsets_[current_.id].dict = dict_->finish();
  dict_.reset();
  norms_[current_.id] = {};
}

// The norms go into .idx and are also copied, because the buffered bytes may be spilled before the
// field's terms need them for block impacts. Expects one byte per document: open() reads max_doc
// of them.
void SegmentSerializer::set_norms(Field field, const std::uint8_t* norms, std::size_t n) {
  offsets_[field.id].norms = idx_written_ + idx_.size();
  idx_.append(reinterpret_cast<const char*>(norms), n);
  norms_[field.id].assign(norms, norms + n);
}

Status SegmentSerializer::set_column(Field field, std::uint32_t num_docs, const ColumnWalk& walk) {
  // Columns are read in place: their offset in the file is a multiple of 8.
  while ((idx_written_ + idx_.size()) % 8 != 0) idx_.push_back('\0');
  // After the padding: a position of 13 gets three zero bytes and the column starts at 16.
  const std::uint64_t at = idx_written_ + idx_.size();
  offsets_[field.id].column = at;
  Status st = write_column(idx_, num_docs, walk, [this] { return spill(false); });
  // A difference of file positions and not of buffer sizes, since the callback may have emptied
  // idx_ while the column was being written.
  offsets_[field.id].column_len = idx_written_ + idx_.size() - at;
  return st;
}

// Without force, only buffers that reached the threshold are written; with it, all three are,
// whatever their size. A failed append returns at once and leaves that buffer and its count as
// they were.
Status SegmentSerializer::spill(bool force) {
  if (force || idx_.size() >= kSpillBytes) {
    Status st = idx_file_->append(idx_);
    if (!st.ok()) return st;
    idx_written_ += idx_.size();
    idx_.clear();
  }
  if (force || pst_.size() >= kSpillBytes) {
    Status st = pst_file_->append(pst_);
    if (!st.ok()) return st;
    pst_written_ += pst_.size();
    pst_.clear();
  }
  if (force || pos_.size() >= kSpillBytes) {
    Status st = pos_file_->append(pos_);
    if (!st.ok()) return st;
    pos_written_ += pos_.size();
    pos_.clear();
  }
  return {};
}

// .idx tail: per field {u64 dictionary index, u64 norms, u64 column, u64 column length}
// (~0 when absent), then u64 table offset, u32 field count, u32 max_doc, u32 format, u32 magic.
Status SegmentSerializer::finish(std::uint32_t max_doc, std::uint64_t store_checksum) {
  // 8 bytes of padding keep bit-packed reads inside the mapping.
  Status st = spill(true);
  // Added before the checksums are taken below, because open() hashes the whole of .pst and .pos,
  // padding included.
  if (st.ok()) st = pst_file_->append(std::string(16, '\0'));
  if (st.ok()) st = pos_file_->append(std::string(16, '\0'));
  if (st.ok()) st = pst_file_->finish();
  if (st.ok()) st = pos_file_->finish();
  if (!st.ok()) return st;
  // The table follows the last dictionary, norms or column byte, so its offset also serves open()
  // as the upper bound for those parts.
  std::uint64_t table = idx_written_ + idx_.size();
  for (const auto& o : offsets_) {
    put_fixed<std::uint64_t>(idx_, o.dict);
    put_fixed<std::uint64_t>(idx_, o.norms);
    put_fixed<std::uint64_t>(idx_, o.column);
    put_fixed<std::uint64_t>(idx_, o.column_len);
  }
  put_fixed<std::uint64_t>(idx_, table);
  put_fixed<std::uint32_t>(idx_, static_cast<std::uint32_t>(offsets_.size()));
  put_fixed<std::uint32_t>(idx_, max_doc);
  put_fixed<std::uint64_t>(idx_, pst_file_->checksum());
  put_fixed<std::uint64_t>(idx_, pos_file_->checksum());
  put_fixed<std::uint64_t>(idx_, store_checksum);
  // The writer's checksum covers every byte of .idx so far.
  st = idx_file_->append(idx_);
  if (!st.ok()) return st;
  idx_written_ += idx_.size();
  idx_.clear();
  // The checksum cannot cover itself, so it goes in a second append with the format and magic.
  // These last 16 bytes of .idx are the ones open() leaves out of its hash.
  put_fixed<std::uint64_t>(idx_, idx_file_->checksum());
  put_fixed<std::uint32_t>(idx_, kIndexFormatVersion);
  put_fixed<std::uint32_t>(idx_, kIdxMagic);
  st = idx_file_->append(idx_);
  if (st.ok()) st = idx_file_->finish();
  return st;
}

namespace internal {

Result<std::shared_ptr<const SegmentData>> SegmentData::open(const std::filesystem::path& dir, const SegmentMeta& meta,
                                                             const Schema& schema) {
  auto s = std::make_shared<SegmentData>();
  s->meta = meta;
  s->schema = schema;
  // Must follow the order of kSegmentExtensions, as both are indexed by i below.
  std::shared_ptr<const MappedFile>* files[] = {&s->idx, &s->pst, &s->pos, &s->str};
  for (int i = 0; i < 4; ++i) {
    auto f = MappedFile::open(segment_file(dir, meta.id, kSegmentExtensions[i]));
    if (!f.ok()) return std::move(f).error();
    *files[i] = std::move(*f);
  }
  auto bad = Error(ErrorKind::Corrupted, fmt::format("damaged segment {}", meta.id));
  const MappedFile& idx = *s->idx;
  // A shorter file would make the footer pointer below start before the mapping.
  if (idx.size() < kIdxFooter) return bad;
  const std::uint8_t* foot = idx.data() + idx.size() - kIdxFooter;
  std::uint64_t table = get_fixed<std::uint64_t>(foot);
  std::uint32_t num_fields = get_fixed<std::uint32_t>(foot + 8);
  std::uint32_t max_doc = get_fixed<std::uint32_t>(foot + 12);
  // The table must end exactly where the footer begins: with 3 fields it takes 3 * 32 = 96 bytes.
  // max_doc is also compared with meta.json, which ties the file to the commit that names it.
  if (get_fixed<std::uint32_t>(foot + 52) != kIdxMagic || get_fixed<std::uint32_t>(foot + 48) != kIndexFormatVersion ||
      num_fields != schema.num_fields() || max_doc != meta.max_doc ||
      table + std::uint64_t{num_fields} * 32 != idx.size() - kIdxFooter) {
    return bad;
  }
  // Every later read trusts the files' offsets and lengths: a damaged byte anywhere must stop
  // the segment here, never become a read out of bounds or a silently wrong result.
  const std::uint64_t sums[4] = {XXH3_64bits(s->pst->data(), s->pst->size()),
                                 XXH3_64bits(s->pos->data(), s->pos->size()),
                                 XXH3_64bits(s->str->data(), s->str->size()),
                                 XXH3_64bits(idx.data(), idx.size() - kIdxFooter + 16 + 3 * 8)};
  // Follows the order in which finish() stores the checksums, with .idx last, and not the order of
  // files[] above.
  static constexpr const char* kFileOf[4] = {".pst", ".pos", ".str", ".idx"};
  for (int i = 0; i < 4; ++i) {
    if (sums[i] != get_fixed<std::uint64_t>(foot + 16 + 8 * i)) {
      return Error(ErrorKind::Corrupted, fmt::format("damaged segment {}: checksum mismatch in {}", meta.id, kFileOf[i]));
    }
  }
  s->fields.resize(num_fields);
  for (std::uint32_t f = 0; f < num_fields; ++f) {
    const std::uint8_t* e = idx.data() + table + f * 32;
    std::uint64_t dict = get_fixed<std::uint64_t>(e), norms = get_fixed<std::uint64_t>(e + 8);
    std::uint64_t column = get_fixed<std::uint64_t>(e + 16), column_len = get_fixed<std::uint64_t>(e + 24);
    auto d = TermDictReader::open(idx.data(), table, dict);
    if (!d.ok()) return std::move(d).error();
    s->fields[f].dict = *d;
    if (norms != kNone) {
      // One norm byte per document has to fit before the table.
      if (norms + max_doc > table) return bad;
      s->fields[f].norms = idx.data() + norms;
      // Sums the norms and counts the documents whose norm is not zero: norms 3, 0, 5 give a sum
      // of 8 over 2 documents.
      for (std::uint32_t d = 0; d < max_doc; ++d) {
        std::uint8_t n = s->fields[f].norms[d];
        s->fields[f].norm_sum += n;
        s->fields[f].norm_docs += n != 0;
      }
    }
    if (column != kNone) {
      if (column + column_len > table) return bad;
      auto c = ColumnData::open(s->idx, idx.data() + column, column_len);
      if (!c.ok()) return std::move(c).error();
      // Column, store and norms share the same document ids, so each must cover exactly max_doc
      // documents.
      if ((*c)->num_docs != max_doc) return bad;
      s->fields[f].column = std::move(*c);
    }
  }
  auto store = StoreReader::open(s->str);
  if (!store.ok()) return std::move(store).error();
  if ((*store)->num_docs() != max_doc) return bad;
  s->store = std::move(*store);
  return std::shared_ptr<const SegmentData>(std::move(s));
}

// Passes the call on to each mapping and keeps the pointers. Null ones, as in a SegmentData that
// open() has not filled, are skipped.
void SegmentData::release() const {
  for (const auto* f : {idx.get(), pst.get(), pos.get(), str.get()}) {
    if (f != nullptr) f->release();
  }
}

}  // namespace internal
}  // namespace scrivel

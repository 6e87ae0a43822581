// In-memory segments: term tables, postings buffers, norms and columns, written on finish.
#include "index/segment_builder.h"

// Inlined: terms are short and hashing is on the indexing hot path.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "common/coding.h"

namespace scrivel {

namespace {

// Most terms are a few bytes long: a byte loop beats a call to memcmp for them.
bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The ids of the table's terms in ascending key order.
std::vector<std::uint32_t> sorted_term_ids(const TermTable& terms) {
  // Sorting (big-endian first eight bytes, id) pairs keeps most comparisons off the key bytes;
  // equal prefixes fall back to the whole keys.
  struct Entry {
    std::uint64_t prefix;
    std::uint32_t id;
  };
  std::vector<Entry> entries(terms.size());
  for (std::uint32_t id = 0; id < terms.size(); ++id) {
    std::string_view k = terms.key(id);
    std::uint64_t p = 0;
    // Keys shorter than eight bytes are padded with zeros, so "ab" gives 0x6162000000000000. A key
    // that really ends in zero bytes can share a prefix with a shorter one, which is one reason
    // equal prefixes do not yet mean equal keys.
    for (std::size_t i = 0; i < 8; ++i) p = p << 8 | (i < k.size() ? static_cast<unsigned char>(k[i]) : 0u);
    entries[id] = {p, id};
  }
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    // string_view compares chars as unsigned bytes, which agrees with the prefix order and gives
    // the increasing byte order that add_term requires.
    return terms.key(a.id) < terms.key(b.id);
  });
  std::vector<std::uint32_t> order(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].id;
  return order;
}

}  // namespace

std::uint64_t TermTable::hash(std::string_view key) { return XXH3_64bits(key.data(), key.size()); }

std::uint32_t TermTable::intern(std::string_view key, std::uint64_t h) {
  // Growing at half load, before the probe, guarantees an empty slot, without which the loop below
  // would not end for a new key. The first 1024 slots hold 512 keys; the next call doubles them,
  // even if its key is already known.
  if (slots_.empty() || keys_.size() * 2 >= slots_.size()) grow();
  std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    std::uint64_t s = slots_[i];
    if (s == 0) {
      std::uint32_t id = static_cast<std::uint32_t>(keys_.size());
      // The offset is the arena's size before the key is appended, so this line has to come before
      // the append.
      keys_.emplace_back(static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(key.size()));
      arena_.append(key);
      // Storing id + 1 keeps an occupied slot different from 0 even for id 0 with an all-zero tag.
      slots_[i] = tag | (id + 1);
      return id;
    }
    if ((s & 0xFFFFFFFF00000000ull) == tag) {
      std::uint32_t id = static_cast<std::uint32_t>(s) - 1;
      if (same_bytes(this->key(id), key)) return id;
    }
  }
}

void TermTable::grow() {
  std::size_t n = slots_.empty() ? 1024 : slots_.size() * 2;
  slots_.assign(n, 0);
  for (std::uint32_t id = 0; id < keys_.size(); ++id) {
    std::string_view k = key(id);
    // A slot keeps only the upper half of the hash, while the position comes from the lower bits,
    // so the hash is computed again from the key. Ids do not change, and the keys are known to be
    // distinct, so none are compared.
    std::uint64_t h = hash(k);
    std::size_t i = h & (n - 1);
    while (slots_[i] != 0) i = (i + 1) & (n - 1);
    slots_[i] = (h & 0xFFFFFFFF00000000ull) | (id + 1);
  }
}

SegmentBuilder::SegmentBuilder(std::filesystem::path dir, Schema schema, const IndexSettings& settings,
                               StoreCompressor compressor, BlockCompressor* block_compressor)
    : dir_(std::move(dir)),
      schema_(std::move(schema)),
      settings_(settings),
      compressor_(compressor),
      block_compressor_(block_compressor),
      id_(new_segment_id()),
      fields_(schema_.num_fields()) {
  for (std::uint32_t f = 0; f < fields_.size(); ++f) {
    const FieldEntry& e = schema_.entry(Field{f});
    // The leading 0 lets document d's values be read as the range from column_starts[d] to
    // column_starts[d + 1], the first document included.
    if (e.is_fast()) fields_[f].column_starts.push_back(0);
    if (e.type == FieldType::Text && e.text.indexing) fields_[f].analyzer = find_analyzer(e.text.indexing->analyzer);
  }
}

SegmentBuilder::~SegmentBuilder() = default;

std::size_t SegmentBuilder::memory_usage() const {
  // postings_bytes_ is kept up to date by record(), which spares this call a walk over the byte
  // strings of every term.
  std::size_t total = postings_bytes_ + stored_buf_.capacity();
  if (store_) total += store_->buffered_bytes();
  for (const auto& fs : fields_) {
    total += fs.terms.memory_usage() + fs.postings.capacity() * sizeof(TermPostings) + fs.norms.capacity() +
             fs.column_values.capacity() * 8 + fs.column_starts.capacity() * 4;
  }
  return total;
}

// Adds one value of the current document to the field's terms, its column or both. A value whose
// type does not match the field is dropped before any state changes.
void SegmentBuilder::index_value(Field field, FieldState& fs, const Value& value) {
  const FieldEntry& e = schema_.entry(field);
  if (e.type == FieldType::Text) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr || !e.text.indexing) return;
    const Analyzer* analyzer = fs.analyzer;
    if (analyzer == nullptr) return;
    batch_.clear();
    analyzer->index_terms(*text, batch_);
    // Without terms there is no last position to read below, and the next value starts where this
    // one would have.
    if (batch_.terms.empty()) return;
    record_batch(fs, fs.next_position, e.has_freqs(), e.has_positions());
    // A later value of the same field starts one position further, so phrases never join two
    // values.
    fs.next_position += batch_.terms.back().position + 2;
    return;
  }
  std::uint64_t key = 0;
  if (e.type == FieldType::U64) {
    const auto* v = std::get_if<std::uint64_t>(&value);
    if (v == nullptr) return;
    key = *v;
  } else if (e.type == FieldType::F64) {
    const auto* v = std::get_if<double>(&value);
    if (v == nullptr) return;
    key = f64_to_sortable(*v);
  } else {
    const auto* v = std::get_if<DateTime>(&value);
    if (v == nullptr) return;
    // The date is cut to the field's precision before the key is made, so the column and the
    // indexed term hold the same value.
    key = i64_to_sortable(v->truncated(e.numeric.precision).nanos);
  }
  if (e.is_fast()) fs.column_values.push_back(key);
  if (e.numeric.indexed) {
    record(fs, fs.terms.intern(u64_key(key)), 0, e.has_freqs(), e.has_positions());
    ++fs.doc_token_count;
  }
}

void SegmentBuilder::record_batch(FieldState& fs, std::uint32_t base, bool freqs, bool positions) {
  const std::size_t total = batch_.terms.size();
  for (std::size_t from = 0; from < total; from += kTermChunk) {
    const std::size_t n = std::min(kTermChunk, total - from);
    const TermBatch::Term* terms = batch_.terms.data() + from;
    hashes_.resize(n);
    term_ids_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      hashes_[i] = TermTable::hash(batch_.text(terms[i]));
      fs.terms.prefetch(hashes_[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      term_ids_[i] = fs.terms.intern(batch_.text(terms[i]), hashes_[i]);
      // An id at or past the end belongs to a term first seen in this chunk; record() has not made
      // its entry yet.
      if (term_ids_[i] < fs.postings.size()) __builtin_prefetch(&fs.postings[term_ids_[i]]);
    }
    // Recording has to follow the order of interning: new ids are handed out in sequence, and
    // record() adds an entry only for the id equal to the current size.
    for (std::size_t i = 0; i < n; ++i) record(fs, term_ids_[i], base + terms[i].position, freqs, positions);
  }
  fs.doc_token_count += static_cast<std::uint32_t>(total);
}

// Ends the term's open document, exactly once for each. The 0 byte cannot be mistaken for a
// position, since those are stored as delta + 1. A field with neither positions nor frequencies
// needs no end mark.
void SegmentBuilder::close_doc(TermPostings& tp, bool freqs, bool positions) {
  if (positions) tp.bytes.push_back('\0');
  else if (freqs) put_varint(tp.bytes, tp.freq);
}

void SegmentBuilder::record(FieldState& fs, std::uint32_t term, std::uint32_t position, bool freqs, bool positions) {
  if (term == fs.postings.size()) fs.postings.emplace_back();
  TermPostings& tp = fs.postings[term];
  std::size_t before = tp.bytes.capacity();
  // last_doc_plus1 is 0 until the term has a document, so document 0 also counts as new here.
  if (tp.last_doc_plus1 != num_docs_ + 1) {
    if (tp.doc_freq > 0) close_doc(tp, freqs, positions);
    // For a term in documents 0 and 5 this writes 1, then 6 - 1 = 5. finish() sums them to 1 and 6
    // and subtracts one from each.
    put_varint(tp.bytes, num_docs_ + 1 - tp.last_doc_plus1);
    tp.last_doc_plus1 = num_docs_ + 1;
    ++tp.doc_freq;
    tp.last_position = 0;
    tp.freq = 0;
  } else if (!freqs) {
    // A repeat within the same document adds nothing when the field keeps no frequencies. No bytes
    // were appended, so the memory count needs no update either.
    return;
  }
  ++tp.freq;
  if (positions) {
    // Positions 3 and 4 of a document are written as 4 and 2, followed by the closing 0.
    put_varint(tp.bytes, position - tp.last_position + 1);
    tp.last_position = position;
  }
  // Only growth in capacity is charged, so most appends add 0.
  postings_bytes_ += tp.bytes.capacity() - before;
}

Status SegmentBuilder::add_document(const Document& doc) {
  // The store file is created with the first document, so a builder that never receives one leaves
  // no file behind.
  if (!store_) {
    auto s = StoreWriter::create(segment_file(dir_, id_, ".str"), settings_.docstore_blocksize, compressor_,
                                 block_compressor_);
    if (!s.ok()) return std::move(s).error();
    store_ = std::move(*s);
  }
  touched_.clear();
  for (const auto& [field, value] : doc.field_values()) {
    if (field.id >= fields_.size()) continue;
    FieldState& fs = fields_[field.id];
    // Lists a field once however many values the document has for it. The + 1 keeps document 0
    // apart from the initial 0.
    if (fs.touched_doc != num_docs_ + 1) {
      fs.touched_doc = num_docs_ + 1;
      touched_.push_back(field.id);
    }
    index_value(field, fs, value);
  }
  // This runs over every field, not just the touched ones, because norms and column starts are
  // indexed by document id and need an entry for documents without a value.
  for (std::uint32_t f = 0; f < fields_.size(); ++f) {
    FieldState& fs = fields_[f];
    const FieldEntry& e = schema_.entry(Field{f});
    // The token count saturates: 300 tokens are stored as 255, and a field without a value gets 0.
    if (e.has_fieldnorms()) fs.norms.push_back(static_cast<std::uint8_t>(std::min<std::uint32_t>(fs.doc_token_count, 255)));
    // Documents with 2, 0 and 1 values leave the starts 0, 2, 2, 3.
    if (e.is_fast()) fs.column_starts.push_back(static_cast<std::uint32_t>(fs.column_values.size()));
  }
  // The counters are cleared only after the norms have been taken from them; untouched fields
  // still hold zeros.
  for (std::uint32_t f : touched_) {
    FieldState& fs = fields_[f];
    fs.next_position = 0;
    fs.doc_token_count = 0;
  }
  stored_buf_.clear();
  encode_stored(stored_buf_, doc, schema_);
  store_->add(stored_buf_);
  // Advanced last, because until here num_docs_ is the id of the document being added.
  ++num_docs_;
  return {};
}

Result<SegmentMeta> SegmentBuilder::finish() {
  // With no document there is no store writer to finish; the caller gets an empty id and max_doc
  // 0.
  if (num_docs_ == 0) return SegmentMeta{};
  Status st = store_->finish();
  if (!st.ok()) return st.error();
  auto ser = SegmentSerializer::create(dir_, id_, schema_);
  if (!ser.ok()) return std::move(ser).error();
  std::vector<std::uint32_t> docs, freqs, ends;
  std::string positions;
  for (std::uint32_t f = 0; f < fields_.size(); ++f) {
    FieldState& fs = fields_[f];
    const FieldEntry& e = schema_.entry(Field{f});
    if (e.has_fieldnorms()) (*ser)->set_norms(Field{f}, fs.norms.data(), fs.norms.size());
    if (e.is_indexed()) {
      std::vector<std::uint32_t> order = sorted_term_ids(fs.terms);
      bool has_freqs = e.has_freqs(), has_positions = e.has_positions();
      (*ser)->begin_field(Field{f});
      for (std::uint32_t t : order) {
        TermPostings& tp = fs.postings[t];
        // No later document came to close the term's last one, so it is closed here, before the
        // bytes are decoded.
        if (tp.doc_freq > 0) close_doc(tp, has_freqs, has_positions);
        docs.clear();
        freqs.clear();
        ends.clear();
        positions.clear();
        const auto* p = reinterpret_cast<const std::uint8_t*>(tp.bytes.data());
        std::uint32_t cur = 0;
        for (std::uint32_t k = 0; k < tp.doc_freq; ++k) {
          cur += static_cast<std::uint32_t>(get_varint(p));
          docs.push_back(cur - 1);
          if (has_positions) {
            // Stored position deltas are the recorded ones less one; most take one byte both ways.
            std::uint32_t freq = 0;
            // The frequency is not stored for these fields but counted from the positions up to
            // the closing 0. The bytes 4, 2, 0 give the stored deltas 3 and 1 and a frequency of
            // 2.
            for (;; ++freq) {
              if (*p < 0x80) {
                if (*p == 0) break;
                positions.push_back(static_cast<char>(*p++ - 1));
              } else {
                put_varint(positions, get_varint(p) - 1);
              }
            }
            ++p;  // the document's closing 0
            freqs.push_back(freq);
            // Each end is an offset into the shared positions buffer, so a document's bytes run
            // from the previous end to its own.
            ends.push_back(static_cast<std::uint32_t>(positions.size()));
          } else {
            freqs.push_back(has_freqs ? static_cast<std::uint32_t>(get_varint(p)) : 1);
          }
        }
        st = has_positions ? (*ser)->add_term(fs.terms.key(t), docs.data(), freqs.data(),
                                              EncodedPositions{positions, ends.data()}, docs.size())
                           : (*ser)->add_term(fs.terms.key(t), docs.data(), freqs.data(), docs.size());
        if (!st.ok()) return st.error();
      }
      (*ser)->end_field();
    }
    // Text is left out because index_value() never puts text into column_values.
    if (e.is_fast() && e.type != FieldType::Text) {
      auto walk = [&](const ColumnDocFn& on_doc) {
        for (std::uint32_t d = 0; d < num_docs_; ++d) {
          on_doc(fs.column_values.data() + fs.column_starts[d], fs.column_starts[d + 1] - fs.column_starts[d]);
        }
      };
      st = (*ser)->set_column(Field{f}, num_docs_, walk);
      if (!st.ok()) return st.error();
    }
    // After this the builder can take no more documents, as the analyzers and the leading column
    // starts are gone too.
    fs = FieldState{};  // free memory early
  }
  st = (*ser)->finish(num_docs_, store_->checksum());
  if (!st.ok()) return st.error();
  return SegmentMeta{id_, num_docs_};
}

void SegmentBuilder::abandon() {
  // The writer is destroyed before its file is removed. Both steps also work when no document was
  // ever added.
  store_.reset();
  remove_segment_files(dir_, id_);
}

}  // namespace scrivel

// Merging segments: a k-way walk over the term dictionaries, postings renumbered and appended.
#include "index/merger.h"

#include <algorithm>

#include <fmt/format.h>

namespace scrivel {

namespace {

// Sources are read once, front to back, through their mappings: every kReleaseBytes read, their
// pages are dropped from the process, so that a merge holds little of its sources however large
// they are (the pages stay in the page cache). Each touch maps a window of pages around it, and a
// merge at the end of a large import reads a hundred sources at once: every megabyte keeps that
// from outgrowing the import itself.
constexpr std::size_t kReleaseBytes = std::size_t{1} << 20;

void release_sources(const std::vector<std::shared_ptr<const internal::SegmentData>>& sources) {
  for (const auto& s : sources) s->release();
}

Status merge_field_terms(SegmentSerializer& ser, Field field, const FieldEntry& entry,
                         const std::vector<std::shared_ptr<const internal::SegmentData>>& sources,
                         const std::vector<std::uint32_t>& bases) {
  std::vector<TermStream> streams;
  streams.reserve(sources.size());
  for (const auto& s : sources) streams.emplace_back(&s->fields[field.id].dict);
  // A heap of the live streams by current term; equal terms come out in source order, which
  // keeps the renumbered documents ascending. A merge may take many segments at once, so a scan
  // over all streams per term would cost too much.
  auto after = [&](std::size_t a, std::size_t b) {
    int c = streams[a].term().compare(streams[b].term());
    return c != 0 ? c > 0 : a > b;
  };
  std::vector<std::size_t> heap, group;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].next()) heap.push_back(i);
    if (!streams[i].status().ok()) return streams[i].status();
  }
  std::make_heap(heap.begin(), heap.end(), after);
  bool has_freqs = entry.has_freqs(), has_positions = entry.has_positions();
  std::string term;
  // Bytes read since the sources were last released: postings, positions and, counted as their
  // uncompressed size, dictionary entries (a field of unique ids has more dictionary than postings).
  std::size_t read = 0;
  ser.begin_field(field);
  while (!heap.empty()) {
    term.assign(streams[heap.front()].term());
    group.clear();
    while (!heap.empty() && streams[heap.front()].term() == term) {
      std::pop_heap(heap.begin(), heap.end(), after);
      group.push_back(heap.back());
      heap.pop_back();
    }
    // Documents are renumbered and written one by one, positions copied in their stored form:
    // the largest term is never held as integers.
    read += group.size() * (term.size() + sizeof(TermInfo));
    ser.begin_term();
    for (std::size_t i : group) {
      const auto& src = *sources[i];
      const TermInfo info = streams[i].info();
      PostingsIterator it(src.postings_base(), src.positions_base(), info, has_freqs, has_positions);
      for (DocId d = it.doc(); d != kTerminated; d = it.advance()) {
        Status st = ser.add_posting(d + bases[i], it.freq(), has_positions ? it.encoded_positions() : std::string_view());
        if (!st.ok()) return st;
      }
      if (streams[i].next()) {
        // A term's postings end where the next one's begin.
        const TermInfo& next = streams[i].info();
        read += (next.postings_offset - std::min(next.postings_offset, info.postings_offset)) +
                (next.positions_offset - std::min(next.positions_offset, info.positions_offset));
        heap.push_back(i);
        std::push_heap(heap.begin(), heap.end(), after);
      }
      if (!streams[i].status().ok()) return streams[i].status();
    }
    if (read >= kReleaseBytes) {
      release_sources(sources);
      read = 0;
    }
    Status st = ser.end_term(term);
    if (!st.ok()) return st;
  }
  ser.end_field();
  return {};
}

}  // namespace

Result<SegmentMeta> merge_segments(const std::filesystem::path& dir, const Schema& schema,
                                   const IndexSettings& settings,
                                   const std::vector<std::shared_ptr<const internal::SegmentData>>& sources) {
  auto compressor = parse_compressor(settings.docstore_compressor);
  if (!compressor.ok()) return std::move(compressor).error();
  SegmentMeta out{new_segment_id(), 0};
  std::vector<std::uint32_t> bases;
  for (const auto& s : sources) {
    bases.push_back(out.max_doc);
    out.max_doc += s->meta.max_doc;
  }
  auto fail = [&](Status st) -> Result<SegmentMeta> {
    remove_segment_files(dir, out.id);
    return st.error();
  };
  auto store = StoreWriter::create(segment_file(dir, out.id, ".str"), settings.docstore_blocksize, *compressor, nullptr);
  if (!store.ok()) return fail(std::move(store).error());
  for (const auto& s : sources) {
    if (s->store->num_docs() != s->meta.max_doc) {
      return fail(Error(ErrorKind::Corrupted, "damaged document store: document count differs from the segment's"));
    }
    Status st = (*store)->append_store(*s->store);
    if (!st.ok()) return fail(st);
    s->str->release();
  }
  Status st = (*store)->finish();
  if (!st.ok()) return fail(st);
  auto ser = SegmentSerializer::create(dir, out.id, schema);
  if (!ser.ok()) return fail(std::move(ser).error());
  for (std::uint32_t f = 0; f < schema.num_fields(); ++f) {
    Field field{f};
    const FieldEntry& e = schema.entry(field);
    if (e.has_fieldnorms()) {
      std::vector<std::uint8_t> norms;
      norms.reserve(out.max_doc);
      for (const auto& s : sources) {
        const std::uint8_t* n = s->fields[f].norms;
        if (n != nullptr) norms.insert(norms.end(), n, n + s->meta.max_doc);
        else norms.insert(norms.end(), s->meta.max_doc, 0);
      }
      (*ser)->set_norms(field, norms.data(), norms.size());
    }
    if (e.is_indexed()) {
      st = merge_field_terms(**ser, field, e, sources, bases);
      if (!st.ok()) return fail(st);
    }
    if (e.is_fast() && e.type != FieldType::Text) {
      // Walked document by document from the sources, a few times: a merged column of a million
      // documents would otherwise be held whole, twice.
      std::vector<std::uint64_t> doc_values;
      auto walk = [&](const ColumnDocFn& on_doc) {
        for (const auto& s : sources) {
          const auto& col = s->fields[f].column;
          for (DocId d = 0; d < s->meta.max_doc; ++d) {
            if (col && col->dense) {
              std::uint64_t v = col->first_or_zero(d);
              on_doc(&v, 1);
            } else if (col) {
              doc_values.clear();
              for (std::uint64_t i = col->get_start(d); i < col->get_start(d + 1); ++i) {
                doc_values.push_back(col->min_value + col->get_bitpacked_value(i));
              }
              on_doc(doc_values.data(), doc_values.size());
            } else {
              on_doc(nullptr, 0);
            }
          }
        }
      };
      st = (*ser)->set_column(field, out.max_doc, walk);
      if (!st.ok()) return fail(st);
    }
    // Norms and columns are not counted as read: drop the sources' pages after each field.
    release_sources(sources);
  }
  st = (*ser)->finish(out.max_doc, (*store)->checksum());
  if (!st.ok()) return fail(st);
  return out;
}

}  // namespace scrivel

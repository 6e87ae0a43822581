// Term listings: a field's dictionary walked per segment and merged over a snapshot.
#include <queue>

#include <fmt/format.h>

#include "common/coding.h"
#include "index/index_internal.h"
#include "scrivel/reader.h"

namespace scrivel {

// Lists an indexed field's terms with their document counts, streamed from one segment to a
// visitor or merged over a searcher's segments into one sorted vector. Both paths check the field
// first, because its id then indexes the segments' field arrays. The merge keeps one stream per
// segment and a heap of stream indexes ordered by current term.
std::optional<std::uint64_t> u64_of_term(std::string_view term) {
  if (term.size() != 8) return std::nullopt;
  return key_to_u64(term);
}

namespace {

Status check_indexed(const Schema& schema, Field field) {
  if (field.id >= schema.num_fields()) {
    return Error(ErrorKind::Schema, fmt::format("no field {} in the schema", field.id));
  }
  if (!schema.entry(field).is_indexed()) {
    return Error(ErrorKind::Schema, fmt::format("Field \"{}\" is not indexed", schema.entry(field).name));
  }
  return {};
}

}  // namespace

Status SegmentReader::for_each_term(Field field, const TermVisitor& visit) const {
  Status st = check_indexed(data_->schema, field);
  if (!st.ok()) return st;
  return data_->fields[field.id].dict.scan(
      std::nullopt, [&](std::string_view term, const TermInfo& info) { return visit(term, info.doc_freq); });
}

Result<std::vector<TermFrequency>> Searcher::term_frequencies(Field field) const {
  Status st = check_indexed(data_->schema, field);
  if (!st.ok()) return st.error();
  // Every segment's dictionary is sorted: merge the streams, adding up equal terms. Deletion
  // removes whole segments, so each segment's counts are of live documents only.
  std::vector<TermStream> streams;
  streams.reserve(data_->segments.size());
  for (const auto& segment : data_->segments) streams.emplace_back(&segment.data().fields[field.id].dict);
  // The queue puts its greatest element on top, so ranking later terms lower brings the smallest
  // out first, with ties in segment order.
  auto later = [&](std::size_t a, std::size_t b) {
    const auto ta = streams[a].term(), tb = streams[b].term();
    return ta != tb ? ta > tb : a > b;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heads(later);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].next()) heads.push(i);
    // A false next() alone does not tell an exhausted stream from a failed one.
    if (!streams[i].status().ok()) return streams[i].status().error();
  }
  std::vector<TermFrequency> out;
  while (!heads.empty()) {
    const std::size_t i = heads.top();
    heads.pop();
    // Equal terms leave the heap consecutively, so checking the last entry is enough: "cat" with
    // counts 2 and 3 in two segments becomes one entry of 5.
    if (out.empty() || out.back().term != streams[i].term()) out.push_back({std::string(streams[i].term()), 0});
    out.back().doc_freq += streams[i].info().doc_freq;
    // Advance while the index is out of the heap, since the heap's comparison reads the stream's
    // current term.
    if (streams[i].next()) heads.push(i);
    if (!streams[i].status().ok()) return streams[i].status().error();
  }
  return out;
}

}  // namespace scrivel

// Query execution plans: one DocSet per segment, built without scoring.
#include "query/weight.h"

#include <fmt/format.h>

#include "common/coding.h"
#include "query/docsets.h"

namespace scrivel {
namespace {

using DocSetPtr = std::unique_ptr<DocSet>;
// Unions of more children than this are materialised as a bit set.
constexpr std::size_t kMaxUnionChildren = 8;

Error not_indexed(const FieldEntry& e) {
  return Error(ErrorKind::Schema, fmt::format("The field '{}' is not declared as indexed", e.name));
}

// The id is checked against the schema before the entry is read, so an unknown handle gives a
// Schema error instead of an out-of-range lookup.
Result<const FieldEntry*> indexed_entry(const internal::SegmentData& seg, Field field) {
  if (field.id >= seg.schema.num_fields()) {
    return Error(ErrorKind::Schema, fmt::format("unknown field handle {}", field.id));
  }
  const FieldEntry& e = seg.schema.entry(field);
  if (!e.is_indexed()) return not_indexed(e);
  return &e;
}

DocSetPtr postings(const internal::SegmentData& seg, const FieldEntry& e, const TermInfo& info) {
  return std::make_unique<PostingsIterator>(seg.postings_base(), seg.positions_base(), info, e.has_freqs(),
                                            e.has_positions());
}

// Adds a term's documents to a bit set; scans visit many terms, so no allocation per term.
void insert_postings(BitSetDocSet& bits, const internal::SegmentData& seg, const FieldEntry& e, const TermInfo& info) {
  // Only document ids are needed, so the iterator is told there are no positions, whatever the
  // field stores.
  PostingsIterator it(seg.postings_base(), seg.positions_base(), info, e.has_freqs(), false);
  // A new iterator already stands on its first document; calling advance() before reading doc()
  // would lose it.
  for (DocId d = it.doc(); d != kTerminated; d = it.advance()) bits.insert(d);
}

// Consumes the sets and picks the form by their number: none gives an empty set, one is passed
// through unwrapped, two to eight are merged lazily, and nine or more are drained into a bit set
// of max_doc bits. Every id in the sets must therefore be below max_doc.
DocSetPtr union_of(std::vector<DocSetPtr> sets, DocId max_doc) {
  if (sets.empty()) return std::make_unique<EmptyDocSet>();
  if (sets.size() == 1) return std::move(sets[0]);
  if (sets.size() <= kMaxUnionChildren) return std::make_unique<UnionDocSet>(std::move(sets));
  auto bits = std::make_unique<BitSetDocSet>(max_doc);
  for (auto& s : sets) bits->insert_all(*s);
  bits->start();
  return bits;
}

// Maps a value to the unsigned key the field is compared by. On a type mismatch it clears ok and
// returns 0, which is also a legal key, so callers must test ok and not the result. Range code
// compares these keys as plain integers, so each conversion has to keep the order of the values.
std::uint64_t value_as_key(const FieldEntry& e, const Value& v, bool& ok) {
  ok = true;
  switch (e.type) {
    case FieldType::U64:
      if (const auto* x = std::get_if<std::uint64_t>(&v)) return *x;
      break;
    case FieldType::F64:
      if (const auto* x = std::get_if<double>(&v)) return f64_to_sortable(*x);
      // An integer is accepted for a double field, so 3 and 3.0 give the same key. Integers above
      // 2^53 may round to a neighbouring double.
      if (const auto* x = std::get_if<std::uint64_t>(&v)) return f64_to_sortable(static_cast<double>(*x));
      break;
    case FieldType::Date:
      if (const auto* x = std::get_if<DateTime>(&v)) return i64_to_sortable(x->nanos);
      break;
    case FieldType::Text: break;
  }
  ok = false;
  return 0;
}

Result<DocSetPtr> range_docset(const internal::SegmentData& seg, const RangeQuery& q) {
  auto entry = indexed_entry(seg, q.field);
  if (!entry.ok()) {
    // A fast u64 column can answer a range on its own.
    const FieldEntry& e = seg.schema.entry(q.field);
    if (!(q.field.id < seg.schema.num_fields() && e.type == FieldType::U64 && seg.fields[q.field.id].column)) {
      return std::move(entry).error();
    }
  }
  const FieldEntry& e = seg.schema.entry(q.field);
  const internal::FieldData& fd = seg.fields[q.field.id];
  if (e.type != FieldType::Text) {
    auto keys = numeric_range_keys(e, q);
    if (!keys.ok()) return std::move(keys).error();
    // A null optional means the bounds exclude every key, which is a valid query without matches
    // and not an error.
    if (!*keys) return DocSetPtr(std::make_unique<EmptyDocSet>());
    const std::uint64_t lo = (*keys)->first, hi = (*keys)->second;
    // A U64 key is the value itself, so lo and hi can be compared with the column's values
    // directly. The other numeric types use converted keys and go through the dictionary.
    if (e.type == FieldType::U64 && fd.column && fd.column->dense) {
      return DocSetPtr(std::make_unique<ColumnRangeDocSet>(fd.column, lo, hi));
    }
    auto bits = std::make_unique<BitSetDocSet>(seg.meta.max_doc);
    std::string from = u64_key(lo);
    // The scan starts at the key of lo and relies on terms coming in ascending order: the first
    // one above hi ends it. A document with several terms in the range just sets the same bit
    // again.
    Status st = fd.dict.scan(std::string_view(from), [&](std::string_view term, const TermInfo& info) {
      if (key_to_u64(term) > hi) return false;
      insert_postings(*bits, seg, e, info);
      return true;
    });
    if (!st.ok()) return st.error();
    bits->start();
    return DocSetPtr(std::move(bits));
  }
  // A null pointer stands for an open end. The pointers refer to strings inside q, which outlives
  // the scan.
  const std::string* lo = nullptr;
  const std::string* hi = nullptr;
  if (q.lower.kind != BoundKind::Unbounded) {
    lo = std::get_if<std::string>(&q.lower.value);
    if (lo == nullptr) return Error(ErrorKind::InvalidArgument, fmt::format("range bound of the wrong type for field '{}'", e.name));
  }
  if (q.upper.kind != BoundKind::Unbounded) {
    hi = std::get_if<std::string>(&q.upper.value);
    if (hi == nullptr) return Error(ErrorKind::InvalidArgument, fmt::format("range bound of the wrong type for field '{}'", e.name));
  }
  auto bits = std::make_unique<BitSetDocSet>(seg.meta.max_doc);
  std::optional<std::string_view> from;
  if (lo) from = *lo;
  Status st = fd.dict.scan(from, [&](std::string_view term, const TermInfo& info) {
    // The scan starts at the bound itself, so an excluded lower bound has to be stepped over here.
    // With "b" excluded and "d" included, "b" is skipped, "c" and "d" are added, and "da" stops
    // the scan. If the bounds are reversed, the first term is already past hi and the set stays
    // empty.
    if (lo && q.lower.kind == BoundKind::Excluded && term == *lo) return true;
    if (hi && (term > *hi || (q.upper.kind == BoundKind::Excluded && term == *hi))) return false;
    insert_postings(*bits, seg, e, info);
    return true;
  });
  if (!st.ok()) return st.error();
  bits->start();
  return DocSetPtr(std::move(bits));
}

Error too_many_expansions(const FieldEntry& e, std::string_view prefix, std::size_t cap) {
  return Error(ErrorKind::InvalidArgument,
               fmt::format("The prefix '{}*' matches more than {} words in the field '{}': give more letters",
                           prefix, cap, e.name));
}

// Calls add(info) for every term of the dictionary that starts with `prefix`; fails, without
// reading further, once more than `cap` terms match.
template <class Add>
Status expand_prefix(const internal::SegmentData& seg, const FieldEntry& e, Field field, const std::string& prefix,
                     std::size_t cap, Add add) {
  std::size_t matched = 0;
  bool over = false;
  Status st = seg.fields[field.id].dict.scan(std::string_view(prefix), [&](std::string_view term, const TermInfo& info) {
    // Terms sharing a prefix are neighbours in sorted order, so the first mismatch ends the scan:
    // for "car", "car" and "cart" are added and "cat" stops it.
    if (term.substr(0, prefix.size()) != prefix) return false;
    // The term that breaks the cap is not added, but the cap's worth before it already were.
    // Callers must drop what they collected when this fails.
    if (++matched > cap) {
      over = true;
      return false;
    }
    add(info);
    return true;
  });
  if (!st.ok()) return st;
  if (over) return too_many_expansions(e, prefix, cap);
  return Status();
}

Result<DocSetPtr> phrase_docset(const internal::SegmentData& seg, const PhraseQuery& q) {
  auto entry = indexed_entry(seg, q.field);
  if (!entry.ok()) return std::move(entry).error();
  const FieldEntry& e = **entry;
  if (q.prefix && q.terms.size() == 1) {
    // A prefix alone needs no positions: the documents of every matching term, as a bit set.
    auto bits = std::make_unique<BitSetDocSet>(seg.meta.max_doc);
    Status st = expand_prefix(seg, e, q.field, q.terms[0].text, kMaxPrefixTerms,
                              [&](const TermInfo& info) { insert_postings(*bits, seg, e, info); });
    if (!st.ok()) return st.error();
    bits->start();
    return DocSetPtr(std::move(bits));
  }
  // This follows the lone-prefix case, which works on fields without positions; everything from
  // here on reads them.
  if (!e.has_positions()) {
    return Error(ErrorKind::Schema, fmt::format("The field '{}' does not have positions indexed", e.name));
  }
  if (q.terms.empty()) return DocSetPtr(std::make_unique<EmptyDocSet>());
  const auto& dict = seg.fields[q.field.id].dict;
  std::vector<PhraseDocSet::Slot> slots;
  for (std::size_t i = 0; i < q.terms.size(); ++i) {
    PhraseDocSet::Slot slot;
    slot.offset = q.terms[i].offset;
    auto add = [&](const TermInfo& info) {
      slot.terms.push_back(std::make_unique<PostingsIterator>(seg.postings_base(), seg.positions_base(), info, true, true));
    };
    // Only the last term as written in the query is a prefix, so expansion has to happen before
    // the slots are sorted by offset.
    if (q.prefix && i + 1 == q.terms.size()) {
      Status st = expand_prefix(seg, e, q.field, q.terms[i].text, kMaxPrefixExpansions, add);
      if (!st.ok()) return st.error();
    } else if (auto info = dict.get(q.terms[i].text)) {
      add(*info);
    }
    // A phrase needs every slot filled, so one absent term settles the result. Later terms are
    // then not looked up, and a final prefix that would exceed its cap raises no error in this
    // segment.
    if (slot.terms.empty()) return DocSetPtr(std::make_unique<EmptyDocSet>());
    slots.push_back(std::move(slot));
  }
  if (slots.size() > 1) {
    // Slots are put in offset order whatever order the query listed them in; the stable sort keeps
    // terms at the same offset in query order.
    std::stable_sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  }
  return DocSetPtr(std::make_unique<PhraseDocSet>(std::move(slots), q.slop));
}

// Declared early because boolean_docset and build call each other for nested queries.
Result<DocSetPtr> build(const Query& query, const internal::SegmentData& seg);

// Sorts the clauses into three groups, then builds an include set and takes the excludes away from
// it. Once there is a must clause, should clauses do not affect which documents match, but they
// are still built, so an invalid one fails the whole query.
Result<DocSetPtr> boolean_docset(const internal::SegmentData& seg, const BooleanQuery& q) {
  std::vector<DocSetPtr> musts, shoulds, excludes;
  bool must_empty = false;
  for (const auto& clause : q.clauses) {
    // A must clause that matches everything constrains nothing.
    if (clause.occur == Occur::Must && std::holds_alternative<AllQuery>(clause.query.node().v)) continue;
    auto d = build(clause.query, seg);
    if (!d.ok()) return d;
    // Built sets already stand on their first document, so doc() reveals an empty one without
    // moving it.
    bool empty = (*d)->doc() == kTerminated;
    switch (clause.occur) {
      case Occur::Must:
        // Only noted here and acted on after the loop, so that errors in later clauses are still
        // reported.
        if (empty) must_empty = true;
        musts.push_back(std::move(*d));
        break;
      case Occur::Should:
        if (!empty) shoulds.push_back(std::move(*d));
        break;
      case Occur::MustNot:
        if (!empty) excludes.push_back(std::move(*d));
        break;
    }
  }
  // Looks at the clauses and not at musts, because match-all musts were skipped above. Without
  // this, a query of one match-all must and a should clause on "a" would return only the documents
  // with "a" instead of all of them.
  bool has_must = std::any_of(q.clauses.begin(), q.clauses.end(), [](const auto& c) { return c.occur == Occur::Must; });
  DocSetPtr include;
  if (must_empty) return DocSetPtr(std::make_unique<EmptyDocSet>());
  if (has_must && musts.empty()) {
    include = std::make_unique<AllDocSet>(0, seg.meta.max_doc);  // only match-all musts
  } else if (musts.size() == 1) {
    include = std::move(musts[0]);
  } else if (!musts.empty()) {
    include = std::make_unique<IntersectionDocSet>(std::move(musts));
  } else {
    // Without musts, a document has to match at least one should clause. A query made only of
    // must-not clauses has an empty union here and so matches nothing.
    include = union_of(std::move(shoulds), seg.meta.max_doc);
  }
  if (excludes.empty() || include->doc() == kTerminated) return include;
  return DocSetPtr(std::make_unique<ExclusionDocSet>(std::move(include), union_of(std::move(excludes), seg.meta.max_doc)));
}

// Dispatches on the node type and recurses through boolean and boost nodes. A term absent from
// this segment yields an empty set, while a field or value that does not fit the schema yields an
// error.
Result<DocSetPtr> build(const Query& query, const internal::SegmentData& seg) {
  const auto& node = query.node().v;
  DocId max_doc = seg.meta.max_doc;
  if (std::holds_alternative<EmptyQuery>(node)) return DocSetPtr(std::make_unique<EmptyDocSet>());
  if (std::holds_alternative<AllQuery>(node)) return DocSetPtr(std::make_unique<AllDocSet>(0, max_doc));
  if (const auto* q = std::get_if<TermQuery>(&node)) {
    auto entry = indexed_entry(seg, q->field);
    if (!entry.ok()) return std::move(entry).error();
    auto key = term_key(**entry, q->value);
    if (!key.ok()) return std::move(key).error();
    auto info = seg.fields[q->field.id].dict.get(*key);
    if (!info) return DocSetPtr(std::make_unique<EmptyDocSet>());
    return postings(seg, **entry, *info);
  }
  if (const auto* q = std::get_if<SetQuery>(&node)) {
    auto entry = indexed_entry(seg, q->field);
    if (!entry.ok()) return std::move(entry).error();
    std::vector<std::string> keys;
    for (const auto& v : q->values) {
      auto key = term_key(**entry, v);
      if (!key.ok()) return std::move(key).error();
      keys.push_back(std::move(*key));
    }
    std::sort(keys.begin(), keys.end());
    // Duplicates would add needless union children. Values 3, 1, 3 leave two keys, and dates that
    // truncate to the same instant also become one.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<DocSetPtr> sets;
    for (const auto& k : keys) {
      if (auto info = seg.fields[q->field.id].dict.get(k)) sets.push_back(postings(seg, **entry, *info));
    }
    return union_of(std::move(sets), max_doc);
  }
  if (const auto* q = std::get_if<ExistsQuery>(&node)) {
    auto entry = indexed_entry(seg, q->field);
    if (!entry.ok()) return std::move(entry).error();
    const auto& fd = seg.fields[q->field.id];
    // With norms the test is one byte per document. Otherwise the dictionary is scanned from its
    // first term and the documents of every term are gathered.
    if (fd.norms != nullptr) return DocSetPtr(std::make_unique<NormsDocSet>(fd.norms, max_doc));
    auto bits = std::make_unique<BitSetDocSet>(max_doc);
    Status st = fd.dict.scan(std::nullopt, [&](std::string_view, const TermInfo& info) {
      insert_postings(*bits, seg, **entry, info);
      return true;
    });
    if (!st.ok()) return st.error();
    bits->start();
    return DocSetPtr(std::move(bits));
  }
  if (const auto* q = std::get_if<RangeQuery>(&node)) return range_docset(seg, *q);
  if (const auto* q = std::get_if<PhraseQuery>(&node)) return phrase_docset(seg, *q);
  if (const auto* q = std::get_if<BooleanQuery>(&node)) return boolean_docset(seg, *q);
  // A boost changes no matches, so the inner query's set is used as it is.
  if (const auto* q = std::get_if<BoostQuery>(&node)) return build(q->query, seg);
  return Error(ErrorKind::InvalidArgument, "unsupported query");
}

}  // namespace

// Turns both ends into inclusive keys, with an open end becoming 0 or the largest u64. An empty
// optional means nothing can match; an error means a bound has the wrong type. The field must not
// be text, as a text range open at both ends would pass as the full key range.
Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> numeric_range_keys(const FieldEntry& e,
                                                                                  const RangeQuery& q) {
  // Numeric bounds become inclusive u64 keys.
  using Keys = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  std::uint64_t lo = 0, hi = ~std::uint64_t{0};
  bool ok = true;
  if (q.lower.kind != BoundKind::Unbounded) {
    lo = value_as_key(e, q.lower.value, ok);
    if (!ok) return Error(ErrorKind::InvalidArgument, fmt::format("range bound of the wrong type for field '{}'", e.name));
    if (q.lower.kind == BoundKind::Excluded) {
      // Nothing lies above the largest key, and incrementing it would wrap to 0 and match
      // everything.
      if (lo == ~std::uint64_t{0}) return Keys{};
      ++lo;
    }
  }
  if (q.upper.kind != BoundKind::Unbounded) {
    hi = value_as_key(e, q.upper.value, ok);
    if (!ok) return Error(ErrorKind::InvalidArgument, fmt::format("range bound of the wrong type for field '{}'", e.name));
    if (q.upper.kind == BoundKind::Excluded) {
      // Likewise nothing lies below 0, and decrementing would wrap to the largest key.
      if (hi == 0) return Keys{};
      --hi;
    }
  }
  // Covers reversed bounds and those that close up after the steps above: 5 and 6, both excluded,
  // become lo 6 and hi 5.
  if (lo > hi) return Keys{};
  return Keys{{lo, hi}};
}

Result<std::string> term_key(const FieldEntry& e, const Value& value) {
  if (e.type == FieldType::Text) {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return Error(ErrorKind::InvalidArgument, fmt::format("the field '{}' expects a text term", e.name));
  }
  if (e.type == FieldType::Date) {
    // Dates are handled apart from the other numeric types because they are first cut to the
    // field's precision, so two times within the same unit give the same key.
    if (const auto* d = std::get_if<DateTime>(&value)) return u64_key(i64_to_sortable(d->truncated(e.numeric.precision).nanos));
    return Error(ErrorKind::InvalidArgument, fmt::format("the field '{}' expects a date term", e.name));
  }
  bool ok = true;
  std::uint64_t k = value_as_key(e, value, ok);
  if (!ok) return Error(ErrorKind::InvalidArgument, fmt::format("the field '{}' expects a numeric term", e.name));
  return u64_key(k);
}

// The result may hold raw pointers into the segment, such as its norms, so the segment must
// outlive it.
Result<std::unique_ptr<DocSet>> build_docset(const Query& query, const internal::SegmentData& segment) {
  return build(query, segment);
}

}  // namespace scrivel

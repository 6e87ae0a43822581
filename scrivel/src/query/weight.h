// Turns a query into the DocSet of one segment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "index/segment.h"
#include "query/docset.h"
#include "scrivel/query.h"

namespace scrivel {

// Bounds on what a prefix may expand to in one segment; a prefix that matches more terms
// fails with InvalidArgument rather than give a partial answer. A prefix alone unions the
// documents of its terms into a bit set, which stays quick for tens of thousands of terms; a
// phrase ending in a prefix keeps an iterator with positions open per term.
inline constexpr std::size_t kMaxPrefixTerms = 20'000;
inline constexpr std::size_t kMaxPrefixExpansions = 1'000;

Result<std::unique_ptr<DocSet>> build_docset(const Query& query, const internal::SegmentData& segment);

// The inclusive key range of a range query on a numeric field; nothing when it is empty.
Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> numeric_range_keys(const FieldEntry& entry,
                                                                                  const RangeQuery& q);

// The term key of `value` in `field` (analysed text bytes stay as they are), or an error when
// the value's kind does not fit the field.
Result<std::string> term_key(const FieldEntry& entry, const Value& value);

}  // namespace scrivel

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

// A phrase prefix expands to at most this many terms (the first ones in byte order).
inline constexpr std::size_t kMaxPrefixExpansions = 50;

Result<std::unique_ptr<DocSet>> build_docset(const Query& query, const internal::SegmentData& segment);

// The inclusive key range of a range query on a numeric field; nothing when it is empty.
Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> numeric_range_keys(const FieldEntry& entry,
                                                                                  const RangeQuery& q);

// The term key of `value` in `field` (analysed text bytes stay as they are), or an error when
// the value's kind does not fit the field.
Result<std::string> term_key(const FieldEntry& entry, const Value& value);

}  // namespace scrivel

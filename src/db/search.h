// Query rewriting and ranking scores of the post search.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::db {

// Shortcuts (source_type:twitter, item_type:boost, ...) and web addresses quoted as phrases.
// The text the query parser receives for a non-empty query.
std::string rewrite_query(std::string_view query);

// The "timeu" encoding of year 9999, month 0, day 0: above every earlier timestamp.
inline constexpr std::uint64_t kTimeuCeiling = 99'990'000'000'000'000ull;
inline constexpr std::uint64_t kAttachmentCeiling = 9'999;

// Per-post rank, highest first, for the four orders.
inline std::uint64_t rank_score(std::uint64_t timeu, std::uint64_t attachment_count,
                                bool by_attachments, bool ascending) {
  if (by_attachments) {
    if (!ascending) return attachment_count;
    return attachment_count > kAttachmentCeiling ? 0 : kAttachmentCeiling - attachment_count;
  }
  if (!ascending) return timeu;
  return timeu > kTimeuCeiling ? 0 : kTimeuCeiling - timeu;
}

}  // namespace korvane::db

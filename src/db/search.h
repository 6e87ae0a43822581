// Query rewriting and ranking scores of the post search.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <scrivel/query_parser.h>
#include <scrivel/reader.h>

namespace korvane::db {

// Shortcuts (source_type:twitter, item_type:boost, ...) and web addresses quoted as phrases.
// The text the query parser receives for a non-empty query. With `origin`, also where each
// byte of the result came from in `query`: origin[i] for byte i, and one more entry for the end.
std::string rewrite_query(std::string_view query, std::vector<std::uint32_t>* origin = nullptr);

// The message of a query that cannot be read: what is wrong, the query with a caret line under
// the place, what was expected with an example that works, and where the help is. `problem`
// is in the query's own offsets; `parser_message` is the engine's text, for what has no hint.
std::string query_error_text(std::string_view query, const scrivel::QueryProblem& problem,
                             std::string_view parser_message);

// The query with each plain word that the index's "body" dictionary barely has (no post, or
// far fewer than a word within two edits) replaced by that word, the most frequent of the
// nearest; empty when no word is replaced. Words with a field, a sign, quotes or wildcards
// stay as written.
std::string did_you_mean(const scrivel::Searcher& searcher, std::string_view query);

// Whether the query names `field` itself ("liked:x", "-liked:x" does not count), as opposed to
// searching it as one of the fields of plain words.
bool names_field(std::string_view query, std::string_view field);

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

// "Did you mean": near words of the index's own dictionary for the words a query barely finds.
#include <algorithm>

#include <scrivel/analysis.h>
#include <scrivel/reader.h>

#include "db/schema.h"
#include "db/search.h"

namespace korvane::db {
namespace {

// A word as typed that a suggestion may replace: letters only (no field, sign, quote, wildcard
// or fuzzy mark), three characters or more.
bool plain_word(std::string_view word) {
  if (word.size() < 3 || word == "AND" || word == "OR" || word == "NOT") return false;
  for (unsigned char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80)) return false;
  }
  return true;
}

// A word is barely found when a near word is in this many times more posts, or it is in none.
constexpr std::uint64_t kFarMore = 10;

// The word to suggest for `term` (one analysed term), or empty. Neighbours one edit away come
// before those two away; among them, the most frequent.
std::string better_word(const scrivel::Searcher& searcher, const std::string& term) {
  std::uint64_t own = 0;
  for (std::uint32_t edits = 1; edits <= 2; ++edits) {
    auto near = searcher.similar_terms(field::body, term, edits, /*same_start=*/true, 16);
    if (!near) return {};
    for (const auto& candidate : *near) {
      if (candidate.term == term) own = candidate.doc_freq;
    }
    for (const auto& candidate : *near) {  // most frequent first
      if (candidate.term == term) continue;
      if (own == 0 || candidate.doc_freq >= own * kFarMore) return candidate.term;
      break;
    }
  }
  return {};
}

}  // namespace

std::string did_you_mean(const scrivel::Searcher& searcher, std::string_view query) {
  const scrivel::Analyzer* analyzer = scrivel::find_analyzer("default");
  std::string out;
  bool changed = false;
  std::size_t at = 0;
  while (at < query.size()) {
    const std::size_t end = std::min(query.find(' ', at), query.size());
    const std::string_view word = query.substr(at, end - at);
    std::string replacement;
    if (plain_word(word)) {
      auto tokens = analyzer->tokens(word);
      if (tokens.size() == 1) replacement = better_word(searcher, tokens[0].text);
    }
    if (replacement.empty()) {
      out.append(word);
    } else {
      out.append(replacement);
      changed = true;
    }
    if (end < query.size()) out.push_back(' ');
    at = end + 1;
  }
  return changed ? out : std::string();
}

}  // namespace korvane::db

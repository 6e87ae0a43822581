// Similar terms: a Levenshtein automaton walked through the sorted term dictionaries.
#include <unicode/utf8.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "index/index_internal.h"
#include "scrivel/reader.h"

namespace scrivel {
namespace {

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    out.push_back(static_cast<char32_t>(c < 0 ? 0xFFFD : c));
  }
  return out;
}

// The smallest byte string above every string that starts with `prefix`; empty when there is
// none (a prefix of 0xFF bytes only).
std::string after_prefix(std::string_view prefix) {
  std::string out(prefix);
  while (!out.empty() && static_cast<unsigned char>(out.back()) == 0xFF) out.pop_back();
  if (!out.empty()) out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) + 1);
  return out;
}

// The rows of the edit-distance table of `word` against a dictionary term, one per character
// of the term, kept while consecutive terms share their start: sorted terms mostly do.
class Automaton {
 public:
  Automaton(std::vector<char32_t> word, std::uint32_t max) : word_(std::move(word)), max_(max) {
    std::vector<std::uint32_t> first(word_.size() + 1);
    for (std::size_t j = 0; j <= word_.size(); ++j) first[j] = static_cast<std::uint32_t>(j);
    rows_.push_back(std::move(first));
  }

  // Feeds `term`. Returns the number of bytes of the term's start after which no extension can
  // come within the distance (npos when none such), and sets `distance` for the whole term.
  std::size_t feed(std::string_view term, std::uint32_t& distance) {
    // Keep the rows of the characters this term shares with the last one.
    std::size_t shared = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(term.data());
    const auto len = static_cast<int32_t>(term.size());
    int32_t i = 0;
    std::vector<std::size_t> ends;  // byte end of each character of the term
    std::vector<char32_t> chars;
    while (i < len) {
      UChar32 c;
      U8_NEXT(p, i, len, c);
      chars.push_back(static_cast<char32_t>(c < 0 ? 0xFFFD : c));
      ends.push_back(static_cast<std::size_t>(i));
    }
    while (shared < chars.size() && shared < last_.size() && chars[shared] == last_[shared]) ++shared;
    rows_.resize(shared + 1);
    last_ = chars;
    for (std::size_t k = 0; k < chars.size(); ++k) {
      if (k >= shared) push_row(chars[k]);
      if (*std::min_element(rows_[k + 1].begin(), rows_[k + 1].end()) > max_) {
        last_.resize(k + 1);
        rows_.resize(k + 2);
        distance = max_ + 1;
        return ends[k];
      }
    }
    distance = rows_[chars.size()].back();
    return std::string_view::npos;
  }

 private:
  void push_row(char32_t c) {
    const std::vector<std::uint32_t>& prev = rows_.back();
    std::vector<std::uint32_t> row(word_.size() + 1);
    row[0] = prev[0] + 1;
    for (std::size_t j = 1; j <= word_.size(); ++j) {
      const std::uint32_t replace = prev[j - 1] + (word_[j - 1] == c ? 0 : 1);
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, replace});
    }
    rows_.push_back(std::move(row));
  }

  std::vector<char32_t> word_;
  std::uint32_t max_;
  std::vector<std::vector<std::uint32_t>> rows_;  // rows_[k]: after k characters of the term
  std::vector<char32_t> last_;                    // the characters the rows are of
};

}  // namespace

Result<std::vector<TermFrequency>> Searcher::similar_terms(Field field, std::string_view term,
                                                           std::uint32_t max_distance, bool same_start,
                                                           std::size_t limit) const {
  if (field.id >= data_->schema.num_fields() || !data_->schema.entry(field).is_indexed()) {
    return Error(ErrorKind::Schema, fmt::format("no indexed field {} for similar terms", field.id));
  }
  max_distance = std::min<std::uint32_t>(max_distance, 2);
  const std::vector<char32_t> word = code_points(term);
  if (same_start && word.empty()) return std::vector<TermFrequency>{};
  std::string start;
  if (same_start && !word.empty()) {
    const auto* p = reinterpret_cast<const uint8_t*>(term.data());
    int32_t i = 0;
    U8_FWD_1(p, i, static_cast<int32_t>(term.size()));
    start.assign(term.substr(0, static_cast<std::size_t>(i)));
  }
  std::map<std::string, std::uint64_t, std::less<>> found;
  for (const auto& segment : data_->segments) {
    Automaton automaton(word, max_distance);
    Status st = segment.data().fields[field.id].dict.seek_walk(
        start, [&](std::string_view candidate, const TermInfo& info) -> std::optional<std::string> {
          if (!start.empty() && !candidate.starts_with(start)) return std::nullopt;
          std::uint32_t distance = 0;
          const std::size_t dead = automaton.feed(candidate, distance);
          if (dead != std::string_view::npos) {
            std::string next = after_prefix(candidate.substr(0, dead));
            if (next.empty()) return std::nullopt;
            return next;
          }
          if (distance <= max_distance && info.doc_freq > 0) found[std::string(candidate)] += info.doc_freq;
          return std::string(candidate);  // the next term
        });
    if (!st.ok()) return st.error();
  }
  std::vector<TermFrequency> out;
  out.reserve(found.size());
  for (auto& [text, count] : found) out.push_back({text, count});
  std::stable_sort(out.begin(), out.end(), [](const TermFrequency& a, const TermFrequency& b) { return a.doc_freq > b.doc_freq; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace scrivel

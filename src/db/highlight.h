// Highlights: where a search's terms lie in the texts a hit is shown with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <scrivel/analysis.h>
#include <scrivel/query.h>
#include <scrivel/schema.h>

#include "common/json_writer.h"
#include "db/document.h"

namespace korvane::db {

// [begin, end) in UTF-16 code units, the unit in which the page indexes its strings.
struct Span {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  bool operator==(const Span&) const = default;
};

struct AttachmentSpans {
  std::uint32_t index = 0;  // position in the source's attachment list
  std::vector<Span> spans;
  bool operator==(const AttachmentSpans&) const = default;
};

// Spans of one post. The body's refer to its text as the page shows it: the text of its HTML
// (tags left out, entities decoded, the contents of dropped elements such as <script> gone),
// text nodes back to back. The summary's refer to the summary itself, the attachments' to each
// attachment's description (its "name").
struct Highlights {
  std::vector<Span> body;
  std::vector<Span> summary;
  std::vector<AttachmentSpans> attachments;
  bool empty() const { return body.empty() && summary.empty() && attachments.empty(); }
  bool operator==(const Highlights&) const = default;
};

// The text nodes of `html` in document order, as a browser's parser makes them.
std::vector<std::string> html_text_nodes(std::string_view html);

// What a query looks for in the highlighted fields, taken from its parsed form: its terms and
// phrases outside must-not clauses. Built once per search.
class Highlighter {
 public:
  Highlighter(const scrivel::Query& query, const scrivel::Schema& schema, const scrivel::AnalyzerRegistry& analyzers);
  bool empty() const { return body_.empty() && summary_.empty() && attachments_.empty(); }
  Highlights highlight(const IndexedPost& post) const;

  // One field's wanted terms, and the analyser that made the index's terms.
  struct Wanted {
    const scrivel::Analyzer* analyzer = nullptr;
    std::vector<std::string> terms;
    std::vector<std::string> prefixes;
    std::vector<scrivel::PhraseQuery> phrases;  // of two or more terms
    std::vector<std::string> stems;             // stem terms ("en:rain") of the words wanted
    std::vector<std::string> stem_languages;    // the languages of `stems`
    bool empty() const { return terms.empty() && prefixes.empty() && phrases.empty() && stems.empty(); }
  };
  // The spans of `wanted` in a text made of `parts` back to back (each analysed on its own).
  static std::vector<Span> spans(const Wanted& wanted, const std::vector<std::string>& parts);

 private:
  Wanted body_, summary_, attachments_;
};

// "highlights": {"body": [[b, e], ...], "summary": [...], "attachments": [{"index": i, "spans": [...]}]}
void write_highlights(JsonWriter& out, const Highlights& highlights);

}  // namespace korvane::db

// Posts as readable text blocks: the text format of the search command.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane::cli {

// `text` with control characters and invalid UTF-8 escaped as quoted() escapes them, so that a
// message quoting outside input stays one line and changes nothing on the terminal.
std::string printable_line(std::string_view text);

// The text a post's HTML body shows: tags dropped, line and paragraph breaks kept as line
// breaks, character references decoded. Text without markup passes unchanged, apart from
// its character references.
std::string plain_text(std::string_view html);

// Marks the words of a text that a query's positive words match, as the index analyses
// both (so "Coffee" marks "coffee" and, with stemming, "coffees").
class MatchMarker {
 public:
  // Words after "-", field-restricted clauses and the operators AND, OR and NOT mark nothing.
  explicit MatchMarker(std::string_view query);
  // `text` with each matching word between `before` and `after`.
  std::string mark(std::string_view text, std::string_view before, std::string_view after) const;
  bool empty() const { return terms_.empty(); }

 private:
  std::set<std::string> terms_;
};

// One post in its web representation as a block: date and source (the date as far as
// "time_precision" says it is known: "2009-04-24" for a day, "date unknown"), link, content warning,
// the text (marked when `marker` is given), and the attachment count. Ends with a blank line.
// Terminal controls in any field are escaped (terminal_safe); the marks are the only ones.
// A like or bookmark says so after the source, and its link is the address of the post.
std::string post_block(const nlohmann::ordered_json& post, const MatchMarker* marker);

}  // namespace korvane::cli

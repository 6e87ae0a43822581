// Messages for queries that cannot be read: the place, what fits there, an example that works.
#include <algorithm>

#include "db/search.h"

namespace korvane::db {
namespace {

using Kind = scrivel::QueryProblem::Kind;

constexpr std::string_view kFieldNames =
    "body, summary, author, tag, mention, site, liked, flags, source, privacy, time, "
    "item_type, source_type, attachment_count";

constexpr std::string_view kHelp = "see the query syntax: korvane help search, or \"search help\" on the page";

// The query as one line: control characters become spaces, so the caret line stays aligned
// and nothing reaches a terminal as a control sequence.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// Characters (not bytes) in the text: each takes one column under a monospaced query.
std::size_t columns(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

struct Hint {
  std::string expected;
  std::string example;
};

Hint value_hint(std::string_view field, std::string_view query, std::uint32_t from, std::uint32_t to) {
  if (field == "time") {
    return {"a day, month or year (2023-07-01, 2023-07, 2023), or a range of them",
            "time:2023-07 or time:[2023-07-01 TO 2023-07-31]"};
  }
  if (field == "timef") return {"a number YYYYMMDD.hhmmss, or a range of them", "timef:[20240101 TO 20241231.235959]"};
  if (field == "item_type") return {"post, boost, like or bookmark", "item_type:like"};
  if (field == "source_type") return {"mastodon or twitter", "source_type:mastodon"};
  if (field == "attachment_count" || field == "timeu") {
    return {"a whole number, a comparison or a range", std::string(field) + ":>=1"};
  }
  // Text fields take any word; quoting the whole part searches it as written.
  std::string quoted = "\"";
  for (char c : query.substr(from, to - from)) {
    if (c != '"' && c != '\\') quoted += c;
  }
  quoted += '"';
  return {"a word, a \"phrase\", a range [a TO b] or a comparison >=a", quoted};
}

}  // namespace

std::string query_error_text(std::string_view query, const scrivel::QueryProblem& problem,
                             std::string_view parser_message) {
  const std::string line = one_line(query);
  const std::uint32_t from = std::min<std::uint32_t>(problem.from, static_cast<std::uint32_t>(line.size()));
  const std::uint32_t to = std::clamp<std::uint32_t>(problem.to, from, static_cast<std::uint32_t>(line.size()));
  const std::string_view part = std::string_view(line).substr(from, to - from);
  std::string what;
  Hint hint;
  switch (problem.kind) {
    case Kind::UnknownField: {
      what = "there is no field \"" + problem.field + "\"";
      // The whole leaf in quotes searches it as text: "note:this".
      std::size_t end = to;
      while (end < line.size() && line[end] != ' ') ++end;
      std::string as_text = "\"";
      for (char c : std::string_view(line).substr(from, end - from)) {
        if (c != '"' && c != '\\') as_text += c;
      }
      as_text += '"';
      hint = {"a field name (" + std::string(kFieldNames) + ")", as_text + " to search the words as text"};
      break;
    }
    case Kind::Value:
      what = "\"" + std::string(part) + "\" is not a value the field \"" + problem.field + "\" can take";
      hint = value_hint(problem.field, line, from, to);
      break;
    case Kind::FieldValue:
      what = "the value after \"" + problem.field + ":\" cannot be read";
      hint = value_hint(problem.field, line, from, to);
      break;
    case Kind::Syntax:
    case Kind::Other:
      what = std::string(parser_message);
      break;
  }
  std::string out = "failed to parse query: " + what;
  if (problem.kind == Kind::Other) return out + "\n" + std::string(kHelp);
  out += "\n  " + line + "\n  ";
  out.append(columns(std::string_view(line).substr(0, from)), ' ');
  out.append(std::max<std::size_t>(1, columns(part)), '^');
  if (!hint.expected.empty()) out += "\nexpected " + hint.expected + "; for example: " + hint.example;
  out += "\n";
  out += kHelp;
  return out;
}

}  // namespace korvane::db

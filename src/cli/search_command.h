// The search command: matching posts as JSON lines or readable text on standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "common/error.h"
#include "db/database.h"

namespace korvane::cli {

// The JSON lines output's default cap, and the text output's default page.
inline constexpr std::uint64_t kDefaultJsonLines = 10'000;
inline constexpr std::uint64_t kDefaultTextPosts = 25;

// One page of hits: the total of matches, and the page's posts in their web representation,
// each as one compact JSON line without its line break.
struct HitPage {
  std::uint64_t total = 0;
  std::vector<std::string> lines;
  std::string did_you_mean;  // see db::SearchResult::did_you_mean
};

// Where hits come from: the database here, or a korvane serving it. May return fewer posts
// than asked for; an empty page ends the listing.
// `kind` is the command's (see SearchCommand).
using HitSource = std::function<Result<HitPage>(std::string_view query, std::uint64_t offset, std::uint64_t limit,
                                                SearchOrder order, const std::optional<std::string>& kind)>;

// Hits from `db`, locking it for each page.
HitSource database_hits(db::SharedDatabase db);

// Runs the search against `source` and writes it in the command's format: JSON lines (and on
// `err` a note when the output stops before the last hit), or text blocks ending with a line
// that gives the total and the range shown. `terminal`: mark the query's words in the text.
// Fails when the query does not parse or the source fails; no hit is a success.
Result<void> print_search(const SearchCommand& command, const HitSource& source, std::ostream& out,
                          std::ostream& err, bool terminal);

// print_search on the database, to standard output.
Result<void> cli_search(db::SharedDatabase db, const SearchCommand& command);

}  // namespace korvane::cli

// The search command.
#include "cli/search_command.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/post_text.h"
#include "common/log.h"
#include "common/quote.h"
#include "db/web_repr.h"

namespace korvane::cli {
namespace {

// Runs a search page by page and prints each page as it arrives, either as text blocks or as one
// JSON line per post. print_search drives the loop and knows the database only through a
// HitSource; database_hits makes such a source, and cli_search joins the two with the standard
// streams. Every post travels as a JSON line, which text output parses again for post_block.
// Standard output carries the results, while hints for JSON users go to the error stream.
constexpr const char* kTarget = "korvane::cli";

// Posts asked for at once: the output is streamed page by page, so a listing of every post
// never holds them all in memory.
constexpr std::uint64_t kPageSize = 10'000;

std::string_view order_phrase(SearchOrder order) {
  switch (order) {
    case SearchOrder::Newest: return "newest first";
    case SearchOrder::Oldest: return "oldest first";
    case SearchOrder::Media: return "most media first";
    case SearchOrder::Relevance: return "best match first";
  }
  return "";
}

// "1 post", "12 likes", "3 items" (for --kind all).
std::string count_text(std::uint64_t n, const std::optional<std::string>& kind) {
  std::string noun = !kind || *kind == "posts" ? "posts" : *kind == "all" ? "items" : *kind;
  // Dropping the last letter makes the singular, so each noun reaching this point has to be a
  // plural in plain "s": "likes" becomes "like".
  if (n == 1) noun.pop_back();
  return std::to_string(n) + " " + noun;
}

// The message line by line as printable_line writes it: a query error's caret line stays
// under its query line.
std::string printable_lines(std::string_view message) {
  std::string out;
  // `<=` lets the loop run once more at the very end, so a message ending in a line break keeps
  // it.
  for (std::size_t start = 0; start <= message.size();) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    if (start > 0) out += '\n';
    const std::string_view line = message.substr(start, end - start);
    // The quotes a message puts around names stay as they are; anything else is escaped.
    const bool plain = std::all_of(line.begin(), line.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '\\';
    });
    out += plain ? std::string(line) : printable_line(line);
    start = end + 1;
  }
  return out;
}

}  // namespace

// The returned function holds its own reference to the database, which lives at least as long as
// the source does.
HitSource database_hits(db::SharedDatabase db) {
  return [db = std::move(db)](std::string_view query, std::uint64_t offset, std::uint64_t limit, SearchOrder order,
                              const std::optional<std::string>& kind) -> Result<HitPage> {
    std::optional<db::ItemKind> item_kind;
    if (kind) {
      item_kind = db::item_kind_from_name(*kind);
      // An unknown name fails here, before the lock is taken; no kind at all is passed on as an
      // empty optional.
      if (!item_kind) return Error("unknown kind " + *kind);
    }
    db::SearchOrder db_order = db::SearchOrder::Newest;
    switch (order) {
      case SearchOrder::Newest: db_order = db::SearchOrder::Newest; break;
      case SearchOrder::Oldest: db_order = db::SearchOrder::Oldest; break;
      case SearchOrder::Media: db_order = db::SearchOrder::MostAttachments; break;
      case SearchOrder::Relevance: db_order = db::SearchOrder::Relevance; break;
    }
    // The lock covers one page, including its conversion to JSON, and is released between pages so
    // that other users of the mutex get a turn.
    std::lock_guard lock(db->read_mutex);
    // print_search reads a limit of 0 as "all" but never passes 0 on; the minimum of 1 covers
    // other callers.
    auto found = db->db.search(query, offset, std::max<std::uint64_t>(limit, 1), db_order, item_kind);
    if (!found) return std::move(found).error();
    HitPage page;
    page.total = found->total;
    page.did_you_mean = std::move(found->did_you_mean);
    for (std::size_t i = 0; i < found->posts.size(); ++i) {
      std::string line;
      JsonWriter writer(line);
      // `replies` may be shorter than `posts`; a post without an entry gets a count of 0.
      db::write_web_repr(writer, found->posts[i], true, nullptr, i < found->replies.size() ? found->replies[i] : 0);
      page.lines.push_back(std::move(line));
    }
    return page;
  };
}

Result<void> print_search(const SearchCommand& command, const HitSource& source, std::ostream& out,
                          std::ostream& err, bool terminal) {
  KOR_INFO(kTarget, "searching for {}", korvane::quoted(std::string_view(command.query)));
  const bool text = command.format == SearchFormat::Text;
  // Only an unset limit takes the format's default; an explicit 0 stays 0 and means every post.
  const std::uint64_t limit = command.limit.value_or(text ? kDefaultTextPosts : kDefaultJsonLines);
  std::optional<MatchMarker> marker;
  // Marks are terminal escape codes, so text sent to a file or pipe gets none.
  if (text && terminal) marker.emplace(command.query);

  std::uint64_t total = 0;
  std::uint64_t shown = 0;
  std::uint64_t offset = command.offset;
  bool first = true;
  while (limit == 0 || shown < limit) {
    // A limit of 25,000 is fetched as 10,000, 10,000 and 5,000.
    std::uint64_t want = limit == 0 ? kPageSize : std::min(kPageSize, limit - shown);
    auto page = source(command.query, offset, want, command.order, command.kind);
    if (!page) return Error("search failed: " + printable_lines(page.error().message()));
    // The total and the suggestion come from the first page alone; later pages leave them
    // unchanged.
    if (first) {
      total = page->total;
      // On stderr: the listing on stdout stays the posts alone, for scripts.
      if (!page->did_you_mean.empty()) err << "korvane: did you mean: " << printable_line(page->did_you_mean) << "\n";
    }
    first = false;
    for (const auto& line : page->lines) {
      if (text) {
        // Parsing runs with exceptions off, so a line that is not JSON yields a discarded value
        // and is not printed.
        auto post = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!post.is_discarded()) out << post_block(post, marker ? &*marker : nullptr);
      } else {
        out << line << '\n';
      }
    }
    out.flush();
    shown += page->lines.size();
    // The offset moves by the lines received, not by those asked for, so a short page skips
    // nothing.
    offset += page->lines.size();
    // The test for an empty page ends the loop even when the total promises more; without it, a
    // limit of 0 could repeat the same request forever.
    if (page->lines.empty() || offset >= total) break;
  }
  KOR_DEBUG(kTarget, "{} of {} shown", shown, count_text(total, command.kind));

  // Positions count from 1: offset 20 with 10 posts shown gives 21-30, and a total of 45 makes it
  // capped. With nothing shown `from` would exceed `to`, so both messages that print the range are
  // reached only when `shown` is above 0.
  const std::uint64_t from = command.offset + 1;
  const std::uint64_t to = command.offset + shown;
  const bool capped = to < total;
  if (text) {
    if (total == 0) {
      out << "no posts found\n";
    } else if (shown == 0) {
      // Posts matched, but the offset lies at or past the last of them.
      out << count_text(total, command.kind) << " found, none after the first " << command.offset << "\n";
    } else {
      out << count_text(total, command.kind) << " found, showing " << from << "-" << to << " (" << order_phrase(command.order) << ")"
          << (capped ? "; --limit N and --offset N show more" : "") << "\n";
    }
  } else if (capped && shown > 0) {
    err << "korvane: showing posts " << from << "-" << to << " of " << total
        << "; --limit 0 shows all, --offset N starts later\n";
  }
  out.flush();
  return ok();
}

Result<void> cli_search(db::SharedDatabase db, const SearchCommand& command) {
  // The terminal test looks at standard output, where the marks are written; redirecting only the
  // error stream keeps them.
  return print_search(command, database_hits(std::move(db)), std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1);
}

}  // namespace korvane::cli

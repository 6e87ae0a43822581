// The search command.
#include "cli/search_command.h"

#include <iostream>

#include "common/log.h"
#include "common/quote.h"
#include "db/web_repr.h"

namespace korvane::cli {

Result<void> cli_search(db::SharedDatabase db, const SearchCommand& command) {
  return cli_search(std::move(db), command, std::cout);
}

Result<void> cli_search(db::SharedDatabase db, const SearchCommand& command, std::ostream& out) {
  std::lock_guard lock(db->read_mutex);
  KOR_INFO("korvane::cli", "searching for {}", korvane::quoted(std::string_view(command.query)));
  auto result = db->db.search(command.query, 0, 10'000);
  if (!result) {
    KOR_WARN("korvane::cli", "search failed: {}", result.error().message());
    return ok();
  }
  std::string line;
  for (const auto& post : result->posts) {
    line.clear();
    JsonWriter writer(line);
    db::write_web_repr(writer, post);
    line += '\n';
    out << line;
  }
  out.flush();
  return ok();
}

}  // namespace korvane::cli

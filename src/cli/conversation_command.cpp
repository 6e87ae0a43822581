// The conversation command.
#include "cli/conversation_command.h"

#include <httplib.h>

#include <algorithm>
#include <iostream>

#include "cli/post_text.h"
#include "views/conversation.h"

namespace korvane::cli {
namespace {

// Replies deeper than this are indented as much as this: a long chain stays readable.
constexpr std::size_t kMaxIndentDepth = 8;

// Renders the route's JSON in reading order: ancestors, the post, then its descendants. The object
// is const, so operator[] cannot create a key; ancestors, post and descendants must be present,
// though the two lists may be something other than arrays and are then skipped.
void conversation_text(const nlohmann::ordered_json& c, std::ostream& out) {
  auto missing = c.find("missing_parent");
  if (missing != c.end() && missing->is_object() && (*missing)["url"].is_string()) {
    out << "(replies to " << printable_line((*missing)["url"].get<std::string>())
        << ", which is not in the database)\n\n";
  }
  if (c.value("ancestors_cut", false)) out << "(earlier posts not shown)\n\n";
  if (c["ancestors"].is_array()) {
    for (const auto& post : c["ancestors"]) out << thread_block(post, 0);
  }
  out << ">> this post\n" << thread_block(c["post"], 0);
  std::size_t shown = 0;
  if (c["descendants"].is_array()) {
    for (const auto& d : c["descendants"]) {
      const std::size_t depth = d.value("depth", std::size_t{1});
      // Two columns per level: depth 3 gives 6, while depth 12 is held at 8 and gives 16. A reply
      // without a depth counts as 1.
      out << thread_block(d["post"], 2 * std::min(depth, kMaxIndentDepth));
      ++shown;
    }
  }
  if (c.value("descendants_cut", false)) out << "(more replies not shown)\n";
  const std::size_t ancestors = c["ancestors"].is_array() ? c["ancestors"].size() : 0;
  // Counts what was printed, so 2 ancestors and 3 replies give 6, and posts that were cut off are
  // not included.
  out << (ancestors + 1 + shown) << " posts in this conversation\n";
}

}  // namespace

std::string conversation_route(const ConversationCommand& command) {
  // The post may be a whole address, so it is percent-encoded to keep its own ? or & from
  // splitting the query.
  return "/conversation?" + httplib::detail::params_to_query_str({{"post", command.post}});
}

Result<void> print_conversation(const ConversationCommand& command, const RouteSource& source, std::ostream& out) {
  auto json = source(conversation_route(command));
  if (!json) return Error("conversation failed: " + printable_line(json.error().message()));
  return print_view(command.format, *json, out, conversation_text);
}

Result<void> cli_conversation(db::SharedDatabase db, const ConversationCommand& command) {
  return print_conversation(command, database_routes(std::move(db)), std::cout);
}

}  // namespace korvane::cli

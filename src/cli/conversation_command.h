// The conversation command: a post with the replies above and below it.
#pragma once

#include <iosfwd>
#include <string>

#include "cli/command.h"
#include "cli/view_command.h"
#include "common/error.h"
#include "db/database.h"

namespace korvane::cli {

// The web API's route for the command.
std::string conversation_route(const ConversationCommand& command);

// Asks `source` and prints the conversation: text (earliest post first, replies indented by
// their depth, the post itself marked) or the route's JSON.
Result<void> print_conversation(const ConversationCommand& command, const RouteSource& source, std::ostream& out);

Result<void> cli_conversation(db::SharedDatabase db, const ConversationCommand& command);

}  // namespace korvane::cli

// Commands that show one view of the posts (a conversation, on this day): the view's JSON,
// from the database here or from the serving korvane's route, printed as text or as it is.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "common/error.h"
#include "db/database.h"

namespace korvane::cli {

// Answers an API route ("/conversation?post=...") with its JSON text.
using RouteSource = std::function<Result<std::string>(const std::string& route)>;

// The answers of the view routes (/conversation, /on_this_day) from `db`, as the serving
// korvane gives them; an error where the route answers one (no post matches, a bad day).
RouteSource database_routes(db::SharedDatabase db);

// Writes `json_text` as it is for ViewFormat::Json, else through `as_text`. Fails when the
// text is no JSON object.
Result<void> print_view(ViewFormat format, const std::string& json_text, std::ostream& out,
                        const std::function<void(const nlohmann::ordered_json&, std::ostream&)>& as_text);

// A post's text block (see post_block) with a line for its reply and one for its replies,
// each line indented by `indent` spaces.
std::string thread_block(const nlohmann::ordered_json& post, std::size_t indent);

}  // namespace korvane::cli

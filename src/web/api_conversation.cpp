// The conversation route: GET /conversation?post=URL_OR_KEY[&source=0].
#include <mutex>

#include "views/conversation.h"
#include "web/api.h"
#include "web/text.h"

namespace korvane::web {

// Looks up the conversation for one post under the read lock, then writes it as JSON after the
// lock is released. A missing, repeated or empty post, or a source other than 0 or 1, gets 400.
void handle_conversation(const httplib::Request& req, httplib::Response& res, const WebState& state) {
  auto post = single_param(req, "post");
  auto source = source_param(req);
  if (!post || post->empty() || !source) return fail(req, res, 400, "bad query string");

  Result<std::optional<views::Conversation>> found = Error("");
  {
    std::lock_guard lock(state.database->read_mutex);
    found = views::conversation(state.database->db, *post);
  }
  if (!found) return send_error_object(res, found.error().message());
  if (!*found) {
    send_error_object(res, "no post found for " + *post);
    // Set last, because send_error_object leaves the status at 200.
    res.status = 404;
    return;
  }
  std::string body;
  JsonWriter out(body, kJsonIndent);
  views::write_conversation(out, **found, *source);
  send_json_text(res, std::move(body));
}

}  // namespace korvane::web

// The web representation of a post: the JSON object each search hit is shown as.
#include "db/web_repr.h"

#include "common/json_bson.h"
#include "db/time_encoding.h"

namespace korvane::db {

void write_web_repr(JsonWriter& out, const IndexedPost& post, bool with_source, const Highlights* highlights,
                    std::uint32_t replies) {
  std::string scratch;
  // Repaired byte by byte first: the writer's own replacement of invalid UTF-8 groups bytes
  // differently, and a text must read the same here as everywhere else it is shown.
  auto text = [&](std::string_view key, std::string_view value) {
    out.key(key);
    out.string(valid_utf8(value, scratch));
  };
  out.begin_object();
  text("id", post.id);
  text("url", post.url);
  text("body", post.body);
  out.key("attachment_count");
  out.number(post.attachment_count);
  text("attachments", post.attachments);
  out.key("source_type");
  out.string(source_type_name(post.source_type));
  if (with_source) {
    out.key("source");
    write_bson_json(out, post.source);
  }
  out.key("time");
  out.string(rfc3339_utc(post.time));
  out.key("timef");
  out.number(timef_of(post.time));
  out.key("time_precision");
  out.string(time_precision_name(post.time_precision));
  text("privacy", post.privacy);
  text("summary", post.summary);
  text("author", post.author);
  text("flags", post.flags);
  out.key("item_type");
  out.string(item_type_name(post.item_type));
  if (!post.liked.empty()) text("liked", post.liked);
  if (!post.reply.parent.empty()) text("in_reply_to", post.reply.parent_url);
  if (replies > 0) {
    out.key("replies");
    out.number(std::uint64_t{replies});
  }
  if (highlights != nullptr) {
    out.key("highlights");
    write_highlights(out, *highlights);
  }
  out.end_object();
}

std::string web_repr_text(const IndexedPost& post, int indent) {
  std::string text;
  JsonWriter out(text, indent);
  write_web_repr(out, post);
  return text;
}

}  // namespace korvane::db
